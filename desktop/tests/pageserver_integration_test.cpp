// The page server against real connections on 127.0.0.1: who may use it (the launch secret,
// the session header, Host and Origin), the bridge over HTTP, and what a hostile or slow local
// client, or another user of the computer, cannot do to it.
#include "pageserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "kit/other_user.h"

namespace trailvex {
namespace {

using Clock = std::chrono::steady_clock;

// A bridge that records its calls: `state` answers a counter, `fail` throws, `wait` holds
// its call until released (as a folder picker does), `echo` answers its arguments.
struct FakeBridge {
  std::atomic<int> states{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, ordered_json>> calls;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  Bridge bridge() {
    return Bridge{{"state", "echo", "fail", "wait"},
                  [this](const std::string& method, const ordered_json& args) -> ordered_json {
                    if (method == "state") return ordered_json{{"n", ++states}};
                    {
                      std::lock_guard lock(mutex);
                      calls.emplace_back(method, args);
                    }
                    if (method == "fail")
                      throw std::runtime_error("Sharing could not be turned on.");
                    if (method == "wait") released.wait();
                    return args;
                  },
                  {"state"}};
  }
};

const std::string PAGE = "<!doctype html><title>Trailvex</title><p>the page</p>";

// The session a launch page hands to the page's script; empty when the answer is none.
std::string session_in(const httplib::Result& launched) {
  if (!launched || launched->status != 200) return {};
  std::smatch found;
  static const std::regex SET(R"(sessionStorage\.setItem\('trailvex','([0-9a-f]{64})'\))");
  return std::regex_search(launched->body, found, SET) ? found[1].str() : std::string();
}

// The server with a browser's view of it: the launch address followed once, and the session
// its page handed over.
class PageServerTest : public ::testing::Test {
 protected:
  PageServerTest() : server_({[] { return PAGE; }, fake_.bridge()}) {
    launch_ = server_.launch_address();
    port_ = server_.port();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  std::string launch_path(const std::string& address) {
    return address.substr(address.find("/launch/"));
  }

  // Follows a launch address; the session its page hands over, or empty.
  std::string follow(const std::string& address) {
    return session_in(client().Get(launch_path(address).c_str()));
  }

  httplib::Result post(const std::string& method, const std::string& body,
                       const std::string& session, httplib::Headers extra = {}) {
    httplib::Headers headers = {{"X-Trailvex-Session", session}, {"Origin", origin_}};
    for (auto& [k, v] : extra) {
      headers.erase(k);
      if (!v.empty()) headers.emplace(k, v);
    }
    return client().Post(("/api/" + method).c_str(), headers, body, "application/json");
  }

  FakeBridge fake_;
  PageServer server_;
  std::string launch_;
  int port_ = 0;
  std::string origin_;
};

TEST_F(PageServerTest, TheLaunchSecretWorksOnceAndHandsTheSessionToThePageAlone) {
  ASSERT_TRUE(launch_.starts_with(origin_ + "/launch/"));
  EXPECT_EQ(launch_.size(), origin_.size() + 8 + 64);  // 32 random bytes in hex

  auto first = client().Get(launch_path(launch_).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->has_header("Set-Cookie"));  // no cookie: every port of 127.0.0.1 shares them
  const std::string session = session_in(first);
  ASSERT_EQ(session.size(), 64u) << first->body;
  EXPECT_EQ(launch_.find(session), std::string::npos);
  // The launch page replaces its own address (and history entry) with the page's, and runs
  // nothing but its one script.
  EXPECT_NE(first->body.find("location.replace('/')"), std::string::npos) << first->body;
  std::string policy = first->get_header_value("Content-Security-Policy");
  std::smatch nonce;
  ASSERT_TRUE(std::regex_search(policy, nonce, std::regex("script-src 'nonce-([0-9a-f]{32})'")))
      << policy;
  EXPECT_NE(first->body.find("<script nonce=" + nonce[1].str() + ">"), std::string::npos);
  for (const char* part : {"default-src 'none'", "frame-ancestors 'none'"})
    EXPECT_NE(policy.find(part), std::string::npos) << policy;
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(first->get_header_value("Referrer-Policy"), "no-referrer");

  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, PAGE);
  EXPECT_EQ(post("state", "[]", session)->status, 200);

  // Spent: a second use is refused, and it means someone raced the browser to the address,
  // so the session given out stops working for whoever holds it.
  auto again = client().Get(launch_path(launch_).c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(session_in(again), "");
  EXPECT_NE(again->body.find("Open Trailvex again"), std::string::npos);
  EXPECT_EQ(post("state", "[]", session)->status, 403);

  // Opening the page again makes a new secret, and with it a working session.
  std::string next = server_.launch_address();
  EXPECT_NE(next, launch_);
  std::string fresh = follow(next);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(post("state", "[]", fresh)->status, 200);
  // A guessed secret gives nothing and costs the player nothing.
  auto guess = client().Get(("/launch/" + std::string(64, 'a')).c_str());
  EXPECT_EQ(guess->status, 403);
  EXPECT_EQ(guess->body, "");
  EXPECT_EQ(post("state", "[]", fresh)->status, 200);
}

// A launch address is good for a few minutes: one the browser never followed is dead after.
TEST(PageServer, ALaunchAddressLivesOnlyItsTime) {
  FakeBridge fake;
  PageServer::Setup setup{[] { return PAGE; }, fake.bridge()};
  setup.launch_within = 0.3;
  PageServer server(setup);
  const std::string late = server.launch_address();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::string soon = server.launch_address();
  httplib::Client c("127.0.0.1", server.port());
  auto expired = c.Get(late.substr(late.find("/launch/")).c_str());
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 403);
  EXPECT_EQ(expired->body, "");  // not taken for a second use: the session stays
  EXPECT_EQ(session_in(c.Get(soon.substr(soon.find("/launch/")).c_str())).size(), 64u);
}

TEST_F(PageServerTest, EveryCallWithoutTheSessionIs403WithNoDetail) {
  const std::string session = follow(launch_);
  ASSERT_FALSE(session.empty());
  const std::string wrong = std::string(64, '0');
  struct Case {
    std::string what;
    httplib::Result answer;
  };
  Case cases[] = {
      {"call without the session", post("state", "[]", "")},
      {"call with a wrong session", post("state", "[]", wrong)},
      {"the session one short", post("state", "[]", session.substr(1))},
      // A cookie, even holding the session, is nothing: another server on 127.0.0.1 is sent
      // the same cookies and could set them.
      {"the session as a cookie", post("state", "[]", "", {{"Cookie", "trailvex=" + session}})},
      {"the session in the address",
       client().Post(("/api/state?session=" + session).c_str(), {{"Origin", origin_}}, "[]",
                     "application/json")},
      {"any other path", client().Get("/favicon.ico")},
      {"another path with the session",
       client().Get("/favicon.ico", {{"X-Trailvex-Session", session}})},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.answer) << c.what;
    EXPECT_EQ(c.answer->status, 403) << c.what;
    EXPECT_EQ(c.answer->body, "") << c.what;
  }
  EXPECT_EQ(fake_.states, 0);
  // A cookie another server set for 127.0.0.1 breaks nothing.
  auto call = post("state", "[]", session, {{"Cookie", "trailvex=" + std::string(64, '0')}});
  EXPECT_EQ(call->status, 200);
}

TEST_F(PageServerTest, AnotherHostIsMisdirectedAndAnotherOriginIsRefused) {
  const std::string session = follow(launch_);
  ASSERT_FALSE(session.empty());
  const std::string port = std::to_string(port_);
  // A name that an attacker made point at 127.0.0.1 (DNS rebinding), and near misses.
  for (const std::string& host :
       std::vector<std::string>{"evil.example:" + port, "localhost:" + port, "127.0.0.1",
                                "127.0.0.1:1" + port, "127.0.0.1:" + port + " x"}) {
    auto page = client().Get("/", {{"Host", host}});
    ASSERT_TRUE(page) << host;
    EXPECT_EQ(page->status, 421) << host;
    auto call = post("echo", "[1]", session, {{"Host", host}});
    EXPECT_EQ(call->status, 421) << host;
  }
  // Another site's form or script, or a call that does not say where it comes from.
  for (const std::string& origin : std::vector<std::string>{
           "http://evil.example", "null", "http://localhost:" + port, "https://127.0.0.1:" + port,
           "http://127.0.0.1:" + port + "/", ""}) {
    auto call = post("echo", "[1]", session, {{"Origin", origin}});
    ASSERT_TRUE(call) << origin;
    EXPECT_EQ(call->status, 403) << origin;
  }
  EXPECT_TRUE(fake_.calls.empty());
  // A launch address asked for under another name does nothing either.
  auto launch = client().Get(launch_path(server_.launch_address()).c_str(),
                             {{"Host", "evil.example:" + port}});
  EXPECT_EQ(launch->status, 421);
}

TEST_F(PageServerTest, ThePageAndTheCallsCarryTheirSafetyHeaders) {
  const std::string session = follow(launch_);
  auto page = client().Get("/");
  auto call = post("state", "[]", session);
  for (auto* answer : {&page, &call}) {
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ((*answer)->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ((*answer)->get_header_value("Referrer-Policy"), "no-referrer");
  }
  std::string policy = page->get_header_value("Content-Security-Policy");
  for (const char* part :
       {"default-src 'none'", "img-src data:", "connect-src 'self'", "frame-ancestors 'none'"})
    EXPECT_NE(policy.find(part), std::string::npos) << policy;
  EXPECT_EQ(policy.find("http"), std::string::npos) << policy;  // no other source allowed
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(PageServerTest, TheBridgeOverHttp) {
  const std::string session = follow(launch_);
  auto state = post("state", "[]", session);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(ordered_json::parse(state->body), (ordered_json{{"n", 1}}));
  EXPECT_EQ(state->get_header_value("Content-Type"), "application/json; charset=utf-8");

  auto echo = post("echo", R"(["tolvane-coach", true])", session);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(ordered_json::parse(echo->body), ordered_json::parse(R"(["tolvane-coach", true])"));

  // A method's failure reaches the page as one, with the player's sentence.
  auto failed = post("fail", "[]", session);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(ordered_json::parse(failed->body),
            (ordered_json{{"error", "Sharing could not be turned on."}}));

  struct Bad {
    std::string method, body;
    int status;
  } bad[] = {
      {"sign_out", "[]", 404},                             // not in the table
      {"constructor", "[]", 404},                          // nor anything else
      {"", "[]", 404},                                     //
      {"echo", "{\"a\": 1}", 400},                         // arguments are an array
      {"echo", "[1", 400},                                 // JSON
      {"echo", "", 400},                                   //
      {"echo", "\"text\"", 400},                           //
      {"echo", "[" + std::string(70000, '1') + "]", 413},  // the page's calls are small
  };
  for (const auto& b : bad) {
    auto answer = post(b.method, b.body, session);
    ASSERT_TRUE(answer) << b.method << " " << b.body.substr(0, 20);
    EXPECT_EQ(answer->status, b.status) << b.method << " " << b.body.substr(0, 20);
  }
  std::lock_guard lock(fake_.mutex);
  ASSERT_EQ(fake_.calls.size(), 2u);  // echo and fail, nothing of the bad ones
  // Only POST calls, only GET pages.
  EXPECT_EQ(client().Get("/api/state", {{"X-Trailvex-Session", session}})->status, 405);
}

// Raw HTTP on one connection; what came back before the server closed it (or 10 s passed).
std::string exchange(int port, const std::string& request) {
  return testing::exchange_over(testing::Route::IPV4, port, request);
}

TEST_F(PageServerTest, MalformedRequestsAreRefusedBeforeTheBridge) {
  const std::string session = follow(launch_);
  const std::string head = "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nOrigin: " + origin_ + "\r\nX-Trailvex-Session: " + session +
                           "\r\nConnection: close\r\n";
  struct Case {
    std::string what, request, status;
  } cases[] = {
      {"well formed", head + "Content-Length: 3\r\n\r\n[7]", "HTTP/1.1 200"},
      {"a body in chunks", head + "Transfer-Encoding: chunked\r\n\r\n3\r\n[7]\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"two lengths", head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n[7] ", "HTTP/1.1 400"},
      {"a length that is no number", head + "Content-Length: -3\r\n\r\n[7]", "HTTP/1.1 400"},
      {"a folded header", head + " folded\r\nContent-Length: 3\r\n\r\n[7]", "HTTP/1.1 400"},
      {"a line without a name", head + ": x\r\nContent-Length: 3\r\n\r\n[7]", "HTTP/1.1 400"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(exchange(port_, c.request).starts_with(c.status)) << c.what;
  std::lock_guard lock(fake_.mutex);
  EXPECT_EQ(fake_.calls.size(), 1u);
}

TEST_F(PageServerTest, ASlowOrSilentClientHoldsNothingAndTwoHundredPollsAreAnswered) {
  const std::string session = follow(launch_);
  // A local program that opens connections and trickles a request a byte at a time.
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 4; ++i)
    slow.emplace_back([&, port = port_] {
      bool connected = false;
      const int fd = testing::connect_over(testing::Route::IPV4, port, &connected);
      if (connected)
        while (!stop && ::send(fd, "G", 1, MSG_NOSIGNAL) == 1)
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::close(fd);
    });
  // A call that waits (a folder picker left open) holds no one else up either.
  auto waiting = std::async(std::launch::async, [&] { return post("wait", "[]", session); });

  // Two hundred polls at once, as many open pages would make.
  std::vector<std::future<int>> polls;
  for (int i = 0; i < 200; ++i)
    polls.push_back(std::async(std::launch::async, [&] {
      auto answer = post("state", "[]", session);
      return answer ? answer->status : -1;
    }));
  int ok = 0;
  for (auto& p : polls) ok += p.get() == 200;
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(fake_.states, 200);

  // The waiting call is answered when it ends.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  fake_.release.set_value();
  auto answer = waiting.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  stop = true;
  for (auto& t : slow) t.join();
}

// Another user of the computer gets nothing, even with the session or an unspent launch
// address in hand, whichever socket they connect through: their connections are closed
// unanswered, and what they tried leaves the player's page working.
TEST_F(PageServerTest, AnotherUsersProgramIsClosedUnansweredOverIPv4AndIPv6) {
  if (!testing::can_be_other_user()) GTEST_SKIP() << "needs root to run a program as another user";
  const std::string session = follow(launch_);
  const std::string unspent = launch_path(server_.launch_address());
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port_);
  const std::string call = "POST /api/echo HTTP/1.1" + host + "\r\nOrigin: " + origin_ +
                           "\r\nX-Trailvex-Session: " + session +
                           "\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[7]";
  const std::string launch =
      "GET " + unspent + " HTTP/1.1" + host + "\r\nConnection: close\r\n\r\n";
  const std::string page = "GET / HTTP/1.1" + host + "\r\nConnection: close\r\n\r\n";
  // This user: answered, over both kinds of socket that reach the IPv4 listener.
  for (auto route : {testing::Route::IPV4, testing::Route::IPV6_MAPPED})
    EXPECT_TRUE(testing::exchange_over(route, port_, page).starts_with("HTTP/1.1 200"))
        << testing::route_name(route);
  for (auto route : {testing::Route::IPV4, testing::Route::IPV6_MAPPED}) {
    for (const std::string& request : {call, launch, page}) {
      SCOPED_TRACE(std::string(testing::route_name(route)) + ": " + request.substr(0, 24));
      auto other = testing::exchange_as_other_user(route, port_, request);
      ASSERT_TRUE(other.ran);
      EXPECT_TRUE(other.connected);
      EXPECT_EQ(other.answer, "");
    }
  }
  // The listener takes IPv4 alone: ::1 reaches nothing.
  auto loopback6 = testing::exchange_as_other_user(testing::Route::IPV6_LOOPBACK, port_, page);
  ASSERT_TRUE(loopback6.ran);
  EXPECT_FALSE(loopback6.connected);
  bool mine = true;
  testing::exchange_over(testing::Route::IPV6_LOOPBACK, port_, page, &mine);
  EXPECT_FALSE(mine);

  std::lock_guard lock(fake_.mutex);
  EXPECT_TRUE(fake_.calls.empty());
  // Nothing was spent or replaced: the player's session and the unspent address still work.
  EXPECT_EQ(post("state", "[]", session)->status, 200);
  EXPECT_EQ(follow(unspent).size(), 64u);
}

// One raw connection kept open, as a browser keeps the page's: several requests on it.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = testing::connect_over(testing::Route::IPV4, port, &connected_);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<long>(text.size());
  }
  // One whole answer (head and Content-Length body); empty when the connection closed first.
  std::string answer() {
    while (true) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::smatch length;
        std::string head = buffer_.substr(0, end);
        std::size_t body = std::regex_search(head, length, std::regex("Content-Length: (\\d+)"))
                               ? std::stoul(length[1].str())
                               : 0;
        if (buffer_.size() >= end + 4 + body) {
          std::string whole = buffer_.substr(0, end + 4 + body);
          buffer_.erase(0, whole.size());
          return whole;
        }
      }
      char chunk[4096];
      long n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, n);
    }
  }
  // True when the server closed the connection within `seconds` (no byte came, the end or a
  // reset did).
  bool closed_by_server(int seconds = 10) {
    timeval limit{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    long n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

TEST_F(PageServerTest, ThePagesCallsKeepTheirConnectionOthersAreClosedAfterTheirAnswer) {
  const std::string session = follow(launch_);
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port_);
  const std::string poll = "POST /api/state HTTP/1.1" + host + "\r\nOrigin: " + origin_ +
                           "\r\nX-Trailvex-Session: " + session + "\r\nContent-Length: 2\r\n\r\n[]";
  RawConnection kept(port_);
  ASSERT_TRUE(kept.connected());
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(kept.send(poll));
    std::string answer = kept.answer();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << i << ": " << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("{\"n\":" + std::to_string(i) + "}")) << answer;
  }
  // Two calls sent at once are answered in turn.
  ASSERT_TRUE(kept.send(poll + poll));
  EXPECT_TRUE(kept.answer().ends_with("{\"n\":6}"));
  EXPECT_TRUE(kept.answer().ends_with("{\"n\":7}"));
  // Asked to close, it closes.
  ASSERT_TRUE(kept.send("POST /api/state HTTP/1.1" + host + "\r\nOrigin: " + origin_ +
                        "\r\nX-Trailvex-Session: " + session +
                        "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n[]"));
  EXPECT_NE(kept.answer().find("Connection: close"), std::string::npos);
  EXPECT_TRUE(kept.closed_by_server());

  // Without the session (the page itself, a refused call) the connection ends with its answer.
  for (const std::string& request :
       {"GET / HTTP/1.1" + host + "\r\n\r\n",
        "POST /api/state HTTP/1.1" + host + "\r\nContent-Length: 2\r\n\r\n[]"}) {
    RawConnection once(port_);
    ASSERT_TRUE(once.send(request));
    EXPECT_NE(once.answer().find("Connection: close"), std::string::npos) << request;
    EXPECT_TRUE(once.closed_by_server()) << request;
  }
}

// A flood of connections that never finish a request, and a storm of connections opened and
// closed at once: the page's own connection is never pushed out, its polls go on being
// answered, the silent connections are closed well before their usual time runs out, and a
// new connection of the page is answered.
TEST_F(PageServerTest, ThePageKeepsAnsweringThroughAFloodOfSilentAndClosedConnections) {
  const std::string session = follow(launch_);
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port_);
  const std::string poll = "POST /api/state HTTP/1.1" + host + "\r\nOrigin: " + origin_ +
                           "\r\nX-Trailvex-Session: " + session + "\r\nContent-Length: 2\r\n\r\n[]";
  RawConnection page(port_);
  ASSERT_TRUE(page.send(poll));
  ASSERT_TRUE(page.answer().starts_with("HTTP/1.1 200"));

  std::atomic<bool> stop{false};
  std::thread storm([&, port = port_] {
    while (!stop) {
      RawConnection gone(port);  // opened and closed at once
    }
  });
  // A thousand connections that send half a request and then nothing; four times the table.
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 1000; ++i) {
    silent.push_back(std::make_unique<RawConnection>(port_));
    silent.back()->send("POST /api/state HTTP/1.1" + host + "\r\n");
    if (i % 100 == 99) {
      // The page's own connection goes on being answered meanwhile, on the same socket.
      ASSERT_TRUE(page.send(poll)) << i;
      ASSERT_TRUE(page.answer().starts_with("HTTP/1.1 200")) << "after " << i + 1;
    }
  }
  // A new connection of the page is answered too, while the flood holds the table.
  {
    RawConnection fresh(port_);
    ASSERT_TRUE(fresh.send(poll));
    EXPECT_TRUE(fresh.answer().starts_with("HTTP/1.1 200"));
  }
  stop = true;
  storm.join();
  // Every silent connection is closed by the server unanswered: all but those that fit in
  // half the table within a few seconds, well before the ten seconds a request may take
  // when the table is not crowded; the rest within those ten.
  int soon = 0, later = 0;
  for (auto& c : silent) {
    if (c->closed_by_server(3))
      ++soon;
    else
      later += c->closed_by_server(12);
  }
  EXPECT_GE(soon, 1000 - 128);
  EXPECT_EQ(soon + later, 1000);
  ASSERT_TRUE(page.send(poll));
  EXPECT_TRUE(page.answer().starts_with("HTTP/1.1 200"));
}

// The same floods from another user of the computer: refused at their accept, one cheap
// question to the kernel each, they never reach the table.
TEST_F(PageServerTest, AnotherUsersFloodLeavesThePageAnswering) {
  if (!testing::can_be_other_user()) GTEST_SKIP() << "needs root to run a program as another user";
  const std::string session = follow(launch_);
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port_);
  const std::string poll = "POST /api/state HTTP/1.1" + host + "\r\nOrigin: " + origin_ +
                           "\r\nX-Trailvex-Session: " + session + "\r\nContent-Length: 2\r\n\r\n[]";
  RawConnection page(port_);
  ASSERT_TRUE(page.send(poll));
  ASSERT_TRUE(page.answer().starts_with("HTTP/1.1 200"));
  // The other user: a thousand half-open requests held open, then a connect/close storm over
  // both kinds of socket, for two seconds; the child reports how many the server closed.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 1000; ++i) {
      held.push_back(std::make_unique<RawConnection>(port_));
      held.back()->send("GET / HTTP/1.1" + host + "\r\n");
    }
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
      testing::exchange_over(testing::Route::IPV4, port_, "");
      testing::exchange_over(testing::Route::IPV6_MAPPED, port_, "");
    }
    int closed = 0;
    for (auto& c : held) closed += c->closed_by_server();
    (void)!::write(report[1], &closed, sizeof closed);
    _exit(0);
  }
  ::close(report[1]);
  // Meanwhile the page polls as it does, each answer within a generous bound.
  int answered = 0;
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) {
    const auto asked = Clock::now();
    ASSERT_TRUE(page.send(poll));
    ASSERT_TRUE(page.answer().starts_with("HTTP/1.1 200"));
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int closed = -1;
  ASSERT_EQ(::read(report[0], &closed, sizeof closed), static_cast<long>(sizeof closed));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(closed, 1000);  // every one refused unanswered
  EXPECT_GT(answered, 10);
  // And a new connection of the page, at once after.
  RawConnection fresh(port_);
  ASSERT_TRUE(fresh.send(poll));
  EXPECT_TRUE(fresh.answer().starts_with("HTTP/1.1 200"));
}

TEST(PageServer, NothingListensBeforeThePageIsAskedFor) {
  FakeBridge fake;
  PageServer server({[] { return PAGE; }, fake.bridge()});
  EXPECT_EQ(server.port(), 0);
  std::string address = server.launch_address();
  int port = server.port();
  EXPECT_GT(port, 0);
  server.launch_address();
  EXPECT_EQ(server.port(), port);  // one server for the app's life
}

TEST(PageServer, APageThatCannotBeReadIsAFailureThePlayerCanRead) {
  FakeBridge fake;
  PageServer server(
      {[]() -> std::string { throw std::runtime_error("ui.html: No such file"); }, fake.bridge()});
  std::string address = server.launch_address();
  httplib::Client c("127.0.0.1", server.port());
  auto launched = c.Get(address.substr(address.find("/launch/")).c_str());
  ASSERT_EQ(session_in(launched).size(), 64u);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 500);
  EXPECT_EQ(page->body.find("ui.html"), std::string::npos);  // no file names for the player
  EXPECT_NE(page->body.find("Reinstall Trailvex"), std::string::npos);
}

}  // namespace
}  // namespace trailvex
