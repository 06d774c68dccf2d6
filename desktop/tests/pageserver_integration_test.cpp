// The page server against real connections on 127.0.0.1: who may use it (the launch secret,
// the cookie, Host and Origin), the bridge over HTTP, and what a hostile or slow local client
// cannot do to it.
#include "pageserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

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

// The server with a browser's view of it: the launch address followed once, and the cookie
// it gave.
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

  // Follows a launch address; the cookie pair ("trailvex=...") it set, or empty.
  std::string follow(const std::string& address) {
    auto answer = client().Get(launch_path(address).c_str());
    if (!answer || answer->status != 303) return {};
    std::string set = answer->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  httplib::Result post(const std::string& method, const std::string& body,
                       const std::string& cookie, httplib::Headers extra = {}) {
    httplib::Headers headers = {{"Cookie", cookie}, {"Origin", origin_}};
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

TEST_F(PageServerTest, TheLaunchSecretWorksOnceAndSetsAStrictSessionCookie) {
  ASSERT_TRUE(launch_.starts_with(origin_ + "/launch/"));
  EXPECT_EQ(launch_.size(), origin_.size() + 8 + 64);  // 32 random bytes in hex

  auto first = client().Get(launch_path(launch_).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/");  // the secret leaves the address
  std::string set = first->get_header_value("Set-Cookie");
  EXPECT_TRUE(set.starts_with("trailvex=")) << set;
  for (const char* part : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
    EXPECT_NE(set.find(part), std::string::npos) << set;
  for (const char* part : {"Expires", "Max-Age", "Domain"})
    EXPECT_EQ(set.find(part), std::string::npos) << set;
  const std::string cookie = set.substr(0, set.find(';'));
  EXPECT_NE(cookie.find(launch_.substr(launch_.size() - 64)), 0u);

  auto page = client().Get("/", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, PAGE);

  // Spent: a second use is refused, and it means someone raced the browser to the address,
  // so the cookie given out stops working for whoever holds it.
  auto again = client().Get(launch_path(launch_).c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  EXPECT_NE(again->body.find("Open Trailvex again"), std::string::npos);
  EXPECT_EQ(client().Get("/", {{"Cookie", cookie}})->status, 403);

  // Opening the page again makes a new secret, and with it a working cookie.
  std::string next = server_.launch_address();
  EXPECT_NE(next, launch_);
  std::string fresh = follow(next);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(client().Get("/", {{"Cookie", fresh}})->status, 200);
  // A guessed secret gives nothing and costs the player nothing.
  auto guess = client().Get(("/launch/" + std::string(64, 'a')).c_str());
  EXPECT_EQ(guess->status, 403);
  EXPECT_EQ(guess->body, "");
  EXPECT_EQ(client().Get("/", {{"Cookie", fresh}})->status, 200);
}

TEST_F(PageServerTest, EveryAnswerWithoutTheCookieIs403WithNoDetail) {
  const std::string cookie = follow(launch_);
  ASSERT_FALSE(cookie.empty());
  const std::string wrong = "trailvex=" + std::string(64, '0');
  struct Case {
    std::string what;
    httplib::Result answer;
  };
  Case cases[] = {
      {"page without cookie", client().Get("/")},
      {"page with a wrong cookie", client().Get("/", {{"Cookie", wrong}})},
      {"cookie of another name", client().Get("/", {{"Cookie", "x" + cookie}})},
      {"an empty cookie", client().Get("/", {{"Cookie", "trailvex="}})},
      {"call without cookie", post("state", "[]", "")},
      {"call with a wrong cookie", post("state", "[]", wrong)},
      {"any other path", client().Get("/favicon.ico")},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.answer) << c.what;
    EXPECT_EQ(c.answer->status, 403) << c.what;
    EXPECT_EQ(c.answer->body, "") << c.what;
  }
  EXPECT_EQ(fake_.states, 0);
  // The cookie among others is found.
  auto page = client().Get("/", {{"Cookie", "a=1; " + cookie + "; b=2"}});
  EXPECT_EQ(page->status, 200);
}

TEST_F(PageServerTest, AnotherHostIsMisdirectedAndAnotherOriginIsRefused) {
  const std::string cookie = follow(launch_);
  ASSERT_FALSE(cookie.empty());
  const std::string port = std::to_string(port_);
  // A name that an attacker made point at 127.0.0.1 (DNS rebinding), and near misses.
  for (const std::string& host :
       std::vector<std::string>{"evil.example:" + port, "localhost:" + port, "127.0.0.1",
                                "127.0.0.1:1" + port, "127.0.0.1:" + port + " x"}) {
    auto page = client().Get("/", {{"Cookie", cookie}, {"Host", host}});
    ASSERT_TRUE(page) << host;
    EXPECT_EQ(page->status, 421) << host;
    auto call = post("echo", "[1]", cookie, {{"Host", host}});
    EXPECT_EQ(call->status, 421) << host;
  }
  // Another site's form or script, or a call that does not say where it comes from.
  for (const std::string& origin : std::vector<std::string>{
           "http://evil.example", "null", "http://localhost:" + port, "https://127.0.0.1:" + port,
           "http://127.0.0.1:" + port + "/", ""}) {
    auto call = post("echo", "[1]", cookie, {{"Origin", origin}});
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
  const std::string cookie = follow(launch_);
  auto page = client().Get("/", {{"Cookie", cookie}});
  auto call = post("state", "[]", cookie);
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
  const std::string cookie = follow(launch_);
  auto state = post("state", "[]", cookie);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(ordered_json::parse(state->body), (ordered_json{{"n", 1}}));
  EXPECT_EQ(state->get_header_value("Content-Type"), "application/json; charset=utf-8");

  auto echo = post("echo", R"(["tolvane-coach", true])", cookie);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(ordered_json::parse(echo->body), ordered_json::parse(R"(["tolvane-coach", true])"));

  // A method's failure reaches the page as one, with the player's sentence.
  auto failed = post("fail", "[]", cookie);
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
    auto answer = post(b.method, b.body, cookie);
    ASSERT_TRUE(answer) << b.method << " " << b.body.substr(0, 20);
    EXPECT_EQ(answer->status, b.status) << b.method << " " << b.body.substr(0, 20);
  }
  std::lock_guard lock(fake_.mutex);
  ASSERT_EQ(fake_.calls.size(), 2u);  // echo and fail, nothing of the bad ones
  // Only POST calls, only GET pages.
  EXPECT_EQ(client().Get("/api/state", {{"Cookie", cookie}})->status, 405);
}

// Raw HTTP on one connection; what came back before the server closed it (or 10 s passed).
std::string exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    long n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

TEST_F(PageServerTest, MalformedRequestsAreRefusedBeforeTheBridge) {
  const std::string cookie = follow(launch_);
  const std::string head = "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nOrigin: " + origin_ + "\r\nCookie: " + cookie + "\r\n";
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
  const std::string cookie = follow(launch_);
  // A local program that opens connections and trickles a request a byte at a time.
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 4; ++i)
    slow.emplace_back([&, port = port_] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        while (!stop && ::send(fd, "G", 1, MSG_NOSIGNAL) == 1)
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::close(fd);
    });
  // A call that waits (a folder picker left open) holds no one else up either.
  auto waiting = std::async(std::launch::async, [&] { return post("wait", "[]", cookie); });

  // Two hundred polls at once, as many open pages would make.
  std::vector<std::future<int>> polls;
  for (int i = 0; i < 200; ++i)
    polls.push_back(std::async(std::launch::async, [&] {
      auto answer = post("state", "[]", cookie);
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

// Another user of the computer gets nothing, even with the cookie in hand.
TEST_F(PageServerTest, AnotherUsersProgramIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "a fork of a threaded process is not run under ThreadSanitizer";
#endif
  const std::string cookie = follow(launch_);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nCookie: " + cookie + "\r\n\r\n";
  ASSERT_TRUE(exchange(port_, request).starts_with("HTTP/1.1 200"));  // this user: the page
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    std::string answer = exchange(port_, request);
    (void)!::write(out[1], answer.data(), answer.size());
    _exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[4096];
  long n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(answer, "");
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
  ASSERT_TRUE(launched);
  std::string set = launched->get_header_value("Set-Cookie");
  auto page = c.Get("/", {{"Cookie", set.substr(0, set.find(';'))}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 500);
  EXPECT_EQ(page->body.find("ui.html"), std::string::npos);  // no file names for the player
  EXPECT_NE(page->body.find("Reinstall Trailvex"), std::string::npos);
}

}  // namespace
}  // namespace trailvex
