// The built trailvex-devserver, run as a child process on port 0 and spoken to over plain
// HTTP on 127.0.0.1, the way the app and a browser would.
#include "trailvex_paths.h"
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kit/temp_dir.h"
#include "release_codec.h"
#include "desktop.h"

// Drives a real server process from the outside and checks its answers, its database file and its
// log. A fixture lays out a build folder in a temporary directory, starts the server there and
// learns the chosen port from the first line the server prints. Tests sign in by following links
// of the sign-in page, then use the token for catalog, build and upload requests. Tokens and
// states met on the way are gathered in one list, and after the server has stopped its collected
// output is searched for them. Database files are read directly only once the server has stopped.
extern char** environ;

namespace trailvex {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::write_text;

const std::string BINARY = std::string(TRAILVEX_BINARY_DIR) + "/tools/devserver/trailvex-devserver";
// 32 lower-case hex digits. The case matters: the upload tests send the same digits with
// upper-case letters and expect bad_install.
const std::string INSTALL = "0123456789abcdef0123456789abcdef";

// One run of the server: its stdout is collected on a thread until the pipe closes.
class Server {
 public:
  // Starts the child and blocks until it has printed a full line, closed its stdout or let 60
  // seconds pass. port() stays 0 when the first line is not the listening line, which is how
  // callers see that the start failed.
  explicit Server(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes stdout, then both original descriptors are closed.
    // Stderr is not redirected, so it never shows up in output().
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // The program name has to go in before argv is built: argv holds pointers into these strings,
    // and a later insert could move them.
    args.insert(args.begin(), BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // posix_spawn finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, BINARY.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own copy of the write end. While it stays open, read() never
    // reports end of file after the child exits, and the join in stop() would hang.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("could not start " + BINARY);
    }
    // Reads on its own thread for the child's whole life, so a long log cannot fill the pipe and
    // block the server in a write. The thread owns the read end from here on and closes it.
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mutex_);
        out_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mutex_);
      // Set on end of file as well, so a child that exits without printing a line wakes the
      // constructor at once instead of after 60 seconds.
      closed_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60),
                      [this] { return closed_ || out_.find('\n') != std::string::npos; });
    // Without a newline find() gives npos and substr takes all the output, so a partial or empty
    // line is simply compared with the prefix below.
    std::string first = out_.substr(0, out_.find('\n'));
    const std::string PREFIX = "listening on http://127.0.0.1:";
    if (first.rfind(PREFIX, 0) == 0) port_ = std::stoi(first.substr(PREFIX.size()));
  }
  // The reader thread uses the mutex, the buffer and the condition variable, so it has to be
  // joined before the members are destroyed.
  ~Server() { stop(); }

  int port() const { return port_; }

  // Ends the server with SIGTERM and returns its exit status.
  int stop() {
    // The pid is reset after the wait, so a second stop(), such as the destructor's after a test's
    // own, sends no signal to a reused pid and returns the stored status.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      // Death by a signal is told apart from a normal exit the way shells do it: SIGTERM is 15, so
      // a server killed by it gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Joined after the wait, when the child's end of the pipe is closed and the reader runs to end
    // of file. After stop() the output is therefore complete.
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  // Returns a copy under the lock, because the reader may still be appending. While the server
  // runs this is only what has arrived so far.
  std::string output() {
    std::lock_guard lock(mutex_);
    return out_;
  }

  // Builds a new client on each call. The timeouts are in seconds and make a server that hangs
  // fail the request instead of blocking the test run.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.set_connection_timeout(30, 0);
    c.set_url_encode(false);  // the tests send paths already encoded, as a browser would
    return c;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  bool closed_ = false;
};

// Runs the binary to its end and gives its exit status and stdout.
std::pair<int, std::string> run_to_end(const std::vector<std::string>& args) {
  Server s(args);
  int status = 0;
  // It ends by itself; stop() only collects it (a SIGTERM to a finished child is harmless).
  for (int i = 0; i < 600 && s.output().find("Usage") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  status = s.stop();
  return {status, s.output()};
}

// Splits first and decodes afterwards, so an encoded '&' or '=' stays inside its value:
// "?state=a%26b&x" gives only state = "a&b". Parts without '=' are dropped, and a repeated key
// keeps its last value.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string query = url.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    // The last part has no '&' after it. Taking the query's size as its end makes the next start
    // size + 1, which ends the loop.
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    auto eq = part.find('=');
    if (eq != std::string::npos) {
      out[httplib::detail::decode_url(part.substr(0, eq), true)] =
          httplib::detail::decode_url(part.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return out;
}

// Encodes everything but letters, digits and "-_.~", so any text can stand as one query value:
// "c&d e+f" becomes "c%26d%20e%2Bf".
std::string percent(const std::string& text) {
  std::string out;
  // The unsigned type matters: a negative char is not a valid argument to isalnum, and would print
  // as more than two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string unescape_html(std::string text) {
  // "&amp;" has to come last. Done first, it would turn "&amp;lt;" into "&lt;" and the later step
  // would turn that into "<", undoing two levels of escaping instead of one.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    // The search goes on behind the character just put in, so the "&" made from "&amp;amp;" is not
    // matched again and the result is "&amp;".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Every href of the page, unescaped.
std::vector<std::string> links(const std::string& page) {
  std::vector<std::string> out;
  for (auto at = page.find("href=\""); at != std::string::npos; at = page.find("href=\"", at)) {
    // Skips the six characters of href=" to reach the value. This is also what moves the loop on,
    // since its step searches from the same position.
    at += 6;
    out.push_back(unescape_html(page.substr(at, page.find('"', at) - at)));
  }
  return out;
}

// The raw Location header of a GET: cpp-httplib's client hands back a Location it has
// already percent-decoded, which would hide what the server really sent.
std::pair<int, std::string> raw_redirect(int port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Loopback address and port both go into the socket address in network byte order.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {0, ""};
  }
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  // In "HTTP/1.1 302 Found" the status is the three characters from position 9. An answer too
  // short to hold them gives status 0, the same as a failed connection.
  int status = answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
  std::string location;
  auto at = answer.find("\r\nLocation: ");
  if (at != std::string::npos) {
    // Steps over the 12 characters of the line break and "Location: ". The value is kept exactly
    // as sent, still percent-encoded.
    at += 12;
    location = answer.substr(at, answer.find("\r\n", at) - at);
  }
  return {status, location};
}

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// What a finished sign-in sends to the app: location is the raw header, params its decoded query.
// A default one, with status 0 and no params, means that the page could not be used.
struct Callback {
  int status = 0;
  std::string location;
  std::map<std::string, std::string> params;
};

class DevServerTest : public ::testing::Test {
 protected:
  // Starts a server on this test's own folder and database. Port 0 lets the system pick a free
  // port, so tests can run side by side. Calling it again replaces the server but keeps the files,
  // which is how the upload test checks a restart.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--port",         "0",
                                     "--builds",       (dir / "builds").string(),
                                     "--db",           (dir / "uploads.db").string(),
                                     "--members-only", "tolvane-coach"};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<Server>(args);
    ASSERT_GT(server->port(), 0) << server->output();
  }

  void SetUp() override {
    write_text(dir / "builds/tolvane-coach/manifest.json", "{\"package\": \"tolvane-coach\"}");
    std::string zip;
    // The pattern repeats every 251 bytes, a prime, so data shifted by a power of two such as 4096
    // or 65536 does not match by accident. With 70000 bytes the file also reaches past 65536,
    // where one of the range cases starts.
    for (int i = 0; i < 70000; ++i) zip += static_cast<char>((i * 131 + 7) % 251);
    archive = zip;
    write_text(dir / "builds/tolvane-coach/tolvane-coach-1.zip", zip);
    write_text(dir / "builds/free/manifest.json", "{\"package\": \"free\"}");
    // Lies beside the builds folder, not in it, as the bait for the path tests.
    write_text(dir / "secret.txt", "outside the build folder");
  }

  // No token and no sign-in state ever reaches the log.
  void TearDown() override {
    if (!server) return;
    // The log can be searched only after this, when the reader has taken in all of the server's
    // output.
    server->stop();
    std::string log = server->output();
    for (const auto& secret : secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret: " << secret;
    }
  }

  // Opens the sign-in page with the app's port and state and follows the chosen link.
  Callback sign_in(const std::string& link_id, const std::string& state = "st4te-Of-this-sign-in") {
    // Noted before the request goes out, so the state is checked against the log even when the
    // sign-in fails halfway.
    secrets.push_back(state);
    auto c = server->client();
    auto page = c.Get("/auth/discord/start?port=4242&state=" + percent(state));
    EXPECT_TRUE(page);
    if (!page) return {};
    EXPECT_EQ(page->status, 200);
    // A user is found by the link's id, with the unquoted id attribute standing directly before
    // href, as in: id=member href="...". Error links are picked by their query text instead.
    std::string marker = link_id.rfind("error=", 0) == 0 ? link_id : "id=" + link_id + " href=\"";
    std::string href;
    if (link_id.rfind("error=", 0) == 0) {
      for (const auto& l : links(page->body)) {
        if (l.find("&" + link_id) != std::string::npos) href = l;
      }
    } else {
      auto at = page->body.find(marker);
      EXPECT_NE(at, std::string::npos) << page->body;
      if (at == std::string::npos) return {};
      at += marker.size();
      href = unescape_html(page->body.substr(at, page->body.find('"', at) - at));
    }
    EXPECT_FALSE(href.empty()) << page->body;
    // Sends the unescaped link over a plain socket, so that the test sees the Location header
    // before any client has decoded it.
    auto [status, location] = raw_redirect(server->port(), href);
    Callback cb{status, location, {}};
    cb.params = query_of(cb.location);
    // The count guards the lookup: operator[] on a missing key yields an empty string, and find()
    // locates an empty string in every log, so TearDown would fail a sign-in that rightly gave no
    // token.
    if (cb.params.count("token")) secrets.push_back(cb.params["token"]);
    return cb;
  }

  std::string token(const std::string& link_id) { return sign_in(link_id).params["token"]; }

  TempDir dir;
  std::unique_ptr<Server> server;
  std::vector<std::string> secrets;
  std::string archive;
};

// The state holds the characters that break HTML or a query when left unescaped. It passes through
// the request, the page's link and the Location header, and must come back unchanged.
TEST_F(DevServerTest, SignInRedirectsToTheLoopbackCallbackWithStateTokenAndExpiry) {
  start({"--name", "<b>Aly & 'Bo'</b>"});
  std::string state = "a<b>\"c&d e+f";
  // Taken before the sign-ins, so the check below holds however long they take: the expiry must
  // lie more than one hour after this moment.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (std::string who : {"member", "guest"}) {
    Callback cb = sign_in(who, state);
    EXPECT_EQ(cb.status, 302);
    EXPECT_EQ(cb.location.rfind("http://127.0.0.1:4242/callback?state=", 0), 0u) << cb.location;
    EXPECT_EQ(cb.params["state"], state);
    EXPECT_EQ(cb.params["token"].size(), 43u);
    EXPECT_EQ(cb.params.count("error"), 0u);
    EXPECT_GT(std::stoll(cb.params["expires_at"]), before + 3600);
  }
  // Two sign-ins never share a token.
  EXPECT_NE(token("member"), token("member"));

  // The name and the state are shown escaped, never as markup.
  auto page = server->client().Get("/auth/discord/start?port=4242&state=%3Cscript%3E");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Sign in as &lt;b&gt;Aly &amp; &#39;Bo&#39;&lt;/b&gt;"),
            std::string::npos);
  EXPECT_NE(page->body.find("(not a member)"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_EQ(page->body.find("<b>Aly"), std::string::npos);

  // The host always is 127.0.0.1, whatever the request claims.
  httplib::Headers spoof = {{"Host", "evil.example"}, {"X-Forwarded-Host", "evil.example"}};
  // Goes straight to the finish step without the page. The extra host and redirect_uri parameters
  // and the forged headers must all leave the redirect target alone.
  auto hop = server->client().Get(
      "/auth/discord/finish?port=4242&state=s&as=member&host=evil.example&redirect_uri=http://"
      "evil.example/",
      spoof);
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->status, 302);
  EXPECT_EQ(hop->get_header_value("Location").rfind("http://127.0.0.1:4242/callback?", 0), 0u);
  // The client's decoded Location is good enough here, because only its start and the token are
  // used. The token joins the list that TearDown looks for in the log.
  secrets.push_back(query_of(hop->get_header_value("Location"))["token"]);
}

// Each code must come back through its own link on the sign-in page. The whole Location can be
// compared as plain text because the default state has only letters, digits and hyphens, which
// need no encoding.
TEST_F(DevServerTest, ErrorLinksReturnTheChosenCodeAndNoToken) {
  start();
  for (std::string code : {"access_denied", "not_member", "no_role", "expired",
                           "discord_unavailable", "signin_required", "server_error"}) {
    Callback cb = sign_in("error=" + code);
    EXPECT_EQ(cb.status, 302) << code;
    EXPECT_EQ(cb.location,
              "http://127.0.0.1:4242/callback?state=st4te-Of-this-sign-in&error=" + code);
    EXPECT_EQ(cb.params.count("token"), 0u);
  }
  // A made-up code is refused rather than echoed into the redirect.
  auto bad = server->client().Get("/auth/discord/finish?port=4242&state=s&error=%3Cx%3E");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_FALSE(bad->has_header("Location"));
}

TEST_F(DevServerTest, SignInRefusesPortsThatAreNotOneTo65535) {
  start();
  struct Case {
    std::string port;
    int status;
  };
  // Both ends of the range and their neighbours, then text that a lenient number parser would
  // accept in part: "1e3", "80x", and "%2080", which decodes to a space followed by 80.
  const Case cases[] = {{"1", 200},     {"65535", 200}, {"0", 400},     {"65536", 400},
                        {"-1", 400},    {"abc", 400},   {"", 400},      {"1e3", 400},
                        {"%2080", 400}, {"80x", 400},   {"999999", 400}};
  for (const auto& c : cases) {
    for (std::string path : {"/auth/discord/start", "/auth/discord/finish"}) {
      auto res = server->client().Get(path + "?port=" + c.port + "&state=s&as=member");
      ASSERT_TRUE(res);
      // A valid port gives a page from start but a redirect from finish. Port 1 therefore expects
      // 200 and then 302, while port 0 expects 400 from both.
      int expected = c.status == 200 && path.find("finish") != std::string::npos ? 302 : c.status;
      EXPECT_EQ(res->status, expected) << path << " port=" << c.port;
      if (expected == 302) {
        secrets.push_back(query_of(res->get_header_value("Location"))["token"]);
      } else {
        EXPECT_FALSE(res->has_header("Location"));
      }
    }
  }
  // No state: no sign-in.
  auto res = server->client().Get("/auth/discord/finish?port=4242&as=member");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

// Follows one session through its life: the first token works, a refresh trades it for a second,
// and signing out ends that one too. The username is the lower-case form of the name given on the
// command line.
TEST_F(DevServerTest, RefreshRotatesTheTokenAndSignOutEndsIt) {
  start({"--name", "Aly"});
  std::string first = token("member");
  auto c = server->client();
  auto me = c.Get("/me", bearer(first));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  json who = json::parse(me->body);
  EXPECT_EQ(who["display_name"], "Aly");
  EXPECT_EQ(who["username"], "aly");
  EXPECT_EQ(who["prerelease"], false);

  // The body is empty, as the bearer header alone says which session to renew.
  auto refreshed = c.Post("/auth/refresh", bearer(first), "", "application/json");
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->status, 200) << refreshed->body;
  json answer = json::parse(refreshed->body);
  std::string second = answer["token"];
  secrets.push_back(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(answer["expires_at"].is_number_integer());
  EXPECT_EQ(answer["display_name"], "Aly");
  EXPECT_EQ(answer["username"], "aly");
  EXPECT_EQ(answer["prerelease"], false);

  // The old token stops working at once, also for another refresh.
  auto old_me = c.Get("/me", bearer(first));
  ASSERT_TRUE(old_me);
  EXPECT_EQ(old_me->status, 401);
  // The code depends on the endpoint: for the same dead token /me answers invalid_token, while the
  // refresh below answers signin_required.
  EXPECT_EQ(json::parse(old_me->body)["error"], "invalid_token");
  auto again = c.Post("/auth/refresh", bearer(first), "", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(json::parse(again->body)["error"], "signin_required");
  EXPECT_EQ(c.Get("/me", bearer(second))->status, 200);

  auto out = c.Post("/auth/signout", bearer(second), "", "application/json");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  EXPECT_EQ(c.Get("/me", bearer(second))->status, 401);
  auto none = c.Get("/me");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(json::parse(none->body)["error"], "signin_required");
}

// Runs without a catalog file, so the answers come from the server itself. The same package must
// be installable for a member and locked for a guest and for a caller without a token.
TEST_F(DevServerTest, CatalogAnswersPerToken) {
  start();
  auto c = server->client();
  auto catalog = [&](const httplib::Headers& headers) {
    auto res = c.Get("/catalog", headers);
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body);
  };
  auto status_of = [](const json& answer, const std::string& id) {
    for (const auto& item : answer["packages"]) {
      if (item["id"] == id) return item["status"].get<std::string>();
    }
    // A package missing from the list is reported apart from a locked one, so the checks for
    // "locked" also prove that it is listed.
    return std::string("absent");
  };
  json member = catalog(bearer(token("member")));
  json guest = catalog(bearer(token("guest")));
  json anonymous = catalog({});
  EXPECT_EQ(status_of(member, "tolvane-coach"), "installable");
  EXPECT_EQ(member["account"]["member"], true);
  EXPECT_EQ(status_of(guest, "tolvane-coach"), "locked");
  EXPECT_EQ(guest["account"]["member"], false);
  EXPECT_FALSE(guest["packages"][0]["unlock"]["text"].get<std::string>().empty());
  EXPECT_EQ(status_of(anonymous, "tolvane-coach"), "locked");
  EXPECT_TRUE(anonymous["account"].is_null());
  // SetUp makes no build for this package, and even a member sees it as locked.
  EXPECT_EQ(status_of(member, "annalore"), "locked");

  // A token the server does not know is refused. It does not fall back to the anonymous catalog.
  auto bad = c.Get("/catalog", bearer("not-a-token"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
}

TEST_F(DevServerTest, CatalogFileGivesEachKindOfCallerItsAnswer) {
  // The member part has no account object while the guest part brings its own, so the checks show
  // both cases: the server fills in a missing account and keeps one that is there.
  write_text(dir / "catalog.json", R"({
    "member": {"packages": [{"id": "tolvane-coach", "status": "installable", "edition": "members"}]},
    "guest": {"packages": [{"id": "tolvane-coach", "status": "locked"}], "account": {"member": false, "x": 1}},
    "anonymous": {"packages": []}})");
  start({"--catalog", (dir / "catalog.json").string()});
  auto c = server->client();
  json member = json::parse(c.Get("/catalog", bearer(token("member")))->body);
  json guest = json::parse(c.Get("/catalog", bearer(token("guest")))->body);
  json anonymous = json::parse(c.Get("/catalog")->body);
  EXPECT_EQ(member["packages"][0]["edition"], "members");
  EXPECT_EQ(member["account"]["member"], true);
  EXPECT_EQ(guest["packages"][0]["status"], "locked");
  EXPECT_EQ(guest["account"]["x"], 1);  // the file's own account object is kept
  EXPECT_TRUE(anonymous["packages"].empty());

  // A file broken while the server runs gives a 500 with a code, not a crash.
  write_text(dir / "catalog.json", "{not json");
  auto broken = c.Get("/catalog");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(json::parse(broken->body)["error"], "catalog_unavailable");
  EXPECT_EQ(c.Get("/me", bearer(token("member")))->status, 200);
}

TEST_F(DevServerTest, BuildsAnswerRangesAndKeepMemberBuildsForMembers) {
  start();
  auto c = server->client();
  std::string member = token("member");
  std::string guest = token("guest");
  const std::string zip = "/builds/tolvane-coach/tolvane-coach-1.zip";

  auto whole = c.Get(zip, bearer(member));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, archive);

  const std::string size = std::to_string(archive.size());
  struct Case {
    std::string range;
    int status;
    std::size_t first, count;
  };
  // Each case gives the Range header, the expected status, and the offset and length of the
  // expected bytes. With 70000 bytes, "65536-" leaves 4464, "100-199999" is cut at the last byte
  // and gives 69900, "-16" means the last 16, and "70000-" starts one past the end, so 416.
  const Case cases[] = {
      {"bytes=65536-", 206, 65536, archive.size() - 65536},
      {"bytes=0-9", 206, 0, 10},
      {"bytes=100-199999", 206, 100, archive.size() - 100},
      {"bytes=-16", 206, archive.size() - 16, 16},
      {"bytes=70000-", 416, 0, 0},
      {"bytes=0-1,5-6", 200, 0, archive.size()},  // several ranges: the whole file
  };
  for (const auto& k : cases) {
    httplib::Headers headers = bearer(member);
    headers.emplace("Range", k.range);
    auto res = c.Get(zip, headers);
    ASSERT_TRUE(res) << k.range;
    EXPECT_EQ(res->status, k.status) << k.range;
    if (k.status == 206) {
      EXPECT_EQ(res->body, archive.substr(k.first, k.count)) << k.range;
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(k.count));
      // The last position is inclusive, hence the minus one: offset 0 with 10 bytes reads "bytes
      // 0-9/70000".
      EXPECT_EQ(res->get_header_value("Content-Range"), "bytes " + std::to_string(k.first) + "-" +
                                                            std::to_string(k.first + k.count - 1) +
                                                            "/" + size);
    } else if (k.status == 200) {
      EXPECT_EQ(res->body, archive) << k.range;
    } else {
      EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */" + size);
    }
  }

  // Guild-only builds: 401 with a code for every caller but a member; a Range does not cut
  // the error answer.
  struct Refusal {
    // Empty means that no Authorization header is sent at all, which has a different error code
    // from an unknown token.
    std::optional<std::string> token;
    std::string code;
  };
  const Refusal refusals[] = {
      {std::nullopt, "signin_required"}, {"made-up-token", "invalid_token"}, {guest, "not_member"}};
  for (const auto& r : refusals) {
    httplib::Headers headers = r.token ? bearer(*r.token) : httplib::Headers{};
    headers.emplace("Range", "bytes=5-");
    // The missing file is in the list on purpose. Refused callers get the same 401 for it, so the
    // answer does not tell them which files exist; a member gets 404 below.
    for (std::string name : {"manifest.json", "tolvane-coach-1.zip", "missing.zip"}) {
      auto res = c.Get("/builds/tolvane-coach/" + name, headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401) << name;
      EXPECT_EQ(json::parse(res->body)["error"], r.code) << name;
    }
  }
  // Other packages are open to anybody; missing files are 404.
  auto free = c.Get("/builds/free/manifest.json");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->status, 200);
  EXPECT_EQ(free->body, "{\"package\": \"free\"}");
  EXPECT_EQ(c.Get("/builds/free/missing.zip")->status, 404);
  EXPECT_EQ(c.Get("/builds/tolvane-coach/missing.zip", bearer(member))->status, 404);
}

// A publish replaces build files while players download them: every answer is one whole
// version of the file, never the size of one with the bytes of the other.
TEST_F(DevServerTest, AFileReplacedDuringRequestsIsServedWholeAsOpened) {
  start();
  // Different in both length and letter, so a body that mixes the two versions equals neither.
  const std::string small(100, 's'), large(200'000, 'L');
  const auto target = dir / "builds/free/manifest.json";
  write_text(target, small);
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (int i = 0; !done; ++i) {
      const auto next = dir / ("builds/free/next-" + std::to_string(i % 2));
      // Writes a side file and renames it over the target. The rename is atomic within one folder,
      // so the target always exists and is always complete on disk; even turns put in the large
      // text, odd ones the small.
      write_text(next, i % 2 ? small : large);
      std::filesystem::rename(next, target);
    }
  });
  auto c = server->client();
  // Failures are counted instead of asserted inside the loop. An early return would destroy the
  // publisher thread while it is still joinable, which ends the whole test program.
  int wrong = 0, answered = 0;
  for (int i = 0; i < 6000; ++i) {
    auto res = c.Get("/builds/free/manifest.json");
    if (!res) continue;
    ++answered;
    if (res->status != 200 || (res->body != small && res->body != large)) ++wrong;
  }
  // Has to come before the join, since the publisher loops until it sees this flag.
  done = true;
  publisher.join();
  EXPECT_EQ(answered, 6000);
  EXPECT_EQ(wrong, 0);
}

TEST_F(DevServerTest, BuildPathsCannotLeaveTheFolder) {
  // Two links: one to another package inside the build folder, one to a file outside it. The first
  // must keep its target's member rule, the second must not be served.
  std::filesystem::create_directory_symlink(dir / "builds/tolvane-coach", dir / "builds/alias");
  std::filesystem::create_symlink(dir / "secret.txt", dir / "builds/free/link.txt");
  start();
  auto c = server->client();
  // Parent steps written plainly and with encoded dots (%2e) or slashes (%2f), an absolute path
  // after a double slash, the link to the outside file, and bare folders. The client sends them
  // unchanged because its own encoding is off.
  for (std::string path :
       {"/builds/../secret.txt", "/builds/%2e%2e/secret.txt", "/builds/free/..%2f..%2fsecret.txt",
        "/builds/free/%2e%2e/%2e%2e/secret.txt", "/builds//etc/passwd", "/builds/free/link.txt",
        "/builds/free/", "/builds/free"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    // Only success is ruled out, so the server may choose its error code for each path.
    EXPECT_NE(res->status, 200) << path;
    EXPECT_EQ(res->body.find("outside the build folder"), std::string::npos) << path;
  }
  // A link to a members-only package is still members-only.
  auto alias = c.Get("/builds/alias/manifest.json");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->status, 401);
}

TEST_F(DevServerTest, ExpiredTokenGetsTokenExpired) {
  start({"--token-life", "1"});
  std::string old = token("member");
  // Waits well over a second beyond the token's life of 1, so that times kept in whole seconds
  // cannot leave it valid.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto c = server->client();
  for (std::string path : {"/builds/tolvane-coach/manifest.json", "/me", "/catalog"}) {
    auto res = c.Get(path, bearer(old));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << path;
    EXPECT_EQ(json::parse(res->body)["error"], "token_expired") << path;
  }
  // An expired token cannot be renewed either; the user has to sign in again.
  auto refresh = c.Post("/auth/refresh", bearer(old), "", "application/json");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->status, 401);
}

// Sends a payload the way the app does, gzipped and with the install id, and returns the parsed
// answer. The extra headers let a caller add a token.
json post_upload(httplib::Client& c, const json& payload, int expect = 200,
                 const httplib::Headers& extra = {}) {
  httplib::Headers headers = {{"X-TVX-Install", INSTALL}, {"Content-Encoding", "gzip"}};
  for (const auto& h : extra) headers.emplace(h);
  auto res = c.Post("/upload", headers, gzip(payload.dump()), "application/json");
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, expect) << res->body;
  // With exceptions turned off, a body that is not JSON gives a discarded value, and the caller's
  // comparison fails instead of a throw ending the test.
  return json::parse(res->body, nullptr, false);
}

// Builds a valid upload with one row per id. The accented letter in the note makes each upload
// carry text outside ASCII.
json rows_payload(const std::string& slot, std::vector<int> ids) {
  json rows = json::array();
  for (int id : ids) rows.push_back({{"id", id}, {"zone", "Elwynn"}, {"note", "caf\u00e9"}});
  return {{"v", 1}, {"slot", slot}, {"chars", json::array({"Aly-Realm"})}, {"rows", rows}};
}

// Returns the first column of the first row, whatever the query selects, or -1 when there is no
// row. Opening read-only means that a missing database is an error and not silently created.
std::int64_t count_rows(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  std::int64_t n = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
  // The statement must be finalized first, as sqlite3_close refuses to close a connection with
  // open statements.
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return n;
}

TEST_F(DevServerTest, UploadStoresEachRowOnceAndAnswersUpto) {
  start();
  auto c = server->client();
  const std::string slot = "AbCdEfGhIjKlMn-_";
  json first = post_upload(c, rows_payload(slot, {1, 2, 3}));
  EXPECT_EQ(first, json({{"upto", 3}, {"stored", 3}, {"feedback_upto", 0}}));
  // The same payload again (an answer the app never got): nothing new is stored.
  json again = post_upload(c, rows_payload(slot, {1, 2, 3}));
  EXPECT_EQ(again, json({{"upto", 3}, {"stored", 0}, {"feedback_upto", 0}}));
  // Row 3 is already stored, so only 4 and 5 are new. They are sent with a token, which ties just
  // these two rows to the account counted further down.
  json overlap = post_upload(c, rows_payload(slot, {3, 4, 5}), 200, bearer(token("member")));
  EXPECT_EQ(overlap, json({{"upto", 5}, {"stored", 2}, {"feedback_upto", 0}}));
  // Another slot counts on its own; a row without an integer id is not stored.
  json payload = rows_payload("other-slot", {7});
  // An id given as a string does not count as an integer, so upto stays at 7 and not 8.
  payload["rows"].push_back({{"id", "8"}});
  payload["rows"].push_back({{"name", "no id"}});
  EXPECT_EQ(post_upload(c, payload), json({{"upto", 7}, {"stored", 1}, {"feedback_upto", 0}}));

  // Feedback: once per slot, epoch and id; a new epoch counts from its own items.
  json feedback = {{"v", 1},
                   {"slot", "char-slot-000001"},
                   {"chars", json::array()},
                   {"rows", json::array()},
                   {"feedback", {{"epoch", "e1"}, {"items", {{{"id", 1}}, {{"id", 2}}}}}}};
  EXPECT_EQ(post_upload(c, feedback)["feedback_upto"], 2);
  EXPECT_EQ(post_upload(c, feedback)["feedback_upto"], 2);
  feedback["feedback"] = {{"epoch", "e2"}, {"items", {{{"id", 1}}}}};
  // The count restarts with the epoch: the answer is 1, though epoch e1 had reached 2.
  EXPECT_EQ(post_upload(c, feedback), json({{"upto", 0}, {"stored", 0}, {"feedback_upto", 1}}));

  // Stored once, in the file, and kept across a restart.
  server->stop();
  // Checked here because the restart below replaces this server, and TearDown then sees only the
  // second one's log.
  std::string log = server->output();
  for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos);
  const auto db = dir / "uploads.db";
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM rows WHERE slot = 'AbCdEfGhIjKlMn-_'"), 5);
  // Five rows of the first slot and one of the other.
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM rows"), 6);
  // Items 1 and 2 of epoch e1 and item 1 of e2. The repeated upload added nothing.
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM feedback"), 3);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM rows WHERE account = 'Tester'"), 2);
  // The new process uses the same database file, so it must still know rows 1 and 5 and store
  // neither again.
  start();
  auto c2 = server->client();
  EXPECT_EQ(post_upload(c2, rows_payload(slot, {1, 5})),
            json({{"upto", 5}, {"stored", 0}, {"feedback_upto", 0}}));
}

TEST_F(DevServerTest, UploadRefusesBadRequestsWithACode) {
  start();
  auto c = server->client();
  auto send = [&](const httplib::Headers& headers, const std::string& body) {
    auto res = c.Post("/upload", headers, body, "application/json");
    EXPECT_TRUE(res);
    return res ? std::make_pair(res->status, json::parse(res->body, nullptr, false))
               : std::make_pair(0, json());
  };
  const httplib::Headers gz = {{"X-TVX-Install", INSTALL}, {"Content-Encoding", "gzip"}};
  const std::string good = rows_payload("slot-aaaaaaaaaaa", {1}).dump();
  struct Case {
    std::string what;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string code;
  };
  // 70 million spaces shrink to a small body, so it is the inflated size that must trip the limit
  // and not the size of the request.
  std::string bomb = gzip(std::string(70'000'000, ' '));
  // Ordered roughly from the outside in: install id, compression, JSON, then the fields. Each case
  // is meant to break one thing only, so its code shows which check refused it.
  const Case cases[] = {
      {"no install id", {{"Content-Encoding", "gzip"}}, gzip(good), 400, "bad_install"},
      {"upper-case install id",
       {{"X-TVX-Install", "0123456789ABCDEF0123456789ABCDEF"}, {"Content-Encoding", "gzip"}},
       gzip(good),
       400,
       "bad_install"},
      {"not gzip", gz, good, 400, "bad_gzip"},
      {"cut short", gz, gzip(good).substr(0, 20), 400, "bad_gzip"},
      {"not json", gz, gzip("{rows"), 400, "bad_json"},
      {"a list", gz, gzip("[]"), 400, "not_an_object"},
      {"version 2", gz, gzip(R"({"v": 2, "slot": "abc", "rows": []})"), 400, "unsupported_version"},
      {"bad slot", gz, gzip(R"({"v": 1, "slot": "a b'; DROP TABLE rows;--", "rows": []})"), 400,
       "bad_slot"},
      {"rows not a list", gz, gzip(R"({"v": 1, "slot": "abc", "rows": {"1": {}}})"), 400,
       "bad_rows"},
      {"inflates past the limit", gz, bomb, 413, "too_large"},
      {"stale token",
       {{"X-TVX-Install", INSTALL},
        {"Content-Encoding", "gzip"},
        {"Authorization", "Bearer stale"}},
       gzip(good),
       401,
       "invalid_token"},
  };
  for (const auto& k : cases) {
    auto [status, body] = send(k.headers, k.body);
    EXPECT_EQ(status, k.status) << k.what;
    EXPECT_EQ(body.value("error", ""), k.code) << k.what;
  }
  // Plain JSON without Content-Encoding is taken as it is; the server still works.
  auto [status, body] = send({{"X-TVX-Install", INSTALL}}, good);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["stored"], 1);
}

TEST_F(DevServerTest, SharingAnswers204) {
  start();
  auto c = server->client();
  const httplib::Headers install = {{"X-TVX-Install", INSTALL}};
  // Switches off, on and off again, so the value read at the end shows that later answers replace
  // earlier ones.
  for (std::string body : {R"({"on": false})", R"({"on": true})", R"({"on": false})"}) {
    auto res = c.Post("/sharing", install, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204) << body;
    EXPECT_TRUE(res->body.empty());
  }
  // Unlike an upload, this request succeeds even with an unknown token: the install id is enough
  // to change the choice.
  auto with_token = c.Post("/sharing", {{"X-TVX-Install", INSTALL}, {"Authorization", "Bearer x"}},
                           R"({"on": false})", "application/json");
  ASSERT_TRUE(with_token);
  EXPECT_EQ(with_token->status, 204);
  // A string in place of a boolean, JSON that is not an object, and text that is not JSON.
  for (std::string body : {R"({"on": "no"})", "[]", "nope"}) {
    auto res = c.Post("/sharing", install, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
  // Valid body but no install id, so there is nothing to store the choice under.
  EXPECT_EQ(c.Post("/sharing", R"({"on": false})", "application/json")->status, 400);
  server->stop();
  // Reads the stored value itself, not a count: 0 is off, the last accepted choice, and a missing
  // row would give -1. The column name is quoted because ON is an SQL keyword.
  EXPECT_EQ(count_rows(dir / "uploads.db", "SELECT \"on\" FROM sharing"), 0);
}

TEST_F(DevServerTest, LogHasOneLinePerRequestAndNoSecrets) {
  start();
  std::string member = token("member");
  auto c = server->client();
  c.Get("/me", bearer(member));
  auto refreshed = c.Post("/auth/refresh", bearer(member), "", "application/json");
  ASSERT_TRUE(refreshed);
  // The token from the refresh did not come through sign_in(), so it has to be added to the list
  // by hand.
  secrets.push_back(json::parse(refreshed->body)["token"]);
  c.Get("/auth/discord/start?port=4242&state=s3cr3t-in-a-query&token=leaked-token-value");
  secrets.push_back("s3cr3t-in-a-query");
  secrets.push_back("leaked-token-value");
  // The path decodes to a line break followed by text. Written raw, it would start a log line of
  // its own that looks genuine.
  c.Get("/me%0Aforged%20line");
  server->stop();
  std::string log = server->output();
  EXPECT_EQ(log.rfind("listening on http://127.0.0.1:", 0), 0u);
  EXPECT_NE(log.find("GET /me 200"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /auth/refresh 200"), std::string::npos) << log;
  // The path and the port stay readable, while the values of state and token are replaced by
  // asterisks.
  EXPECT_NE(log.find("GET /auth/discord/start?port=4242&state=***&token=*** 200"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
  // TearDown checks every secret against the log.
}

TEST(DevServerOptions, HelpAndBadOptions) {
  auto [help_status, help] = run_to_end({"--help"});
  EXPECT_EQ(help_status, 0);
  for (std::string option :
       {"--port", "--builds", "--catalog", "--db", "--name", "--members-only", "--help"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // An unknown option, a port above 65535, an option without its value and a folder that does not
  // exist. Each must end the program with status 2.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                        {"--port", "70000"},
                                        {"--port"},
                                        {"--builds", "/nonexistent/folder"}}) {
    Server s(args);
    // No listening line was printed, so the port was never set. The constructor returns as soon as
    // the child closes its stdout and does not wait out its 60 seconds.
    EXPECT_EQ(s.port(), 0);
    EXPECT_EQ(s.stop(), 2) << args[0];
  }
}

}  // namespace
}  // namespace trailvex
