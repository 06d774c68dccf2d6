// The token's lifecycle against the fake companion server: when a token is renewed, what a
// refused or failed refresh does to the stored session, sign-out, the name check and calls.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth.h"
#include "auth_testing.h"
#include "kit/companion_server.h"
#include "kit/http_server.h"

namespace trailvex {
namespace {

using testing::CompanionServer;

// A fixed time in seconds. Expiries are written as offsets from it, so no result depends on when
// the test runs.
constexpr double NOW = 1'800'000'000;

// Joins an Account to a fake server, an in-memory store and a settable clock. Members are
// initialised in the order they are declared, so server and store must stay above account, which
// uses both. The clock lambda reads now at each call.
struct Fixture {
  CompanionServer server;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  double now = NOW;
  Account account{server.url(), store, [this] { return now; }};

  // Tokens the server issues outlive the fixed clock's "now" by far.
  Fixture() { server.set_token_lifetime(20 * 365 * 86400LL); }

  // Stores a session whose token the server knows and which has `left` seconds to live.
  void session(double left, const std::string& token = "old", ordered_json name = "Old Name") {
    // The server has to know the token as well as the store, so that a renewal with it can
    // succeed.
    server.add_token(token);
    store->save({{"token", token},
                 {"expires_at", static_cast<std::int64_t>(NOW + left)},
                 {"name", name},
                 {"prerelease", false}});
  }
  std::size_t refreshes() const { return server.requests_to("/auth/refresh").size(); }
};

// Runs the action and hands back the Error it throws for closer checks. If nothing is thrown, the
// test is marked failed and an empty Error lets the caller's remaining checks run. Exceptions of
// other types pass through.
Error error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no Error";
  return Error("");
}

// Renewal starts strictly below the limit. Six hours are 21600 seconds: an expiry of NOW + 21600
// uses the stored token without a request, while NOW + 21599 renews once and returns the new
// token.
TEST(Token, ExactlySixHoursLeftIsUsedOneSecondLessIsRenewedFirst) {
  Fixture f;
  f.session(REFRESH_WITHIN);
  EXPECT_EQ(f.account.token(), "old");
  EXPECT_EQ(f.refreshes(), 0u);

  Fixture g;
  g.session(REFRESH_WITHIN - 1);
  auto token = g.account.token();
  EXPECT_EQ(g.refreshes(), 1u);
  EXPECT_EQ(token, g.server.last_issued());
  EXPECT_NE(token, "old");
  auto stored = *g.store->load();
  EXPECT_EQ(stored["token"], *token);
  // A renewal also brings the player's name, which replaces the stored "Old Name".
  EXPECT_EQ(stored["name"], "Aerin");
  EXPECT_EQ(stored["prerelease"], false);
  // The old token in the header is all that identifies the session; the body stays empty.
  EXPECT_EQ(g.server.requests_to("/auth/refresh")[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(g.server.requests_to("/auth/refresh")[0].body, "");
}

TEST(Token, NoSessionGivesNothingAndAskNothing) {
  Fixture f;
  EXPECT_EQ(f.account.token(), std::nullopt);
  EXPECT_EQ(f.account.session(), std::nullopt);
  EXPECT_EQ(f.account.name(), std::nullopt);
  // Without a session even token() must not contact the server.
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(Token, DiscordUnavailableKeepsTheOldTokenWhileItLasts) {
  Fixture f;
  // 100 seconds is well inside the renewal window, so token() does ask, gets the 503 and falls
  // back on the token it has.
  f.session(100);
  f.server.reply("POST", "/auth/refresh", {503, R"({"error": "discord_unavailable"})"});
  EXPECT_EQ(f.account.token(), "old");
  EXPECT_EQ((*f.store->load())["token"], "old");

  // Expired exactly now: kept stored, but not usable.
  Fixture g;
  // With no seconds left the expiry equals the clock, and that already counts as expired. The
  // session stays stored, so a later renewal can still use it.
  g.session(0);
  g.server.reply("POST", "/auth/refresh", {503, R"({"error": "discord_unavailable"})"});
  EXPECT_EQ(g.account.token(), std::nullopt);
  EXPECT_TRUE(g.account.session());
}

TEST(Token, AnUnreachableServerKeepsTheOldToken) {
  auto store = std::make_shared<MemoryStore>();
  std::string url;
  {
    // The server lives just for this block; afterwards its address is one where nothing listens.
    CompanionServer gone;
    url = gone.url();
  }
  store->save({{"token", "old"}, {"expires_at", static_cast<std::int64_t>(NOW + 60)}});
  Account account(url, store, [] { return NOW; });
  // token() hides the failed renewal because the old token has 60 seconds left, whereas refresh()
  // called directly reports it.
  EXPECT_EQ(account.token(), "old");
  auto e = error_of([&] { account.refresh(); });
  EXPECT_EQ(e.kind(), Error::Kind::refused);
  EXPECT_TRUE(e.server_code().empty()) << "a local failure carries no server's code";
  EXPECT_EQ(std::string(e.what()),
            "could not reach the Trailvex server: the server did not accept the connection");
  // The transfer library's own words and the address go to the log only.
  EXPECT_NE(e.detail().find(url), std::string::npos) << e.detail();
  EXPECT_EQ(std::string(e.what()).find("127.0.0.1"), std::string::npos);
}

// Each way the companion server can be out of reach has its kind and the player's sentence;
// the transfer library's words and the address stay in the detail, which goes to the log.
TEST(Token, EachWayTheServerIsOutOfReachHasItsKindAndSentence) {
  testing::HttpServer plain;  // speaks plain HTTP only
  plain.put("/me", std::string(5000, 'x'));
  testing::Reply broken;
  // The answer is 5000 bytes long but is cut after 10, so the client sees a connection that ends
  // mid-body.
  broken.break_after = 10;
  plain.on("/me", broken);
  std::string gone;
  {
    testing::HttpServer closed;
    gone = closed.url();
  }
  const std::string lead = "could not reach the Trailvex server: ";
  // Each row reaches a different stage of failing: connecting, looking up the name, the TLS
  // handshake and reading the answer. Names under .invalid are reserved and do not resolve, and
  // the TLS row speaks https to the port of the plain HTTP server.
  struct Case {
    const char* name;
    std::string server;
    Error::Kind kind;
    std::string sentence;
  } cases[] = {
      {"nothing listens", gone, Error::Kind::refused,
       lead + "the server did not accept the connection"},
      {"no such name", "https://trailvex-test.invalid", Error::Kind::name_not_found,
       lead + "the server's name could not be found"},
      {"no TLS at the other end", "https://127.0.0.1:" + std::to_string(plain.port()),
       Error::Kind::tls, lead + "the secure connection could not be checked"},
      {"the answer breaks off", plain.url(), Error::Kind::connection_lost,
       lead + "the connection broke off"},
  };
  for (const Case& c : cases) {
    Account account(c.server, std::make_shared<MemoryStore>(), [] { return NOW; });
    // call() throws when no complete answer arrives. The store is empty, since the token is passed
    // in directly.
    Error e = error_of([&] { account.call("GET", "/me", std::string("tok")); });
    EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.detail();
    EXPECT_EQ(std::string(e.what()), c.sentence) << c.name;
    EXPECT_NE(e.detail().find(c.server), std::string::npos) << c.name << ": " << e.detail();
    EXPECT_EQ(std::string(e.what()).find("127.0.0.1"), std::string::npos) << c.name;
  }
}

// A server that trickles its answers holds no call past 30 seconds; a renewal that runs out of
// time counts as the server being away, so the old token goes on being used.
TEST(Token, ATricklingServerEndsEveryCallAtThirtySeconds) {
  Fixture f;
  f.session(60);
  // The JSON is valid and trailing spaces are allowed, so the full body would be a usable answer.
  // Keeping "old" therefore shows that the time limit ended the renewal, not a bad body.
  const std::string slow_body =
      "{\"token\": \"new\", \"expires_at\": 4000000000}" + std::string(1000, ' ');
  f.server.reply("POST", "/auth/refresh", {200, slow_body, "application/json", 0, 2});
  f.server.reply(
      "GET", "/me",
      {200, "{\"display_name\": \"Slow\"}" + std::string(1000, ' '), "application/json", 0, 2});
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> token;
  // The renewal runs beside the /me call, so both limits pass in the same half minute. token is
  // read after the join, when the thread can no longer write it.
  std::thread renewing([&] { token = f.account.token(); });
  auto e = error_of([&] { f.account.call("GET", "/me", std::string("old")); });
  renewing.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(e.kind(), Error::Kind::too_slow);
  EXPECT_EQ(std::string(e.what()),
            "The Trailvex server is too slow to answer. The app tries again later.");
  EXPECT_EQ(token, "old");
  EXPECT_EQ((*f.store->load())["token"], "old");
  // With a limit of 30 seconds the accepted span is from 29.5 to just under 38. One call waiting
  // for the other to finish would take about 60 and fail.
  EXPECT_GE(took, CALL_WITHIN - 0.5);
  EXPECT_LT(took, CALL_WITHIN + 8);
}

// The code is the answer's "error" if that is text, otherwise "http_" and the status: 503 with the
// number 5 gives "http_503". For not_member the app's own sentence wins over the server's message;
// invalid_token shows the server's. In these rows 401 and 403 end the session, while 400, 429 and
// the 5xx answers keep it.
TEST(Token, RefusedRefreshes) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string code, message;
    bool signed_out;
  } cases[] = {
      {"401 with code and message", 401,
       R"({"error": "invalid_token", "message": "The token is not valid."})", "invalid_token",
       "The token is not valid.", true},
      {"403 refused code", 403, R"({"error": "not_member", "message": "ignored"})", "not_member",
       "That Discord account is not in the Velkarn Discord.", true},
      {"401 empty", 401, "", "http_401", "Sign-in failed (http_401).", true},
      {"500 empty", 500, "", "http_500", "Sign-in failed (http_500).", false},
      {"502 message only", 502, R"({"message": "Upstream is down."})", "http_502",
       "Upstream is down.", false},
      {"400 html", 400, "<html>", "http_400", "Sign-in failed (http_400).", false},
      {"429 unknown code", 429, R"({"error": "slow_down"})", "slow_down",
       "Sign-in failed (slow_down).", false},
      {"503 code not text", 503, R"({"error": 5, "message": ""})", "http_503",
       "Sign-in failed (http_503).", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.session(10);
    f.server.reply("POST", "/auth/refresh", {c.status, c.body});
    auto e = error_of([&] { f.account.refresh(); });
    EXPECT_EQ(e.server_code(), c.code);
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(f.store->load().has_value(), !c.signed_out);
    // token() passes every refusal but discord_unavailable on.
    if (!c.signed_out) {
      auto again = error_of([&] { f.account.token(); });
      EXPECT_EQ(again.server_code(), c.code);
    } else {
      EXPECT_EQ(f.account.token(), std::nullopt);
    }
  }
}

// Status 200 alone does not make a renewal succeed. The token must be non-empty text without
// spaces or line breaks, because it goes into the Authorization header, where "\r\n" would start
// another header line. The expiry must be a number that fits: true is refused, and 1e300 is far
// beyond 64 bits.
TEST(Token, ARefreshAnswerWithoutAUsableTokenIsAnErrorAndKeepsTheSession) {
  const char* bodies[] = {
      R"({"expires_at": 1900000000})",
      R"({"token": "", "expires_at": 1900000000})",
      R"({"token": 5, "expires_at": 1900000000})",
      R"({"token": "new"})",
      R"({"token": "new", "expires_at": "soon"})",
      R"({"token": "new", "expires_at": true})",
      R"({"token": "new", "expires_at": 1e300})",
      R"({"token": "new\r\nX-Other: 1", "expires_at": 1900000000})",
      R"({"token": "new token", "expires_at": 1900000000})",
      "",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Fixture f;
    f.session(10);
    f.server.reply("POST", "/auth/refresh", {200, body});
    auto e = error_of([&] { f.account.refresh(); });
    EXPECT_EQ(e.server_code(), "bad_answer");
    EXPECT_EQ(std::string(e.what()), "The Trailvex server sent an unusable sign-in. Try again.");
    // The answer has to be checked before anything is saved, or the working token would be
    // overwritten.
    EXPECT_EQ((*f.store->load())["token"], "old");
  }
}

// Loose values are converted: 1900000000.9 loses its fraction and the text "1900000001" is read as
// a number. An empty display_name falls back to username, and with neither the stored name stays.
// For prerelease, 1 and "yes" count as true, 0 and an empty list as false.
TEST(Token, RefreshAnswerFieldsAreReadLeniently) {
  struct Case {
    std::string body;
    std::int64_t expires;
    ordered_json name;
    bool prerelease;
  } cases[] = {
      {R"({"token": "n", "expires_at": 1900000000.9, "display_name": "D", "prerelease": 1})",
       1900000000, "D", true},
      {R"({"token": "n", "expires_at": "1900000001", "display_name": "", "username": "u",
           "prerelease": "yes"})",
       1900000001, "u", true},
      {R"({"token": "n", "expires_at": 1900000002, "prerelease": 0})", 1900000002, "Old Name",
       false},
      {R"({"token": "n", "expires_at": 1900000003, "prerelease": []})", 1900000003, "Old Name",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture f;
    f.session(10);
    f.server.reply("POST", "/auth/refresh", {200, c.body});
    Session fresh = f.account.refresh();
    const ordered_json stored{
        {"token", "n"}, {"expires_at", c.expires}, {"name", c.name}, {"prerelease", c.prerelease}};
    EXPECT_EQ(*f.store->load(), stored);
    // The returned Session must agree with what was stored, field by field.
    EXPECT_EQ(fresh, (Session{"n", c.expires, c.name.get<std::string>(), c.prerelease}));
  }
  Fixture f;
  // With no name stored and none in the answer, the name stays null in the store and empty in the
  // Session.
  f.session(10, "old", nullptr);
  f.server.reply("POST", "/auth/refresh", {200, R"({"token": "n", "expires_at": 1900000000})"});
  EXPECT_FALSE(f.account.refresh().name.has_value());
  EXPECT_TRUE((*f.store->load())["name"].is_null());
}

// With no token to send, refresh() must fail before any request goes out.
TEST(Token, RefreshWithoutASessionAsksForASignIn) {
  Fixture f;
  auto e = error_of([&] { f.account.refresh(); });
  EXPECT_EQ(e.server_code(), "signin_required");
  EXPECT_EQ(std::string(e.what()), "Sign in with Discord again.");
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(Token, OverlappingRefreshesRunOneAfterTheOther) {
  Fixture f;
  f.session(10);
  // The delay keeps the first renewal under way while the second thread calls refresh(), so the
  // two really overlap.
  f.server.set_refresh_delay_ms(400);
  std::vector<std::string> got(2);
  std::thread a([&] { got[0] = f.account.refresh().token; });
  std::thread b([&] { got[1] = f.account.refresh().token; });
  a.join();
  b.join();
  auto asked = f.server.requests_to("/auth/refresh");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer old");
  // The second used the token the first brought, not the one the server had just spent.
  auto first_new = asked[1].header("Authorization")->substr(7);
  EXPECT_NE(first_new, "old");
  // Either thread may have gone first, so the first new token can be in either slot.
  EXPECT_TRUE(got[0] == first_new || got[1] == first_new);
  EXPECT_EQ((*f.store->load())["token"], f.server.last_issued());
  EXPECT_TRUE(f.server.valid(f.server.last_issued()));
}

// Unlike refresh(), which renews at every call, token() must look at the expiry again after
// waiting for another renewal. The first of the three calls renews; the others find a long-lived
// token and return it, so one request serves all.
TEST(Token, ConcurrentTokenCallsRenewOnce) {
  Fixture f;
  f.session(10);
  f.server.set_refresh_delay_ms(300);
  std::vector<std::optional<std::string>> got(3);
  std::vector<std::thread> threads;
  // i is captured by value, so each thread keeps its own index and writes its own element.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { got[i] = f.account.token(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.refreshes(), 1u);
  for (const auto& t : got) EXPECT_EQ(t, f.server.last_issued());
}

// The answer takes 500 ms and the sign-out comes after about 150 ms, while the renewal is waiting.
// When the answer arrives, refresh() must notice that its session is gone, store nothing and
// report signin_required.
TEST(Token, ALateRefreshDoesNotBringBackASignedOutSession) {
  Fixture f;
  f.session(10);
  // The server renews the token, but only after the player has signed out here.
  f.server.reply("POST", "/auth/refresh",
                 {200, R"({"token": "late", "expires_at": 1900000000})", "application/json", 500});
  std::optional<Error> failure;
  std::thread refresher([&] {
    try {
      f.account.refresh();
    } catch (const Error& e) {
      failure = e;
    }
  });
  // Gives the request time to leave first; a sign-out before it would test the case without a
  // session instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  f.account.sign_out();
  refresher.join();
  EXPECT_FALSE(f.store->load());
  // Read after the join, so the thread has finished writing it. The ASSERT guards the access to
  // the optional below.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->server_code(), "signin_required");
}

TEST(SignOut, ForgetsHereFirstThenTellsTheServer) {
  Fixture f;
  f.session(100000);
  f.account.sign_out();
  EXPECT_FALSE(f.store->load());
  auto told = f.server.requests_to("/auth/signout");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].method, "POST");
  EXPECT_EQ(told[0].header("Authorization"), "Bearer old");
  // An empty POST may state a length of 0 or leave the header out; both pass.
  EXPECT_EQ(told[0].header("Content-Length").value_or("0"), "0");
  // The server has dropped the token too, so a copy of it is of no further use.
  EXPECT_FALSE(f.server.valid("old"));

  // Nothing stored: nothing sent.
  f.server.clear_requests();
  f.account.sign_out();
  EXPECT_TRUE(f.server.requests().empty());
}

// Signing out must clear the store even if the server cannot be told. The first account's server
// is gone; the second has a plain http address on a remote host. Neither may make sign_out()
// throw.
TEST(SignOut, WorksWithoutANetwork) {
  auto store = std::make_shared<MemoryStore>();
  store->save({{"token", "t"}, {"expires_at", 1}});
  std::string url;
  {
    CompanionServer gone;
    url = gone.url();
  }
  Account account(url, store);
  EXPECT_NO_THROW(account.sign_out());
  EXPECT_FALSE(store->load());
  Account insecure("http://example.com", store);
  store->save({{"token", "t"}, {"expires_at", 1}});
  EXPECT_NO_THROW(insecure.sign_out());
  EXPECT_FALSE(store->load());
}

TEST(Recheck, TakesTheServersNameAndTestBuildAccess) {
  Fixture f;
  f.session(100000);
  // The display name is empty, so the user name is taken, by the same fallback as in a renewal.
  f.server.set_player({"", "just-user", true});
  f.account.recheck();
  EXPECT_EQ(f.account.name(), "just-user");
  EXPECT_EQ((*f.store->load())["prerelease"], true);

  // With both names empty the stored name becomes null. This differs from a renewal, where an
  // answer without a name keeps the old one.
  f.server.set_player({"", "", false});
  f.account.recheck();
  EXPECT_EQ(f.account.name(), std::nullopt);
  EXPECT_TRUE((*f.store->load())["name"].is_null());
  EXPECT_EQ((*f.store->load())["prerelease"], false);
}

TEST(Recheck, NeverFailsAndChangesNothingOnARefusal) {
  Fixture f;
  f.session(100000);
  // A 401 on /me leaves the session alone, while the same status on a renewal ends it.
  f.server.reply("GET", "/me", {401, R"({"error": "invalid_token"})"});
  EXPECT_NO_THROW(f.account.recheck());
  EXPECT_EQ(f.account.name(), "Old Name");

  Fixture none;
  EXPECT_NO_THROW(none.account.recheck());
  EXPECT_TRUE(none.server.requests().empty());

  auto store = std::make_shared<MemoryStore>();
  store->save({{"token", "t"}, {"expires_at", 1}, {"name", "Kept"}});
  std::string url;
  {
    CompanionServer gone;
    url = gone.url();
  }
  // No clock is passed here. The expiry of 1 is long past, yet recheck() must still leave the
  // session and its name as they were.
  Account account(url, store);
  EXPECT_NO_THROW(account.recheck());
  EXPECT_EQ(account.name(), "Kept");
}

// call() returns whatever status arrives, 404 and 500 included, and leaves judging it to the
// caller. A body that is not a JSON object, such as a list, a bare string, HTML or nothing,
// becomes an empty object, so callers can look up fields without checking the type first.
TEST(Call, SendsTheAppsHeadersAndReadsAnyAnswerAsAnObject) {
  struct Case {
    int status;
    std::string body;
    ordered_json expected;
  } cases[] = {
      {200, R"({"a": 1})", {{"a", 1}}},
      {200, "[1, 2]", ordered_json::object()},
      {404, "<html>gone</html>", ordered_json::object()},
      {500, "", ordered_json::object()},
      {418, R"({"error": "teapot"})", {{"error", "teapot"}}},
      {200, "\"text\"", ordered_json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture f;
    f.server.reply("POST", "/thing", {c.status, c.body});
    auto answer = f.account.call("POST", "/thing", std::string("tk"));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.expected);
    auto asked = f.server.requests_to("/thing");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer tk");
    EXPECT_EQ(asked[0].header("User-Agent"), "TolvaneCoachCompanion");
    EXPECT_EQ(asked[0].header("Content-Length").value_or("0"), "0");
    EXPECT_EQ(asked[0].body, "");
  }
}

// A known code has its own sentence and an unknown one is quoted in a general sentence. A given
// message wins over both, but an empty one counts as not given.
TEST(AuthErrors, MessagesComeFromTheCodeUnlessGiven) {
  EXPECT_EQ(std::string(auth_error("expired").what()),
            "Discord's sign-in link expired. Try again.");
  EXPECT_EQ(std::string(auth_error("other").what()), "Sign-in failed (other).");
  EXPECT_EQ(std::string(auth_error("other", "").what()), "Sign-in failed (other).");
  EXPECT_EQ(std::string(auth_error("expired", "Own words.").what()), "Own words.");
  EXPECT_EQ(auth_error("expired").server_code(), "expired");
  // Binding the result to a const reference keeps the temporary alive to the end of the test, and
  // reading it as an Error must still give the full message.
  const Error& base = auth_error("x");
  EXPECT_EQ(std::string(base.what()), "Sign-in failed (x).");
}

}  // namespace
}  // namespace trailvex
