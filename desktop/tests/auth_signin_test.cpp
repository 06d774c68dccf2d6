// The Discord sign-in end to end: the app's loopback listener, the fake companion server that
// redirects the "browser" back to it, and the session that ends up in the store.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "auth.h"
#include "auth_testing.h"
#include "kit/companion_server.h"
#include "kit/other_user.h"
#include "kit/temp_dir.h"
#include "system_testing.h"
#include "trailvex_paths.h"

namespace trailvex {
namespace {

using testing::browse;
using testing::BrowserResult;
using testing::CompanionServer;
using Clock = std::chrono::steady_clock;

// What the browser's end page says to the player.
const std::string PAGE_SIGNED_IN = "Signed in. You can close this tab.";
const std::string PAGE_UNFINISHED =
    "Sign-in did not finish. The Trailvex window says why; you can close this tab.";
// The end page of a refusal the app knows: its reason, and where to look next.
std::string refused_page(const std::string& reason) {
  return "Sign-in did not finish. " + reason +
         " The Trailvex window says what to do next; you can close this tab.";
}

// The sentence of an end page (the text of its one paragraph); empty when it has none.
std::string said(const BrowserResult& page) {
  const auto open = page.body.find("<p>"), close = page.body.find("</p>");
  // An end tag before the start tag would make the length below wrap around, since these are
  // unsigned offsets.
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return page.body.substr(open + 3, close - open - 3);
}

// Sign-ins here act on a callback 0.2 s after their link was opened rather than the app's
// START_SETTLE (the race test sets its own).
const bool SHORT_SETTLE = (sign_in_settle() = 0.2, true);

// The port and state of the server's sign-in address.
struct Start {
  // The listener's port, which the server needs in order to redirect the browser back to this
  // sign-in.
  int port = 0;
  std::string state;
};
// Throws when the address lacks either parameter or the port is not a number. Inside a browser
// callback that exception goes into sign_in, not straight to the test.
Start parse_start(const std::string& url) {
  auto params = parse_query(url.substr(url.find('?') + 1));
  return {std::stoi(params.at("port")), params.at("state")};
}

// The listener's port in the link the browser is started with
// ("http://127.0.0.1:{port}/start/{nonce}").
int link_port(const std::string& link) {
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
  // stoi stops at the first character that is not a digit, so "43121/start/abc" gives 43121 and
  // the path needs no cutting.
  return std::stoi(link.substr(prefix.size()));
}

// Opens the link as a browser's first request would, without following the redirect: the
// answer's status and Location.
std::pair<int, std::string> open_link(const std::string& link) {
  const auto slash = link.find('/', std::string("http://").size());
  httplib::Client client(link.substr(0, slash));
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  auto answer = client.Get(link.substr(slash).c_str());
  // No HTTP answer at all, such as a refused or dropped connection, becomes status -1, which no
  // real answer can have.
  if (!answer) return {-1, ""};
  return {answer->status, answer->get_header_value("Location")};
}

// The listener's address without a path, for tests that send it requests of their own.
std::string listener(const Start& s) { return "http://127.0.0.1:" + std::to_string(s.port); }

// A TCP connection to the listener that sends nothing; closed with the object.
class SilentConnection {
 public:
  explicit SilentConnection(int port) {
    fd_ = testing::connect_over(testing::Route::IPV4, port, &connected_);
  }
  ~SilentConnection() { ::close(fd_); }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The temporary object closes its connection at the end of the statement, so the probe leaves
// nothing open on the listener.
bool port_open(int port) { return SilentConnection(port).connected(); }

// A local program that holds a connection to the listener by sending the start of a request
// one byte every 0.4 s and never finishing it. Notes when the listener closes the connection.
class Trickler {
 public:
  explicit Trickler(int port) {
    fd_ = testing::connect_over(testing::Route::IPV4, port, &connected_);
    thread_ = std::thread([this] { _run(); });
  }
  ~Trickler() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  // When the listener closed the connection, waiting up to 3 s for it to be seen; nothing
  // while it is open.
  std::optional<Clock::time_point> closed_at() const {
    auto until = Clock::now() + std::chrono::seconds(3);
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (closed_at_ || Clock::now() >= until) return closed_at_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  // Runs in thread_ until the listener closes the connection, the destructor sets stop_ or the
  // text runs out. A failed connect ends it at once.
  void _run() {
    // The header line has no end, so the request stays unfinished. At 0.4 s a byte the 4096 filler
    // bytes alone last about 27 minutes, far beyond any timeout used here.
    const std::string request =
        "GET /callback?state=guess HTTP/1.1\r\nX-Slow: " + std::string(4096, 'a');
    for (std::size_t i = 0; connected_ && !stop_ && i < request.size(); ++i) {
      // Without MSG_NOSIGNAL, sending on a connection the listener has closed would raise SIGPIPE
      // and end the whole test process.
      if (::send(fd_, &request[i], 1, MSG_NOSIGNAL) != 1) return _closed();
      pollfd p{fd_, POLLIN, 0};
      // The poll is both the pause between bytes and the watch for a close: 0 means 400 ms passed
      // quietly and the next byte is due, anything else is looked at straight away.
      if (::poll(&p, 1, 400) != 0) {
        char byte;
        // A result of 0 is the listener's orderly close and -1 a reset, and both count as closed.
        // A byte of an answer is dropped and the sending goes on.
        if (::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0) return _closed();
      }
    }
  }
  // Notes the moment this side saw the close, which can be slightly later than the moment the
  // listener did it.
  void _closed() {
    std::lock_guard lock(mutex_);
    closed_at_ = Clock::now();
  }

  int fd_ = -1;
  bool connected_ = false;
  // Written by the destructor's thread and read by the sending thread, hence atomic.
  std::atomic<bool> stop_{false};
  // Guards closed_at_, which the sending thread writes while the test reads it. It is mutable
  // because closed_at() is const.
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> closed_at_;
  // Joined in the destructor's body: destroying a std::thread that is still joinable ends the
  // process.
  std::thread thread_;
};

using Tricklers = std::vector<std::unique_ptr<Trickler>>;

// Adds to a list the test owns, so the connections outlive the browser callback and stay open
// while sign_in waits.
void trickle(Tricklers& into, int port, int count = 6) {
  for (int i = 0; i < count; ++i) {
    into.push_back(std::make_unique<Trickler>(port));
    // A failed ASSERT returns from this helper alone, and the calling test goes on with the
    // connections made so far.
    ASSERT_TRUE(into.back()->connected());
  }
  // By now each has sent its first byte and, at 0.4 s, its second, so the listener is holding
  // half-read requests and not just idle connections.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all of them started
}

// Runs a sign-in that is expected to fail and hands back its error for checking. An exception of
// another type passes through, so these tests also require sign_in to turn its failures into
// Error.
Error sign_in_error(Account& account, const Account::OpenBrowser& browser, double timeout = 60,
                    const std::atomic<bool>* cancel = nullptr) {
  try {
    account.sign_in(browser, timeout, cancel);
  } catch (const Error& e) {
    return e;
  }
  // This does not stop the test. The empty error returned next makes the caller's checks of code
  // and message fail as well.
  ADD_FAILURE() << "sign_in did not fail";
  return Error("");
}

// The browser is played inside the callback: it opens the link, follows the redirect and reads the
// end page before the callback returns. The listener therefore has to answer requests while
// sign_in is still inside that call.
TEST(SignIn, SucceedsEndToEnd) {
  CompanionServer server;
  server.set_player({"Aerin of Velkarn", "aerin", true});
  auto store = std::make_shared<MemoryStore>();
  Account account(server.url() + "//", store);  // trailing "/" characters are dropped

  std::string opened, redirect;
  BrowserResult page;
  int port = 0;
  auto name = account.sign_in([&](const std::string& url) {
    opened = url;
    port = link_port(url);
    // The redirect is not followed here, so its address can be kept and checked before browse goes
    // on with it.
    auto [status, location] = open_link(url);
    EXPECT_EQ(status, 302);
    redirect = location;
    page = browse(location);
  });

  EXPECT_EQ(name, "Aerin of Velkarn");
  // The browser is started with the listener's link alone: no state in its arguments.
  const std::string nonce = opened.substr(opened.rfind('/') + 1);
  EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(port) + "/start/" + nonce);
  // 43 characters are what 32 bytes give in base64 without padding: 256 bits at 6 bits each is
  // 42.67, rounded up.
  EXPECT_EQ(nonce.size(), 43u);
  const auto start = parse_start(redirect);
  EXPECT_EQ(start.port, port);
  // The link is visible in the browser's arguments and the state is not, so the state must not be
  // the same value as the nonce.
  EXPECT_NE(start.state, nonce);
  EXPECT_EQ(redirect, server.url() + "/auth/discord/start?port=" + std::to_string(start.port) +
                          "&state=" + start.state);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(said(page), PAGE_SIGNED_IN);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");

  auto session = store->load();
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["token"], server.last_issued());
  // A number in the session, although the callback carried it as text in its query.
  EXPECT_TRUE((*session)["expires_at"].is_number_integer());
  EXPECT_EQ((*session)["name"], "Aerin of Velkarn");
  EXPECT_EQ((*session)["prerelease"], true);
  EXPECT_EQ(account.name(), "Aerin of Velkarn");

  auto me = server.requests_to("/me");
  // One question to /me is enough for both the name and the prerelease flag checked above.
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("Authorization"), "Bearer " + server.last_issued());
  EXPECT_EQ(me[0].header("User-Agent"), "TolvaneCoachCompanion");
  // A kept trailing slash would show as a target such as "//me", because the account was given the
  // address with "//" at its end.
  for (const auto& r : server.requests()) EXPECT_EQ(r.target.rfind("//", 0), std::string::npos);

  EXPECT_FALSE(port_open(port));  // the listener lived for this sign-in only
}

TEST(SignIn, TheStateIsFreshRandomUrlSafeBase64) {
  // Unpadded lengths: one byte needs two characters, two bytes need three and three bytes need
  // four, with no "=" at the end.
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url("foo"), "Zm9v");
  // The bits of FB FF BF fall into the 6-bit groups 62, 63, 62, 63. Ordinary base64 writes these
  // as "+/+/", which would need escaping in a query.
  EXPECT_EQ(base64url("\xfb\xff\xbf"), "-_-_");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto state = new_state();
    ASSERT_EQ(state.size(), 43u);
    EXPECT_EQ(
        state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(state);
  }
  // The set drops duplicates, so 20 entries mean that no state came twice.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(SignIn, QueriesAreReadFormStyle) {
  // The last of two equal names wins, names with an empty value or no "=" are left out, "+" is a
  // space while "%2b" is a plus, a broken escape such as "%zz" stays as written, and an empty name
  // is kept.
  auto q = parse_query("a=1&a=2&b=&c=x+y%21%2b&d&e=%zz&=v");
  EXPECT_EQ(
      q, (std::map<std::string, std::string>{{"a", "2"}, {"c", "x y!+"}, {"e", "%zz"}, {"", "v"}}));
}

TEST(SignIn, EachRefusalCodeGivesItsMessageAndStoresNothing) {
  // Every refusal code the server sends, with the player's words for it, and a code it does
  // not know.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"access_denied", "Sign-in was cancelled on Discord's page."},
      {"not_member", "That Discord account is not in the Velkarn Discord."},
      {"no_role", "That Discord account has no member role in Velkarn yet."},
      {"expired", "Discord's sign-in link expired. Try again."},
      {"discord_unavailable", "Discord could not be reached. Try again later."},
      {"signin_required", "Sign in with Discord again."},
      {"weird_code", "Sign-in failed (weird_code)."},
  };
  CompanionServer server;
  for (const auto& [code, message] : cases) {
    SCOPED_TRACE(code);
    server.set_signin_query("state={state}&error=" + code);
    auto store = std::make_shared<MemoryStore>();
    Account account(server.url(), store);
    BrowserResult page;
    auto e = sign_in_error(account, [&](const std::string& url) { page = browse(url); });
    EXPECT_EQ(e.server_code(), code);
    EXPECT_EQ(std::string(e.what()), message);
    // The tab says the reason too; a code the app does not know is not echoed to it.
    EXPECT_EQ(said(page), code == "weird_code" ? PAGE_UNFINISHED : refused_page(message));
    EXPECT_FALSE(store->load());
  }
}

// A colour the app's page sets for one of its CSS variables, read from ui.html.
std::string page_colour(const std::string& variable) {
  std::ifstream in(std::string(TRAILVEX_SOURCE_DIR) + "/desktop/app/ui.html");
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The colon keeps the name from matching a longer one: "--gold-hi:" is not found in
  // "--gold-high:".
  const auto at = html.find(variable + ":");
  if (at == std::string::npos) return "";
  const auto hash = html.find('#', at);
  // "#" and six hex digits make seven characters.
  return html.substr(hash, 7);
}

// The end page, whatever the outcome, is a small page in the app's colours that loads nothing
// from anywhere, and its headers forbid it to: the address it is shown at holds the token.
TEST(SignIn, TheEndPageIsStyledInTheAppsColoursAndLoadsNothing) {
  struct Case {
    std::string query, sentence;
  } cases[] = {
      {"state={state}&token={token}&expires_at={expires}", PAGE_SIGNED_IN},
      {"state={state}", PAGE_UNFINISHED},
      {"state={state}&error=no_role",
       refused_page("That Discord account has no member role in Velkarn yet.")},
  };
  const std::string background = page_colour("--bg"), heading = page_colour("--gold-hi");
  ASSERT_EQ(background.size(), 7u);
  ASSERT_EQ(heading.size(), 7u);
  CompanionServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    server.set_signin_query(c.query);
    Account account(server.url(), std::make_shared<MemoryStore>());
    BrowserResult page;
    try {
      account.sign_in([&](const std::string& url) { page = browse(url); });
    } catch (const Error&) {
    }
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(said(page), c.sentence);
    EXPECT_EQ(page.body.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(page.body.find("<title>Trailvex</title>"), std::string::npos);
    EXPECT_NE(page.body.find("background:" + background), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("color:" + heading), std::string::npos) << page.body;
    for (const char* outside : {"http", "src=", "href", "url(", "@import", "<link"})
      EXPECT_EQ(page.body.find(outside), std::string::npos) << outside;
    // Its one script, allowed by its nonce alone, takes the callback's address (with the
    // token) out of the address bar and the history entry.
    const std::string policy = page.headers["Content-Security-Policy"];
    const std::string head = "default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-";
    ASSERT_EQ(policy.rfind(head, 0), 0u) << policy;
    const std::string nonce = policy.substr(head.size(), policy.size() - head.size() - 1);
    EXPECT_EQ(nonce.size(), 43u);
    EXPECT_EQ(policy.back(), '\'');
    const std::string script =
        "<script nonce=" + nonce + ">history.replaceState(null,'','/callback')</script>";
    EXPECT_NE(page.body.find(script), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<script"), page.body.rfind("<script"));
    EXPECT_EQ(page.headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(page.headers["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(page.headers["Cache-Control"], "no-store");
  }
}

TEST(SignIn, AnErrorBesideATokenStillFails) {
  CompanionServer server;
  server.set_signin_query("state={state}&token={token}&expires_at={expires}&error=no_role");
  auto store = std::make_shared<MemoryStore>();
  Account account(server.url(), store);
  BrowserResult page;
  auto e = sign_in_error(account, [&](const std::string& url) { page = browse(url); });
  EXPECT_EQ(e.server_code(), "no_role");
  EXPECT_EQ(std::string(e.what()), "That Discord account has no member role in Velkarn yet.");
  // The tab tells the refusal, not a sign-in that did not happen.
  EXPECT_EQ(said(page), refused_page("That Discord account has no member role in Velkarn yet."));
  EXPECT_FALSE(store->load());
  EXPECT_TRUE(server.requests_to("/me").empty());
}

TEST(SignIn, ACallbackWithoutAUsableTokenEndsWithAClearError) {
  struct Case {
    std::string query, code, message, page;
  } cases[] = {
      {"state={state}", "incomplete", "Sign-in did not finish. Try again.", PAGE_UNFINISHED},
      {"state={state}&token=&expires_at=99", "incomplete", "Sign-in did not finish. Try again.",
       PAGE_UNFINISHED},
      {"state={state}&token=abc", "bad_answer",
       "The Trailvex server sent an unusable sign-in. Try again.", PAGE_SIGNED_IN},
      {"state={state}&token=abc&expires_at=soon", "bad_answer",
       "The Trailvex server sent an unusable sign-in. Try again.", PAGE_SIGNED_IN},
      {"state={state}&token=abc&expires_at=1.5e9", "bad_answer",
       "The Trailvex server sent an unusable sign-in. Try again.", PAGE_SIGNED_IN},
      // A token no Bearer header can carry: a line break would add a header line of its own,
      // and bytes that are not UTF-8 would come back changed from the credential store.
      {"state={state}&token=abc%0D%0AX-Other:+1&expires_at=4000000000", "bad_answer",
       "The Trailvex server sent an unusable sign-in. Try again.", PAGE_SIGNED_IN},
      {"state={state}&token=%FF%FEabc&expires_at=4000000000", "bad_answer",
       "The Trailvex server sent an unusable sign-in. Try again.", PAGE_SIGNED_IN},
      {"state={state}&error=", "incomplete", "Sign-in did not finish. Try again.", PAGE_UNFINISHED},
  };
  CompanionServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    server.set_signin_query(c.query);
    auto store = std::make_shared<MemoryStore>();
    Account account(server.url(), store);
    BrowserResult page;
    auto e = sign_in_error(account, [&](const std::string& url) { page = browse(url); });
    EXPECT_EQ(e.server_code(), c.code);
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(said(page), c.page);
    EXPECT_FALSE(store->load());
  }
}

// The link answers once; opening it again, or a second callback with the state, ends the
// sign-in with the player's sentence and stores nothing.
TEST(SignIn, ALinkOrStateUsedTwiceEndsTheSignIn) {
  struct Case {
    const char* what;
    bool second_link;  // else a second callback
  };
  // Both cases depend on the settle time: sign_in holds the first callback back for a moment after
  // the link was opened, and the second use has to arrive within it.
  for (const Case& c : {Case{"the link opened twice", true}, Case{"two callbacks", false}}) {
    SCOPED_TRACE(c.what);
    CompanionServer server;
    auto store = std::make_shared<MemoryStore>();
    Account account(server.url(), store);
    BrowserResult first, second;
    auto e = sign_in_error(
        account,
        [&](const std::string& link) {
          if (c.second_link) {
            // The first browse runs through to the end page, so a complete callback with a good
            // token is already waiting when the link is opened again.
            first = browse(link);
            second = browse(link);
            return;
          }
          // Opened without following, so the state can be read and the callback sent by hand
          // twice.
          auto [status, url] = open_link(link);
          ASSERT_EQ(status, 302);
          const Start s = parse_start(url);
          first = browse(url);
          // Brings a different token with the right state. Neither this token nor the first may be
          // stored, since the app cannot tell which one is the player's.
          second = browse(listener(s) + "/callback?state=" + s.state +
                          "&token=other&expires_at=4000000000");
        },
        30);
    EXPECT_EQ(e.server_code(), "intruded");
    EXPECT_EQ(std::string(e.what()), "Someone else opened this sign-in link; try again.");
    // The second visitor gets a readable page with the sentence, not the 404 that requests with a
    // wrong state get.
    EXPECT_EQ(second.status, 200);
    EXPECT_NE(second.body.find("Someone else opened this sign-in link; try again."),
              std::string::npos)
        << second.body;
    EXPECT_FALSE(store->load()) << "nothing is stored";
  }
}

// Another user on this computer reads the browser's arguments (the link alone, no state),
// opens the link before the browser does and sends a callback with a token of their own. The
// browser comes a moment later: the sign-in ends, and the stranger's token is never stored.
TEST(SignIn, ASecondProcessRacingTheBrowserCannotFinishTheSignIn) {
  sign_in_settle() = START_SETTLE;
  struct Restore {
    ~Restore() { sign_in_settle() = 0.2; }
  } restore;
  testing::TempDir dir;
  const fs::path out = dir / "intruder";
  // The intruder: scans every process's arguments for the link, opens it without following
  // the redirect, takes the state out of the Location and calls back with its own token.
  testing::write_text(
      dir / "intruder.sh",
      "out=\"$1\"\n"
      "i=0\n"
      "while [ $i -lt 2000 ]; do\n"
      // Only this test's browser: other tests may run beside it.
      "  files=$(grep -a -l -F browser.page /proc/[0-9]*/cmdline 2>/dev/null)\n"
      "  link=$(grep -a -h -o 'http://127\\.0\\.0\\.1:[0-9]*/start/[A-Za-z0-9_-]*' "
      "$files /dev/null 2>/dev/null | head -n 1)\n"
      "  if [ -n \"$link\" ]; then\n"
      "    printf '%s' \"$link\" > \"$out.link\"\n"
      "    location=$(curl -s -o /dev/null -w '%{redirect_url}' \"$link\")\n"
      "    state=$(printf '%s' \"$location\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
      "    base=$(printf '%s' \"$link\" | sed 's|/start/.*||')\n"
      "    curl -s \"$base/callback?state=$state&token=intruder&expires_at=4000000000\" "
      "> \"$out.page\"\n"
      "    printf '%s' \"$state\" > \"$out.state\"\n"
      "    exit 0\n"
      "  fi\n"
      "  i=$((i+1))\n"
      "done\n");
  CompanionServer server;
  auto store = std::make_shared<MemoryStore>();
  Account account(server.url(), store);
  std::thread intruder([&] {
    const int status =
        std::system(("sh " + (dir / "intruder.sh").string() + " " + out.string()).c_str());
    EXPECT_EQ(status, 0);
  });
  std::thread browser;
  auto e = sign_in_error(
      account,
      [&](const std::string& link) {
        // The browser: a process with the link in its arguments that asks for it once the
        // intruder has called back (at most 20 s on), so the intruder is first however busy the
        // machine is, and the browser still comes well inside the settle.
        browser = std::thread([&, link] {
          const int status = std::system(
              ("sh -c 'i=0; while [ ! -e \"$2\" ] && [ $i -lt 400 ]; do sleep 0.05; "
               "i=$((i+1)); done; exec curl -s -L -o \"$1\" \"$0\"' '" +
               link + "' '" + (dir / "browser.page").string() + "' '" + out.string() + ".state'")
                  .c_str());
          EXPECT_EQ(status, 0);
        });
      },
      30);
  browser.join();
  intruder.join();
  EXPECT_EQ(e.server_code(), "intruded");
  EXPECT_EQ(std::string(e.what()), "Someone else opened this sign-in link; try again.");
  EXPECT_FALSE(store->load()) << "the intruder's token was stored";
  ASSERT_TRUE(fs::exists(out.string() + ".state")) << "the intruder never found the link";
  EXPECT_EQ(testing::read_text(out.string() + ".state").size(), 43u) << "it opened the link first";
  EXPECT_NE(testing::read_text(dir / "browser.page")
                .find("Someone else opened this sign-in link; try again."),
            std::string::npos);
}

// A request that does not fit must neither finish the sign-in nor count as a second use of the
// link, even if it carries the right state on a wrong path or with a wrong method.
TEST(SignIn, StrangersGet404AndTheWaitGoesOn) {
  CompanionServer server;
  auto store = std::make_shared<MemoryStore>();
  Account account(server.url(), store);
  std::vector<int> statuses;
  auto name = account.sign_in([&](const std::string& link) {
    const auto [opened, url] = open_link(link);
    // A failure here returns from the callback alone, and sign_in would then wait for a callback
    // that does not come.
    ASSERT_EQ(opened, 302);
    const auto s = parse_start(url);
    const auto base = listener(s);
    for (const std::string& target : std::vector<std::string>{
             "/favicon.ico", "/callback?state=wrong&token=t&expires_at=9999999999",
             "/callback?token=t&expires_at=9999999999", "/callback/?state=" + s.state + "&token=t",
             "/other?state=" + s.state + "&token=t"}) {
      statuses.push_back(browse(base + target).status);
    }
    httplib::Client client(base);
    // The right path and state with the wrong method. A connection closed without an answer is
    // recorded as -1, which counts as a refusal too.
    auto posted = client.Post(("/callback?state=" + s.state + "&token=p&expires_at=1").c_str(), "",
                              "text/plain");
    statuses.push_back(posted ? posted->status : -1);
    auto head = client.Head(("/callback?state=" + s.state + "&token=h&expires_at=1").c_str());
    statuses.push_back(head ? head->status : -1);
    // The server's redirect with the right state still works after all of that.
    statuses.push_back(browse(url).status);
  });
  // Five targets, the POST, the HEAD and the final redirect. The fixed indexes below need all
  // eight.
  ASSERT_EQ(statuses.size(), 8u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(statuses[i], 404) << i;
  EXPECT_NE(statuses[5], 200);  // POST refused
  EXPECT_NE(statuses[6], 200);  // HEAD refused
  EXPECT_EQ(statuses[7], 200);
  EXPECT_EQ(name, "Aerin");
  // The server's own token was stored, not the "t", "p" or "h" of the refused requests.
  EXPECT_EQ((*store->load())["token"], server.last_issued());
}

TEST(SignIn, CancelEndsTheWaitWithinAboutASecondEvenWithASilentConnection) {
  CompanionServer server;
  auto store = std::make_shared<MemoryStore>();
  Account account(server.url(), store);
  std::atomic<bool> cancel{false};
  // Kept outside the callback so that the connection stays open through the whole wait.
  std::unique_ptr<SilentConnection> silent;
  std::thread canceller;
  Clock::time_point set_at;
  auto e = sign_in_error(
      account,
      [&](const std::string& url) {
        silent = std::make_unique<SilentConnection>(link_port(url));
        // Cancels from another thread 0.3 s later, so the callback has normally returned and the
        // flag is raised during the wait itself.
        canceller = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          set_at = Clock::now();
          cancel = true;
        });
      },
      600, &cancel);
  // Taken before the join, so the canceller's own ending is not counted. The join also makes
  // set_at ready to be read here.
  auto ended = Clock::now();
  canceller.join();
  EXPECT_TRUE(silent->connected());
  EXPECT_EQ(e.server_code(), "cancelled");
  EXPECT_EQ(std::string(e.what()), "Sign-in cancelled.");
  EXPECT_LT(ended - set_at, std::chrono::seconds(5));  // about 1 s; generous on a busy machine
}

TEST(SignIn, TricklingConnectionsCannotKeepTheCallbackFromBeingServed) {
  CompanionServer server;
  auto store = std::make_shared<MemoryStore>();
  Account account(server.url(), store);
  Tricklers tricklers;
  BrowserResult page;
  Clock::duration browsing{};
  auto started = Clock::now();
  auto name = account.sign_in(
      [&](const std::string& url) {
        // The six unfinished requests are in place before the browser asks for anything. If they
        // took up the listener's attention in turn, browse below would have to wait for them.
        trickle(tricklers, link_port(url));
        auto before = Clock::now();
        page = browse(url);
        browsing = Clock::now() - before;
      },
      30);
  auto ended = Clock::now();
  EXPECT_EQ(name, "Aerin");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(said(page), PAGE_SIGNED_IN);
  EXPECT_LT(browsing, std::chrono::seconds(3)) << "the callback waited behind the tricklers";
  EXPECT_LT(ended - started, std::chrono::seconds(5));
  for (const auto& t : tricklers) {
    ASSERT_TRUE(t->closed_at()) << "a connection outlived the sign-in";
    // Checks that the end of the sign-in closes connections still in the middle of a request. The
    // difference is negative for one that was cut before sign_in returned.
    EXPECT_LT(*t->closed_at() - ended, std::chrono::seconds(1));
  }
}

// The same check for the two endings without a callback. With cancel the timeout of 600 s is out
// of reach, and in the other case the flag stays false, so each ending has one possible cause.
TEST(SignIn, CancelAndTheDeadlineCloseEverySocketAtOnce) {
  struct Case {
    const char* what;
    bool cancel;
    double timeout;
  };
  for (const Case& c : {Case{"cancel", true, 600}, Case{"deadline", false, 1.5}}) {
    SCOPED_TRACE(c.what);
    CompanionServer server;
    Account account(server.url(), std::make_shared<MemoryStore>());
    std::atomic<bool> cancel{false};
    Tricklers tricklers;
    int port = 0;
    auto started = Clock::now();
    auto e = sign_in_error(
        account,
        [&](const std::string& url) {
          port = link_port(url);
          trickle(tricklers, port);
          // Raised before the callback returns, so sign_in finds the flag set as soon as it begins
          // to wait.
          if (c.cancel) cancel = true;
        },
        c.timeout, &cancel);
    auto ended = Clock::now();
    EXPECT_EQ(e.server_code(), c.cancel ? "cancelled" : "timeout");
    EXPECT_LT(ended - started, std::chrono::seconds(3));
    // Checked right after sign_in returned: the listening socket must be gone too, not just the
    // connections it had taken.
    EXPECT_FALSE(port_open(port));
    for (const auto& t : tricklers) {
      ASSERT_TRUE(t->closed_at()) << "a connection outlived the sign-in";
      EXPECT_LT(*t->closed_at() - ended, std::chrono::seconds(1));
    }
  }
}

TEST(SignIn, AConnectionThatNeverFinishesItsRequestIsCutWhileTheWaitGoesOn) {
  CompanionServer server;
  Account account(server.url(), std::make_shared<MemoryStore>());
  Tricklers tricklers;
  Clock::time_point opened;
  auto e = sign_in_error(
      account,
      [&](const std::string& url) {
        // Taken before the connection is made, so the time held includes trickle's half second of
        // waiting.
        opened = Clock::now();
        trickle(tricklers, link_port(url), 1);
      },
      7);
  auto ended = Clock::now();
  EXPECT_EQ(e.server_code(), "timeout");
  ASSERT_TRUE(tricklers[0]->closed_at());
  auto held = *tricklers[0]->closed_at() - opened;
  // The listener cuts an unfinished request by itself after roughly 5 s, although bytes keep
  // coming. The bounds leave room for the trickler's steps and a busy machine.
  EXPECT_GE(held, std::chrono::milliseconds(4500));
  EXPECT_LT(held, std::chrono::milliseconds(6500));
  // The cut came at least half a second before the 7 s timeout ended the sign-in, so it was not
  // simply part of closing everything.
  EXPECT_LT(*tricklers[0]->closed_at(), ended - std::chrono::milliseconds(500));
}

TEST(SignIn, ACallbackAcceptedBeforeCancelWins) {
  CompanionServer server;
  auto store = std::make_shared<MemoryStore>();
  Account account(server.url(), store);
  std::atomic<bool> cancel{false};
  auto name = account.sign_in(
      [&](const std::string& url) {
        browse(url);
        // browse has returned, so the callback was already accepted when the flag is raised.
        // Without a callback, a flag raised at this same point ends the sign-in as "cancelled".
        cancel = true;
      },
      600, &cancel);
  EXPECT_EQ(name, "Aerin");
  EXPECT_TRUE(store->load());
}

TEST(SignIn, TimesOutAtTheDeadlineDespiteASilentConnection) {
  CompanionServer server;
  Account account(server.url(), std::make_shared<MemoryStore>());
  std::unique_ptr<SilentConnection> silent;
  int port = 0;
  auto started = Clock::now();
  auto e = sign_in_error(
      account,
      [&](const std::string& url) {
        port = link_port(url);
        silent = std::make_unique<SilentConnection>(port);
      },
      1.5);
  auto took = Clock::now() - started;
  EXPECT_EQ(e.server_code(), "timeout");
  EXPECT_EQ(std::string(e.what()), "Sign-in timed out. Try again.");
  // 0.1 s less than the timeout of 1.5 s, for rounding. It shows that the silent connection did
  // not end the wait early either.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(port_open(port));
}

TEST(SignIn, AFailingBrowserStillClosesTheListener) {
  CompanionServer server;
  Account account(server.url(), std::make_shared<MemoryStore>());
  int port = 0;
  auto e = sign_in_error(account, [&](const std::string& url) {
    port = link_port(url);
    // Shows that the listener is up before the browser is started, which gives the closed port at
    // the end its meaning.
    ASSERT_TRUE(port_open(port));
    // Not an Error: sign_in has to catch it and put its text behind its own words.
    throw std::runtime_error("no browser here");
  });
  EXPECT_EQ(e.server_code(), "browser");
  EXPECT_EQ(std::string(e.what()), "could not open the web browser: no browser here");
  EXPECT_FALSE(port_open(port));
}

// The lines of a file, once it exists (up to 10 s).
std::vector<std::string> lines_when_written(const fs::path& file) {
  // 500 rounds of 20 ms. If the file does not come, the stream below fails to open and the result
  // is an empty list, which the caller's checks report.
  for (int i = 0; i < 500 && !fs::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The shell creates the file before the command that fills it has run, so its existence does not
  // yet mean it has content.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // written whole by then
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Browser, TheOpenerGetsTheAddressAloneAndNoDescriptorOfTheApp) {
  testing::TempDir dir;
  fs::path out = dir / "opened";
  // A stand-in for the desktop's opener: it writes its arguments, then becomes `ls`, which
  // lists the descriptors it was given (its own directory handle besides).
  testing::write_text(dir / "bin" / "xdg-open",
                      "#!/bin/sh\n"
                      "printf '%s\\n' \"$@\" > \"$TRAILVEX_OPENER_OUT.args\"\n"
                      "exec ls -l /proc/self/fd > \"$TRAILVEX_OPENER_OUT.fds\"\n");
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  testing::EnvOverride path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  testing::EnvOverride where("TRAILVEX_OPENER_OUT", out.string());
  PlatformOverride linux_desktop(false, false);

  // Descriptors a library might leave open without close-on-exec, and a listening socket.
  int file = ::open("/dev/null", O_RDONLY);
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(socket, 0);
  // Spaces, quotes, "$(...)" and backquotes would be split or run if the address passed through a
  // shell on its way to the opener.
  const std::string url = "https://example.invalid/start?port=1&state=a b$(touch x)'\"&x=`id`";
  open_in_browser(url);
  auto args = lines_when_written(fs::path(out.string() + ".args"));
  auto fds = lines_when_written(fs::path(out.string() + ".fds"));
  ::close(file);
  ::close(socket);
  // The script prints one line for each argument, so an address split at its space, or an extra
  // option, would give more than one line.
  EXPECT_EQ(args, std::vector<std::string>{url});
  // "lr-x------ 1 user group 64 Jan 1 00:00 3 -> /proc/4242/fd": number and target.
  std::map<int, std::string> given;
  for (const std::string& line : fds) {
    auto arrow = line.find(" -> ");
    // Skips lines that name no descriptor, such as the total that ls prints first.
    if (arrow == std::string::npos) continue;
    // In "00:00 3 -> /proc/4242/fd" the last space before the arrow stands just in front of the
    // number, so the cut gives "3".
    auto space = line.rfind(' ', arrow - 1);
    given[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  ASSERT_TRUE(given.count(0) && given.count(1) && given.count(2)) << fds.size() << " lines";
  // The opener's standard input must be empty and not the app's own.
  EXPECT_EQ(given[0], "/dev/null");
  for (const auto& [fd, target] : given) {
    if (fd <= 2) continue;
    // Above the three standard ones, only ls's handle on its own /proc directory is accepted. The
    // open file and the socket made above would show here with other targets if they had been
    // inherited.
    EXPECT_EQ(target.rfind("/proc/", 0), 0u) << "the opener was given " << fd << " -> " << target;
  }
}

TEST(SignIn, AnInsecureServerSendsNothingAndOpensNothing) {
  for (const std::string address : {"http://example.com", "http://127.0.0.2:8080", "ftp://x"}) {
    SCOPED_TRACE(address);
    Account account(address, std::make_shared<MemoryStore>());
    bool opened = false;
    auto e = sign_in_error(account, [&](const std::string&) { opened = true; });
    EXPECT_EQ(e.server_code(), "insecure");
    EXPECT_EQ(std::string(e.what()), "the sign-in server must use https");
    // The refusal comes before the browser is started, so there is no link to follow.
    EXPECT_FALSE(opened);
    try {
      // call makes the check itself and does not rely on sign_in having done so: a stored token
      // must not travel over an insecure connection either.
      account.call("GET", "/me", std::string("t"));
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.server_code(), "insecure");
    }
  }
}

TEST(SignIn, MeAnswering404LeavesTheBareSession) {
  CompanionServer server;
  server.reply("GET", "/me", {404, ""});
  // The token from the address is traded at once; this server's answer names nobody.
  server.reply("POST", "/auth/refresh", {200, R"({"token": "t2", "expires_at": 4000000000})"});
  auto store = std::make_shared<MemoryStore>();
  Account account(server.url(), store);
  auto name = account.sign_in([](const std::string& url) { browse(url); });
  EXPECT_EQ(name, std::nullopt);
  auto session = store->load();
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, (ordered_json{{"token", "t2"},
                                    {"expires_at", 4000000000LL},
                                    {"name", nullptr},
                                    {"prerelease", false}}));
}

TEST(SignIn, AFailingMeReachesTheCallerWithTheSessionStored) {
  std::string url;
  auto store = std::make_shared<MemoryStore>();
  {
    CompanionServer server;
    // /me cannot be reached: the server closes before the app asks it.
    server.on("GET", "/auth/discord/start",
              [](const httplib::Request& req, httplib::Response& res) {
                res.status = 302;
                res.set_header("Location", "http://127.0.0.1:" + req.get_param_value("port") +
                                               "/callback?state=" + req.get_param_value("state") +
                                               "&token=abc&expires_at=4000000000");
              });
    url = server.url();
    Account account(url, store);
    server.reply("GET", "/me", {500, "", "application/json", 0});
    server.reply("POST", "/auth/refresh", {200, R"({"token": "abc", "expires_at": 4000000000})"});
    EXPECT_EQ(account.sign_in([](const std::string& u) { browse(u); }), std::nullopt);
  }
  Account account(url, store);
  try {
    account._remember_name(*store->load());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::refused);
    EXPECT_EQ(std::string(e.what()).rfind("could not reach the Trailvex server: ", 0), 0u);
  }
  EXPECT_EQ((*store->load())["token"], "abc");
  EXPECT_EQ((*store->load())["expires_at"], 4000000000LL);
}

// The token that came back in the callback's address stays in the browser's history: the app
// trades it at once, so that one is dead at the server before the sign-in returns.
TEST(SignIn, TheTokenThatTravelledInTheAddressIsTradedAtOnce) {
  CompanionServer server;
  auto store = std::make_shared<MemoryStore>();
  Account account(server.url(), store);
  std::string callback;
  account.sign_in([&](const std::string& link) {
    auto [status, location] = open_link(link);
    ASSERT_EQ(status, 302);
    auto [to_callback, where] = open_link(location);  // the server's answer, not followed
    ASSERT_EQ(to_callback, 302);
    callback = where;
    EXPECT_EQ(said(browse(callback)), PAGE_SIGNED_IN);
  });
  const auto params = parse_query(callback.substr(callback.find('?') + 1));
  ASSERT_TRUE(params.count("token")) << callback;
  const std::string travelled = params.at("token");
  auto session = store->load();
  ASSERT_TRUE(session);
  EXPECT_NE((*session)["token"], travelled);
  EXPECT_FALSE(server.valid(travelled)) << "the token in the browser's history still works";
  EXPECT_TRUE(server.valid((*session)["token"].get<std::string>()));
  EXPECT_EQ(server.tokens().size(), 1u);
  auto refreshes = server.requests_to("/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].header("Authorization"), "Bearer " + travelled);
}

// A browser that is slow to start may open the link late; a link nobody opened for minutes
// is dead, and saying so ends the sign-in at once.
TEST(SignIn, AStartLinkOpenedTooLateEndsTheSignIn) {
  CompanionServer server;
  auto store = std::make_shared<MemoryStore>();
  Account account(server.url(), store);
  const double before = sign_in_start_within();
  sign_in_start_within() = 0.2;
  BrowserResult page;
  try {
    account.sign_in(
        [&](const std::string& link) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          page = browse(link);
        },
        30);
    ADD_FAILURE() << "a late link signed in";
  } catch (const Error& e) {
    EXPECT_EQ(e.server_code(), "timeout");
  }
  sign_in_start_within() = before;
  EXPECT_EQ(said(page), "This sign-in link is too old. Start signing in again from Trailvex.");
  EXPECT_TRUE(server.requests_to("/auth/discord/start").empty());
  EXPECT_FALSE(store->load());
}

// Another user of the computer who learns the link, the state or the port gets nothing from
// the listener, over IPv4 or an IPv6 socket, and the player's sign-in goes on.
TEST(SignIn, AnotherUsersProgramGetsNothingFromTheListener) {
  if (!testing::can_be_other_user()) GTEST_SKIP() << "needs root to run a program as another user";
  CompanionServer server;
  auto store = std::make_shared<MemoryStore>();
  Account account(server.url(), store);
  std::vector<testing::OtherUserAnswer> answers;
  auto name = account.sign_in([&](const std::string& link) {
    const int port = link_port(link);
    const std::string path = link.substr(link.find("/start/"));
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (auto route : {testing::Route::IPV4, testing::Route::IPV6_MAPPED})
      answers.push_back(testing::exchange_as_other_user(route, port, request));
    auto [status, location] = open_link(link);
    EXPECT_EQ(status, 302);
    browse(location);
  });
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    ASSERT_TRUE(a.ran);
    EXPECT_TRUE(a.connected);
    EXPECT_EQ(a.answer, "");
  }
  EXPECT_EQ(name, "Aerin");
  EXPECT_TRUE(store->load());
}

}  // namespace
}  // namespace trailvex
