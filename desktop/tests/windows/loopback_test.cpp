// The sign-in's loopback listener over Winsock: answers, a slow local connection that cannot
// hold it, and a close that ends every connection at once.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "loopback_socket.h"

namespace trailvex {
namespace {

using Clock = std::chrono::steady_clock;

// A blocking client socket connected to 127.0.0.1:port, or through a socket of both families
// to ::ffff:127.0.0.1.
struct Client {
  SOCKET s = INVALID_SOCKET;
  explicit Client(int port, bool ipv6 = false) {
    int result = SOCKET_ERROR;
    if (!ipv6) {
      s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<u_short>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      result = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      s = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
      DWORD off = 0;
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<u_short>(port));
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
      result = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (result != 0) {
      ::closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  ~Client() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
  void send_text(const std::string& text) const {
    ::send(s, text.data(), static_cast<int>(text.size()), 0);
  }
  // Everything until the server closes (or a receive fails).
  std::string read_all() const {
    std::string text;
    char buffer[4096];
    int n;
    while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0) text.append(buffer, n);
    return text;
  }
};

// Gives only 200 or 405, so any other status a client reads was made by the listener itself.
LoopbackServer::Answer page(const LoopbackServer::Request& request) {
  if (request.method != "GET") return {405, "", ""};
  return {200, "text/plain; charset=utf-8", "seen " + request.target};
}

TEST(Loopback, AnswersAndCannotBeHeldByTricklingConnections) {
  LoopbackServer server(page);
  ASSERT_GT(server.port(), 0);
  // Local connections that send a byte now and then, never a whole request.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<Client>(server.port()));
    ASSERT_NE(slow.back()->s, INVALID_SOCKET);
    slow.back()->send_text("G");
  }
  // The two-second bound below is shorter than the four seconds or more that the next test sees an
  // unfinished connection last, so an answer that waited for even one of the six to be cut would
  // fail.
  auto before = Clock::now();
  Client client(server.port());
  ASSERT_NE(client.s, INVALID_SOCKET);
  client.send_text("GET /callback?state=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string answer = client.read_all();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2)) << "the answer waited behind them";
  // The length is that of the body: "seen " is 5 bytes and "/callback?state=x" is 17, which makes
  // 22.
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
            "Connection: close\r\n\r\nseen /callback?state=x");

  Client head(server.port());
  head.send_text("HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.read_all().substr(0, 33), "HTTP/1.1 405 Method Not Allowed\r\n");
  Client garbage(server.port());
  // Had this reached page, its method would not be GET and the status would be 405; 400 shows it
  // was refused before that.
  garbage.send_text("nonsense\r\n\r\n");
  EXPECT_EQ(garbage.read_all().substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
}

TEST(Loopback, AConnectionThatNeverFinishesIsCutAndTheCloseEndsTheRest) {
  auto server = std::make_unique<LoopbackServer>(page);
  int port = server->port();
  Client stuck(port);
  stuck.send_text("GET / HTTP/1.1\r\n");
  auto before = Clock::now();
  EXPECT_EQ(stuck.read_all(), "");  // closed by the listener, unanswered
  auto waited = Clock::now() - before;
  EXPECT_GT(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(8));

  Client idle(port);
  ASSERT_NE(idle.s, INVALID_SOCKET);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  before = Clock::now();
  server.reset();
  // Well below the 4 s and more an unfinished request is given: the close does not wait for
  // the idle connection to time out (a busy machine under Wine has taken 1.9 s).
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(3));
  EXPECT_EQ(idle.read_all(), "");
  Client late(port);
  EXPECT_EQ(late.s, INVALID_SOCKET) << "the port still listens after the close";
}

// The listener answers only programs of this user: Windows tells which process owns the other
// end of each connection (and so its user). This process's own connections, over IPv4 and
// over a socket of both families, are answered.
TEST(Loopback, ThisUsersProgramsAreAnsweredThroughEitherKindOfSocket) {
  LoopbackServer server(page);
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6 ::ffff:127.0.0.1" : "IPv4");
    Client client(server.port(), ipv6);
    ASSERT_NE(client.s, INVALID_SOCKET);
    client.send_text("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(client.read_all().substr(0, 15), "HTTP/1.1 200 OK");
  }
}

// The listener's question names this process's user for its own connections, over either
// kind of socket. Windows' table of connections with their processes does so on Windows;
// Wine lists every connection there without a process, which counts as nobody of this user's,
// which is why under Wine the host's tables are asked instead.
TEST(Loopback, ThePeerCheckKnowsThisUsersConnections) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll && GetProcAddress(ntdll, "wine_get_version");
  int port = 0;
  loopback::Socket listener = loopback::listen_on_loopback(port);
  for (auto ask : {loopback::PeerCheck::Ask::SYSTEM, loopback::PeerCheck::Ask::PROCESS_TABLE}) {
    loopback::PeerCheck check(ask);
    for (bool ipv6 : {false, true}) {
      // Wine's table of connections with processes takes seconds to read: once is enough.
      if (wine && ask == loopback::PeerCheck::Ask::PROCESS_TABLE && ipv6) continue;
      SCOPED_TRACE(std::string(ask == loopback::PeerCheck::Ask::SYSTEM ? "system" : "table") +
                   (ipv6 ? ", IPv6" : ", IPv4"));
      check.new_batch();
      Client client(port, ipv6);
      ASSERT_NE(client.s, INVALID_SOCKET);
      loopback::Socket accepted = loopback::NO_SOCKET;
      for (int i = 0; i < 100 && accepted == loopback::NO_SOCKET; ++i) {
        accepted = loopback::accept_from(listener);
        if (accepted == loopback::NO_SOCKET)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_NE(accepted, loopback::NO_SOCKET);
      const bool unlisted = wine && ask == loopback::PeerCheck::Ask::PROCESS_TABLE;
      EXPECT_EQ(check.owner(accepted), unlisted ? loopback::PeerCheck::Owner::OTHER_USER
                                                : loopback::PeerCheck::Owner::THIS_USER);
      loopback::close_socket(accepted);
    }
  }
  loopback::close_socket(listener);
}

}  // namespace
}  // namespace trailvex
