// The sign-in's loopback listener on Windows: Winsock, non-blocking sockets and WSAPoll. With
// no wake pipe, the server's thread looks at its stop flag at least every 100 ms.
// winsock2.h before windows.h, which would bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "auth.h"
#include "auth_loopback.h"

namespace trailvex {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a wait may last before the stop flag is looked at again (no wake pipe here).
constexpr long long WAKE_EVERY_MS = 100;

// Sockets are not inherited by children; they only need to be non-blocking.
bool own_socket(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0 &&
         ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

bool would_block() {
  int error = ::WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

// Winsock is started once for the process and never stopped.
bool winsock() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

struct Connection {
  SOCKET fd = INVALID_SOCKET;
  Clock::time_point until;
  std::string in;
  std::string out;  // the answer, once the head is in
  std::size_t sent = 0;
  bool answered = false;
};

}  // namespace

struct LoopbackServer::Impl {
  Handler handler;
  SOCKET listen_fd = INVALID_SOCKET;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::deque<Connection> connections;  // oldest first; touched by the thread only

  ~Impl() {
    if (listen_fd != INVALID_SOCKET) ::closesocket(listen_fd);
  }

  void serve() {
    std::vector<WSAPOLLFD> fds;
    while (!stop.load()) {
      fds.clear();
      fds.push_back({listen_fd, POLLRDNORM, 0});
      auto now = Clock::now();
      auto next = now + std::chrono::milliseconds(WAKE_EVERY_MS);
      for (const Connection& c : connections) {
        fds.push_back({c.fd, static_cast<short>(c.answered ? POLLWRNORM : POLLRDNORM), 0});
        next = std::min(next, c.until);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()),
                            static_cast<INT>(std::clamp<long long>(wait, 0, WAKE_EVERY_MS)));
      if (ready == SOCKET_ERROR) break;
      if (stop.load()) break;
      now = Clock::now();
      // Connections first (their entries follow the listener's, in deque order), then new ones.
      for (std::size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        short events = fds[i + 1].revents;
        if (events & (POLLERR | POLLNVAL)) {
          _close(c);
        } else if (!c.answered && (events & (POLLRDNORM | POLLHUP))) {
          _read(c);
        } else if (c.answered && (events & (POLLWRNORM | POLLHUP))) {
          _write(c);
        }
        if (c.fd != INVALID_SOCKET && now >= c.until) _close(c);
      }
      std::erase_if(connections, [](const Connection& c) { return c.fd == INVALID_SOCKET; });
      if (fds[0].revents & POLLRDNORM) _accept(now);
    }
    for (Connection& c : connections) _close(c);
    connections.clear();
  }

  void _accept(Clock::time_point now) {
    while (true) {
      SOCKET fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd == INVALID_SOCKET) return;  // none left; other errors: try again at the next poll
      if (!own_socket(fd)) {
        ::closesocket(fd);
        continue;
      }
      if (connections.size() >= MAX_CONNECTIONS) {
        _close(connections.front());
        connections.pop_front();
      }
      Connection c;
      c.fd = fd;
      c.until = now + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(REQUEST_WITHIN));
      connections.push_back(std::move(c));
    }
  }

  void _read(Connection& c) {
    char buffer[4096];
    int n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n == SOCKET_ERROR && would_block()) return;
    if (n <= 0) {
      _close(c);
      return;
    }
    c.in.append(buffer, static_cast<std::size_t>(n));
    auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) end = c.in.find("\n\n");
    if (end == std::string::npos) {
      if (c.in.size() > MAX_HEAD) _close(c);
      return;
    }
    auto request = loopback::request_line(std::string_view(c.in).substr(0, end));
    Answer answer;
    if (!request) {
      answer.status = 400;
    } else {
      try {
        answer = handler(*request);
      } catch (...) {
        answer = Answer{};
      }
    }
    c.out = loopback::response_text(answer);
    c.answered = true;
    c.in.clear();
    _write(c);
  }

  void _write(Connection& c) {
    while (c.sent < c.out.size()) {
      int n = ::send(c.fd, c.out.data() + c.sent,
                     static_cast<int>(std::min<std::size_t>(c.out.size() - c.sent, 1 << 20)), 0);
      if (n == SOCKET_ERROR && would_block()) return;
      if (n <= 0) break;
      c.sent += static_cast<std::size_t>(n);
    }
    // Sent (or the peer is gone): no more is read from this connection.
    ::shutdown(c.fd, SD_SEND);
    _close(c);
  }

  static void _close(Connection& c) {
    if (c.fd != INVALID_SOCKET) ::closesocket(c.fd);
    c.fd = INVALID_SOCKET;
  }
};

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  auto fail = [] {
    throw AuthError("could not open the sign-in listener on this computer", "listener");
  };
  if (!winsock()) fail();
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (impl_->listen_fd == INVALID_SOCKET || !own_socket(impl_->listen_fd)) fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail();
  if (::listen(impl_->listen_fd, 64) != 0) fail();
  int length = sizeof addr;
  if (::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) fail();
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

LoopbackServer::~LoopbackServer() {
  impl_->stop = true;  // seen within WAKE_EVERY_MS
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackServer::port() const { return impl_->port; }

}  // namespace trailvex
