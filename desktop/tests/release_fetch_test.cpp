// fetch, local and http_send against a real loopback server and real folders.
#include <gtest/gtest.h>

#include <httplib.h>

#include <memory>

#include "kit/checks.h"
#include "kit/http_server.h"
#include "http.h"
#include "kit/temp_dir.h"
#include "release.h"
#include "release_testing.h"

namespace trailvex {
namespace {

using testing::HttpServer;
using testing::Reply;
using testing::TempDir;

// Each byte depends only on its index, so a shorter pattern is a prefix of a longer one;
// HttpSendExchangesWithHeadersBodyAndLimit relies on that. Byte 0 is 0 and byte 1 is 7919 & 0xff =
// 239. The i / 251 term shifts the sequence so that it doesn't repeat every 256 bytes, and a body
// joined at a wrong offset compares unequal. The whole sequence does repeat after 251 * 256 =
// 64,256 bytes, so a break offset that is a multiple of this could hide a misplaced piece.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return bytes;
}

// The message of the Error a call throws.
const auto message_of = testing::message_of<Error>;

// The detail (for the log) of the Error that `call` throws.
std::string detail_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.detail();
  }
  // A call that returns normally gives this marker, which makes a failed comparison readable. Only
  // Error is caught; another exception type passes through to the test.
  return "(no error)";
}

// Records each progress report in order. The callback holds a pointer to this object, so the
// object has to stay in place and outlive the fetch that uses it.
struct Calls {
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  Progress callback() {
    return [this](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); };
  }
};

// The folder is declared before the server because the server is built from its path: members are
// initialised in declaration order and destroyed in reverse, so the server is gone before the
// folder. Each test gets its own pair, so requests and replies don't leak between tests.
class FetchTest : public ::testing::Test {
 protected:
  TempDir dir;
  HttpServer server{dir.path()};
  // A published file can be fetched in two ways: through server.url(), or with dir.path() as a
  // folder source. Tests of rules that hold for both sources use the one file for both.
  void publish(const std::string& name, const std::string& bytes) {
    testing::write_text(dir / name, bytes);
  }
};

TEST(LocalTest, OnlyPlainHttpOnTheLoopbackHost) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080/builds", true},
      {"http://localhost/", true},
      {"http://LOCALHOST:99/x", true},
      {"http://user:pw@localhost:1/x", true},
      {"https://127.0.0.1/", false},
      {"http://127.0.0.2/", false},
      {"http://localhost.example.com/", false},
      {"http://example.com/?host=localhost", false},
      {"http://127.0.0.1@evil.example/", false},
      {"HTTP://127.0.0.1/", false},
      {"127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::local(c.url), c.local) << c.url;
}

TEST_F(FetchTest, UrlWithOrWithoutFinalSlashAsksForTheSamePath) {
  publish("builds/pkg/manifest.json", "{}");
  // The recorded path is checked as well as the body, since a server may answer a path with
  // doubled slashes with the same file. All three spellings have to be reduced to one before the
  // request is sent.
  for (const char* tail : {"/builds", "/builds/", "/builds///"})
    EXPECT_EQ(release::fetch(server.url() + tail, "pkg/manifest.json"), "{}") << tail;
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) EXPECT_EQ(request.path, "/builds/pkg/manifest.json");
}

TEST_F(FetchTest, PlainHttpElsewhereIsRefusedBeforeAnythingIsSent) {
  publish("pkg/manifest.json", "{}");
  // "127.0.0.1." reaches this very server, so a request sent would be seen.
  const std::string other = "http://127.0.0.1.:" + std::to_string(server.port());
  EXPECT_EQ(message_of([&] { release::fetch(other, "pkg/manifest.json"); }),
            "the build source must use https");
  EXPECT_EQ(message_of([&] { release::fetch("http://example.com/builds", "pkg/manifest.json"); }),
            "the build source must use https");
  EXPECT_TRUE(server.requests().empty());
  // The same server and file work under the name localhost, which shows that the refusals above
  // came from the host's spelling and not from a dead server or an unpublished file.
  EXPECT_EQ(release::fetch(server.localhost_url(), "pkg/manifest.json"), "{}");
}

// Only a lower-case scheme makes a source a server. Anything else is taken as a folder, so this
// one fails as a missing file with a local path in its detail, and the running server sees no
// request.
TEST_F(FetchTest, SchemeInCapitalsIsAFolderPath) {
  const std::string source = "HTTP://127.0.0.1:" + std::to_string(server.port());
  const std::string message = message_of([&] { release::fetch(source, "pkg/manifest.json"); });
  EXPECT_EQ(message, "the build's list of files is missing in the build folder");
  // The expected path is joined by the filesystem library, as its separator depends on the
  // platform.
  EXPECT_EQ(detail_of([&] { release::fetch(source, "pkg/manifest.json"); }),
            (fs::path(source) / "pkg/manifest.json").string());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetchTest, SendsUserAgentAndTheTokenOnlyWhenGiven) {
  publish("pkg/manifest.sig", "sig");
  release::fetch(server.url(), "pkg/manifest.sig", 10'000, std::string("tok-123"));
  release::fetch(server.url(), "pkg/manifest.sig", 10'000);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("User-Agent"), "TolvaneCoachCompanion");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[1].header("User-Agent"), "TolvaneCoachCompanion");
  EXPECT_FALSE(seen[1].has("Authorization"));
  // Range belongs to a resume only; a first attempt asks for the whole file.
  EXPECT_FALSE(seen[0].has("Range"));
}

// The code comes from the "error" string of a JSON object. If the body has no such field, isn't
// JSON, or is JSON of another shape such as an array, the code falls back to invalid_token. Only
// token_expired has a message of its own; an unfamiliar code such as not_in_guild is still passed
// on unchanged, beside the general sign-in message.
TEST_F(FetchTest, UnauthorizedGivesSignInNeededWithTheServersCode) {
  struct Case {
    std::string body, type, code, message;
  } cases[] = {
      {R"({"error": "token_expired"})", "application/json", "token_expired",
       "The sign-in has expired."},
      {R"({"error": "not_in_guild", "message": "x"})", "application/json", "not_in_guild",
       "Sign in with Discord to get this build."},
      {R"({"message": "no"})", "application/json", "invalid_token",
       "Sign in with Discord to get this build."},
      {"<html><body>401 Unauthorized</body></html>", "text/html", "invalid_token",
       "Sign in with Discord to get this build."},
      {R"(["token_expired"])", "application/json", "invalid_token",
       "Sign in with Discord to get this build."},
  };
  for (const auto& c : cases) {
    Reply reply;
    reply.status = 401;
    reply.body = c.body;
    reply.content_type = c.type;
    // The reply serves one request and is then used up, so the next row's reply isn't queued
    // behind a leftover.
    reply.times = 1;
    server.on("/pkg/manifest.json", reply);
    try {
      release::fetch(server.url(), "pkg/manifest.json", 1'000'000, std::string("t"));
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const Error& error) {
      EXPECT_EQ(error.server_code(), c.code) << c.body;
      EXPECT_STREQ(error.what(), c.message.c_str()) << c.body;
    }
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));  // never retried
}

TEST_F(FetchTest, MissingFileSaysIsMissingForServerAndFolder) {
  EXPECT_EQ(message_of([&] { release::fetch(server.url(), "tolvane-coach/manifest.json"); }),
            "the build's list of files is missing on the server");
  // The detail names what was looked for: the relative name and full address for a server, but
  // just the joined path for a folder. Each message_of and detail_of runs its own fetch.
  EXPECT_EQ(detail_of([&] { release::fetch(server.url(), "tolvane-coach/manifest.json"); }),
            "tolvane-coach/manifest.json (" + server.url() + "/tolvane-coach/manifest.json)");
  const auto path = dir.path() / "tolvane-coach" / "manifest.json";
  EXPECT_EQ(message_of([&] { release::fetch(dir.path().string(), "tolvane-coach/manifest.json"); }),
            "the build's list of files is missing in the build folder");
  EXPECT_EQ(detail_of([&] { release::fetch(dir.path().string(), "tolvane-coach/manifest.json"); }),
            path.string());
  // A folder where a file should be is not a file either.
  std::filesystem::create_directories(path);
  EXPECT_EQ(message_of([&] { release::fetch(dir.path().string(), "tolvane-coach/manifest.json"); }),
            "the build's list of files is missing in the build folder");
  EXPECT_EQ(detail_of([&] { release::fetch(dir.path().string(), "tolvane-coach/manifest.json"); }),
            path.string());
}

// The first answer breaks after 100,000 of 300,000 bytes. The fetch keeps those, asks for the rest
// from offset 100,000 and appends it, so the two parts must join without a gap or an overlap.
TEST_F(FetchTest, BrokenTransferIsResumedWithRange) {
  const std::string bytes = pattern(300'000);
  publish("pkg/a.zip", bytes);
  Reply reply;
  reply.break_after = 100'000;
  reply.times = 1;
  server.on("/pkg/a.zip", reply);
  Calls calls;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies, 300,000 bytes each, on
  // a mismatch.
  EXPECT_TRUE(release::fetch(server.url(), "pkg/a.zip", MAX_ZIP, std::nullopt, calls.callback()) ==
              bytes);
  const auto seen = server.requests("/pkg/a.zip");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has("Range"));
  EXPECT_EQ(seen[1].header("Range"), "bytes=100000-");
  ASSERT_FALSE(calls.seen.empty());
  for (const auto& [done, total] : calls.seen) {
    // The total stays the size of the whole file during the resume too, although the resumed
    // answer carries only the remaining 200,000 bytes.
    EXPECT_EQ(total, 300'000);
    EXPECT_LE(done, total);
  }
  EXPECT_EQ(calls.seen.back().first, 300'000);
  EXPECT_EQ(calls.seen.front().first, 0);
}

TEST_F(FetchTest, WholeAnswerToAResumeRestartsTheBody) {
  const std::string bytes = pattern(200'000);
  publish("pkg/a.zip", bytes);
  Reply broken;
  broken.break_after = 50'000;
  broken.times = 1;
  Reply whole;
  whole.ignore_range = true;
  whole.times = 1;
  // Replies queued for one path are used in order: the first request gets the broken one, the
  // resume gets the whole one.
  server.on("/pkg/a.zip", broken);
  server.on("/pkg/a.zip", whole);
  Calls calls;
  // The resume asks for bytes from 50,000 on but is sent the file from its start. The 50,000 bytes
  // already held must be dropped; appending would give 250,000 bytes instead of 200,000.
  EXPECT_TRUE(release::fetch(server.url(), "pkg/a.zip", MAX_ZIP, std::nullopt, calls.callback()) ==
              bytes);
  const auto seen = server.requests("/pkg/a.zip");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=50000-");
  EXPECT_EQ(calls.seen.back().first, 200'000);
  EXPECT_EQ(calls.seen.back().second, 200'000);
}

TEST_F(FetchTest, WithoutContentLengthTotalIsZeroAlsoWhenResumed) {
  const std::string bytes = pattern(150'000);
  publish("pkg/a.zip", bytes);
  Reply broken;
  broken.no_length = true;
  broken.break_after = 70'000;
  broken.times = 1;
  Reply chunked;
  chunked.no_length = true;
  chunked.times = 1;
  server.on("/pkg/a.zip", broken);
  server.on("/pkg/a.zip", chunked);
  Calls calls;
  const std::string got =
      release::fetch(server.url(), "pkg/a.zip", MAX_ZIP, std::nullopt, calls.callback());
  // The second answer is a whole 200 (no range honoured), so the body restarts from zero.
  EXPECT_TRUE(got == bytes);
  const auto seen = server.requests("/pkg/a.zip");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].has("Range"));
  ASSERT_FALSE(calls.seen.empty());
  // A total of 0 tells the callback that the size is unknown. It has to stay 0 after the resume as
  // well, and not turn into a figure worked out from the bytes already held.
  for (const auto& call : calls.seen) EXPECT_EQ(call.second, 0);
}

TEST_F(FetchTest, FiveBrokenAttemptsGiveUp) {
  publish("pkg/a.zip", pattern(100'000));
  Reply broken;
  broken.break_after = 10;
  broken.ignore_range = true;
  // With no limit on its uses, this reply answers every attempt. It also ignores Range, so each
  // attempt starts over and breaks after the same 10 bytes.
  server.on("/pkg/a.zip", broken);
  const std::string message = message_of([&] { release::fetch(server.url(), "pkg/a.zip"); });
  EXPECT_EQ(message,
            "could not download the build's archive after 5 tries: the connection broke off");
  // Counted before the next fetch, which makes further attempts on the same path.
  EXPECT_EQ(server.requests("/pkg/a.zip").size(), 5u);
  // The transfer's own words, for the log.
  EXPECT_EQ(detail_of([&] { release::fetch(server.url(), "pkg/a.zip"); }).rfind("pkg/a.zip: ", 0),
            0u);
}

TEST(FetchRefusedTest, RefusedConnectionIsRetriedThenReported) {
  std::string source;
  {
    // The server lives only for this block. Its address is kept after it has gone, so nothing
    // listens on that port and connecting fails. A failed connection counts as a try just as a
    // broken transfer does.
    HttpServer gone;
    source = gone.url();
  }
  const std::string message = message_of([&] { release::fetch(source, "pkg/manifest.json"); });
  EXPECT_EQ(message.rfind("could not download the build's list of files after 5 tries: ", 0), 0u)
      << message;
}

// An error status is a complete answer and ends the fetch, even for 503; only connection trouble
// is retried. The 5xx rows say that the server had a problem and the 403 row that it refused,
// while the exact status goes into the detail for the log.
TEST_F(FetchTest, ErrorStatusFailsAtOnceWithoutRetry) {
  struct Case {
    int status;
    std::string message;
    std::string detail;
  } cases[] = {
      {500, "could not download the build's archive: the server had a problem",
       "pkg/a.zip: HTTP 500 Internal Server Error"},
      {503, "could not download the build's archive: the server had a problem",
       "pkg/a.zip: HTTP 503 Service Unavailable"},
      {403, "could not download the build's archive: the server refused it",
       "pkg/a.zip: HTTP 403 Forbidden"},
  };
  for (const auto& c : cases) {
    // Clears the earlier rows' requests, so that the count of 1 below is this row's alone.
    server.clear_requests();
    Reply reply;
    reply.status = c.status;
    reply.body = "nope";
    reply.times = 1;
    server.on("/pkg/a.zip", reply);
    try {
      release::fetch(server.url(), "pkg/a.zip");
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.detail(), c.detail + " (" + server.url() + "/pkg/a.zip)");
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(FetchTest, ErrorStatusOnAResumeEndsAtOnce) {
  publish("pkg/a.zip", pattern(1000));
  Reply broken;
  broken.break_after = 500;
  broken.times = 1;
  Reply unsatisfiable;
  unsatisfiable.status = 416;
  unsatisfiable.times = 1;
  server.on("/pkg/a.zip", broken);
  server.on("/pkg/a.zip", unsatisfiable);
  // The rule that a status isn't retried also holds midway: 500 of 1000 bytes are already held,
  // yet the 416 ends the fetch after two requests, and the partial body isn't returned.
  EXPECT_EQ(message_of([&] { release::fetch(server.url(), "pkg/a.zip"); }),
            "could not download the build's archive: the server refused it");
  EXPECT_EQ(server.requests("/pkg/a.zip").size(), 2u);
}

// The limit is inclusive: 1,000,000 bytes pass a limit of 1,000,000 and 1,000,001 fail. The
// message gives a limit of 1,000,000 as 1 MB, so its megabytes are decimal, and one of 10,000 in
// bytes. Server and folder must agree on all of this.
TEST_F(FetchTest, BodyOfExactlyTheLimitPassesOneMoreByteFails) {
  publish("pkg/exact", pattern(1'000'000));
  publish("pkg/over", pattern(1'000'001));
  publish("pkg/sig", pattern(10'001));
  for (const std::string& source : {server.url(), dir.path().string()}) {
    EXPECT_EQ(release::fetch(source, "pkg/exact", 1'000'000).size(), 1'000'000u);
    EXPECT_EQ(message_of([&] { release::fetch(source, "pkg/over", 1'000'000); }),
              "a file of the build is larger than 1 MB");
    EXPECT_EQ(detail_of([&] { release::fetch(source, "pkg/over", 1'000'000); }), "pkg/over");
    // The marker for no error is expected here: the same file passes under a higher limit, so the
    // failure above was due to the limit alone.
    EXPECT_EQ(message_of([&] { release::fetch(source, "pkg/over", MAX_ZIP - 1); }), "(no error)");
    EXPECT_EQ(message_of([&] { release::fetch(source, "pkg/sig", 10'000); }),
              "a file of the build is larger than 10000 bytes");
  }
}

TEST_F(FetchTest, EndlessBodyIsCutOffAfterOneReadPastTheLimit) {
  Reply endless;
  endless.endless = true;
  server.on("/pkg/a.zip", endless);
  Calls calls;
  EXPECT_EQ(message_of([&] {
              release::fetch(server.url(), "pkg/a.zip", 2'000'000, std::nullopt, calls.callback());
            }),
            "the build's archive is larger than 2 MB");
  ASSERT_FALSE(calls.seen.empty());
  // The read that crosses the limit ends the fetch without being reported, so progress never shows
  // more than the 2,000,000 allowed.
  EXPECT_LE(calls.seen.back().first, 2'000'000);
  // Going over the limit is final. If it were treated as a broken transfer, the endless body would
  // be fetched again.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(FetchTest, FolderSourceReadsTheFileWithoutProgress) {
  publish("pkg/a.zip", pattern(5000));
  Calls calls;
  // A token and a callback may be given with a folder source; reading still works and the callback
  // is never called.
  EXPECT_TRUE(release::fetch(dir.path().string(), "pkg/a.zip", MAX_ZIP, std::string("tok"),
                             calls.callback()) == pattern(5000));
  EXPECT_TRUE(calls.seen.empty());
}

TEST_F(FetchTest, RedirectsStayOnHttpsOrLoopbackAndKeepTheTokenHome) {
  // Both servers serve the same folder and so give the same body. Which of them answered can be
  // told only from their recorded requests.
  HttpServer other(dir.path());
  publish("pkg/manifest.json", "{}");
  Reply same;
  same.status = 302;
  same.location = "/pkg/manifest.json";
  server.on("/old/manifest.json", same);
  Reply away;
  away.status = 301;
  away.location = other.localhost_url() + "/pkg/manifest.json";
  server.on("/moved/manifest.json", away);
  Reply plain;
  plain.status = 302;
  plain.location = "http://example.com/pkg/manifest.json";
  server.on("/plain/manifest.json", plain);

  // A redirect to a path on the same server keeps the token, since it stays with the host it was
  // meant for.
  EXPECT_EQ(release::fetch(server.url(), "old/manifest.json", 1'000'000, std::string("tok")), "{}");
  const auto home = server.requests("/pkg/manifest.json");
  ASSERT_EQ(home.size(), 1u);
  EXPECT_EQ(home[0].header("Authorization"), "Bearer tok");

  // The other server has a different port and is addressed by the other loopback name. The
  // redirect is followed, but the Authorization header must be dropped on the way while the
  // User-Agent stays.
  EXPECT_EQ(release::fetch(server.url(), "moved/manifest.json", 1'000'000, std::string("tok")),
            "{}");
  const auto elsewhere = other.requests("/pkg/manifest.json");
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_FALSE(elsewhere[0].has("Authorization"));
  EXPECT_EQ(elsewhere[0].header("User-Agent"), "TolvaneCoachCompanion");

  // The target is neither https nor loopback, so the redirect isn't followed. The single request
  // below shows that this refusal isn't retried either.
  EXPECT_EQ(message_of([&] { release::fetch(server.url(), "plain/manifest.json"); }),
            "could not download the build's list of files: the server redirected to an address "
            "that does not use https");
  EXPECT_EQ(server.requests("/plain/manifest.json").size(), 1u);
}

TEST_F(FetchTest, HttpSendExchangesWithHeadersBodyAndLimit) {
  server.handle("POST", "/auth/refresh",
                [](const httplib::Request& request, httplib::Response& response) {
                  response.status = 200;
                  // The body is echoed in a header, so the checks on the response also prove that
                  // the request's body arrived.
                  response.set_header("X-Echo", request.body);
                  response.set_content(R"({"token": "new"})", "application/json");
                });
  HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/auth/refresh";
  request.token = "old";
  request.body = "payload";
  request.headers = {{"X-TVX-Install", "abc"}};
  const HttpResponse response = http_send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "OK");
  EXPECT_EQ(response.body, R"({"token": "new"})");
  EXPECT_FALSE(response.truncated);
  EXPECT_EQ(response.header("X-Echo"), "payload");
  // Header names are matched without regard to case: the lookup is in lower case whatever spelling
  // the server used.
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("x-none"), "");
  const auto seen = server.requests("/auth/refresh");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(seen[0].header("X-TVX-Install"), "abc");
  EXPECT_EQ(seen[0].body, "payload");

  // Unlike release::fetch, http_send doesn't throw when the body exceeds the limit. It returns the
  // first 1000 of the 5000 bytes with truncated set, so a caller that needs the whole body has to
  // check that flag.
  server.put("/big", pattern(5000));
  HttpRequest small;
  small.url = server.url() + "/big";
  small.limit = 1000;
  const HttpResponse cut = http_send(small);
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.truncated);
  EXPECT_TRUE(cut.body == pattern(5000).substr(0, 1000));

  HttpRequest missing;
  missing.url = server.url() + "/nothing";
  // An error status is returned as an ordinary response and not thrown, so callers have to look at
  // status themselves.
  EXPECT_EQ(http_send(missing).status, 404);
  EXPECT_EQ(http_send(missing).reason, "Not Found");
}

// The streamed exchange under the build source's downloads: the head once before the body,
// the body in pieces, a stop that ends the transfer, and the https rule before any request.
TEST_F(FetchTest, HttpStreamHandsOverTheHeadThenTheBodyAndCanBeStopped) {
  server.put("/big", pattern(300'000));
  std::vector<int> heads;
  std::string body;
  bool body_before_head = false;
  HttpStream whole;
  whole.on_head = [&](const HttpHead& head) { heads.push_back(head.status); };
  whole.on_data = [&](std::string_view piece) {
    // Becomes true, and stays true, if a piece arrives while no head has been recorded.
    body_before_head |= heads.empty();
    body.append(piece);
    return true;
  };
  HttpOutcome done = http_stream(server.url() + "/big", whole);
  EXPECT_TRUE(done.done);
  EXPECT_FALSE(done.stopped);
  EXPECT_EQ(done.head.status, 200);
  EXPECT_EQ(done.head.header("Content-Length"), "300000");
  // The vector must hold a single 200: the head is handed over once for the transfer, not once per
  // piece.
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_FALSE(body_before_head);
  EXPECT_TRUE(body == pattern(300'000));

  size_t held = 0;
  HttpStream stopping;
  stopping.on_data = [&](std::string_view piece) {
    held += piece.size();
    // Returning false asks for the transfer to end. The bytes held stay below 300,000 because the
    // body comes in several pieces and none follows the stop. The outcome then has stopped set and
    // done unset.
    return false;
  };
  HttpOutcome stopped = http_stream(server.url() + "/big", stopping);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.done);
  EXPECT_LT(held, 300'000u);

  HttpStream headless;  // no body callback: the body is dropped, the head still comes
  HttpOutcome dropped = http_stream(server.url() + "/big", headless);
  EXPECT_TRUE(dropped.done);
  EXPECT_EQ(dropped.head.status, 200);

  // The https rule is reported in the outcome here, whereas http_send throws for the same address.
  // This refused means that the address was turned down before connecting; Error::Kind::refused
  // means a refused connection.
  HttpOutcome refused = http_stream("http://example.com/big", whole);
  EXPECT_TRUE(refused.refused);
  EXPECT_FALSE(refused.done);
  EXPECT_EQ(refused.failure, "the address must use https: http://example.com/big");
}

// Shorter deadlines for one test, put back after it.
class PaceOverride {
 public:
  // release::pace() returns a reference to one shared setting. The old value is copied into kept_
  // before the body overwrites it, and the destructor puts it back even when an ASSERT or an
  // exception leaves the test early. The override affects every fetch made while it is alive.
  explicit PaceOverride(release::Pace pace) : kept_(release::pace()) { release::pace() = pace; }
  ~PaceOverride() { release::pace() = kept_; }

 private:
  release::Pace kept_;
};

using Clock = std::chrono::steady_clock;

// A server that sends a few bytes a second never holds a fetch past its deadline: a manifest
// or signature MANIFEST_WITHIN (here 2 s), an archive as long as its stated size takes at
// MIN_RATE, never less than MIN_WITHIN (here 2 s), every resumed attempt included. A server
// fast enough for the size it states is not cut.
TEST_F(FetchTest, ATricklingServerIsEndedAtTheDeadline) {
  struct Case {
    const char* what;
    size_t size;
    double within;  // the fetch's own deadline; 0: paced by size
    release::Pace pace;
    Reply reply;
    double ends;  // seconds; 0: completes
  };
  Reply trickle;
  trickle.trickle = 2;
  Reply fast_enough;
  fast_enough.trickle = 40'000;
  Reply broken_then_trickle;  // breaks first, the resume trickles: one deadline for both
  broken_then_trickle.break_after = 1000;
  broken_then_trickle.times = 1;
  // Pace holds the manifest deadline, the least time and the least rate, in that order. 100,000
  // bytes at 1,000,000 a second would allow 0.1 s, so the least time of 2 s applies. 120,000 at
  // 80,000 allow 1.5 s, but a server sending 40,000 a second needs 3 s and is cut. At a rate of
  // 10,000 the allowance is 12 s and the same server finishes.
  const std::vector<Case> cases = {
      {"manifest", 1'000, 2, {2, 60, 16384}, trickle, 2},
      {"archive at the least time", 100'000, 0, {60, 2, 1'000'000}, trickle, 2},
      {"archive paced by its size, too slow", 120'000, 0, {60, 1, 80'000}, fast_enough, 1.5},
      {"archive paced by its size, fast enough", 120'000, 0, {60, 1, 10'000}, fast_enough, 0},
      {"resumed archive", 100'000, 0, {60, 2, 1'000'000}, broken_then_trickle, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = pattern(c.size);
    publish("pkg/a.zip", bytes);
    PaceOverride pace(c.pace);
    HttpServer slow(dir.path());  // a fresh one: its replies are this case's only
    slow.on("/pkg/a.zip", c.reply);
    // Only the resumed case limits its reply's uses. The trickling reply is queued behind it, so
    // the first request breaks after 1000 bytes and the resume trickles.
    if (c.reply.times > 0) slow.on("/pkg/a.zip", trickle);
    const auto started = Clock::now();
    std::string got;
    std::optional<Error> failure;
    try {
      got = release::fetch(slow.url(), "pkg/a.zip", MAX_ZIP, std::nullopt, nullptr, c.within);
    } catch (const Error& e) {
      failure = e;
    }
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    if (c.ends == 0) {
      EXPECT_FALSE(failure) << failure->what();
      EXPECT_TRUE(got == bytes);
    } else {
      // ASSERT leaves the test here if no error came, so the lines below never read an empty
      // optional.
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->kind(), Error::Kind::too_slow);
      // Every row fetches pkg/a.zip, so the wording is the archive's even in the manifest row,
      // which differs only in its explicit deadline.
      EXPECT_EQ(std::string(failure->what()),
                "the build source is too slow to send the build's archive");
      EXPECT_EQ(failure->detail(), "pkg/a.zip");
      // The slack is 0.1 s below for timer precision and 3 s above for a busy machine. The lower
      // bound matters too: it shows that the fetch wasn't given up before its deadline.
      EXPECT_GE(took, c.ends - 0.1);
      EXPECT_LT(took, c.ends + 3);
    }
  }
}

// A loopback address never goes through a proxy named in the environment: the token would
// cross the network in the clear. Another address still may (the proxy is the player's).
TEST_F(FetchTest, ALoopbackAddressNeverGoesThroughAnEnvironmentProxy) {
  publish("pkg/a.zip", "bytes");
  HttpServer proxy;  // would record anything sent through it
  // The overrides last as long as this vector, so they cover every request below.
  std::vector<std::unique_ptr<testing::EnvOverride>> env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.push_back(std::make_unique<testing::EnvOverride>(name, proxy.url()));
  // The exemption lists are overridden too. An inherited entry for loopback addresses would bypass
  // the proxy and let the test pass without proving anything.
  env.push_back(std::make_unique<testing::EnvOverride>("no_proxy", ""));
  env.push_back(std::make_unique<testing::EnvOverride>("NO_PROXY", ""));
  for (const std::string& base : {server.url(), server.localhost_url()}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(release::fetch(base, "pkg/a.zip", MAX_ZIP, std::string("secret-token")), "bytes");
    HttpRequest request;
    request.url = base + "/pkg/a.zip";
    request.token = "secret-token";
    EXPECT_EQ(http_send(request).body, "bytes");
  }
  EXPECT_TRUE(proxy.requests().empty()) << "the proxy saw " << proxy.requests().size();
  // Two base addresses, each used by one fetch and one http_send, make four direct requests. This
  // shows that they reached the server, and not merely that the proxy saw none.
  EXPECT_EQ(server.requests("/pkg/a.zip").size(), 4u);
}

// http_send's overall deadline holds against a server that trickles its answer.
TEST(HttpSendTest, TheOverallDeadlineEndsATricklingAnswer) {
  HttpServer server;
  Reply slow;
  slow.status = 200;
  slow.body = std::string(1000, 'x');
  slow.trickle = 4;
  server.on("/me", slow);
  HttpRequest request;
  request.url = server.url() + "/me";
  // At 4 bytes a second the 1000-byte body would take 250 s. Data keeps arriving, so a timeout on
  // silence alone wouldn't end it; the limit has to cover the whole exchange.
  request.within = 1.5;
  const auto started = Clock::now();
  try {
    http_send(request);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::too_slow) << e.what();
  }
  const auto took = Clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(HttpSendTest, RefusesPlainHttpAndReportsTransportFailures) {
  HttpRequest request;
  request.url = "http://example.com/me";
  // Captures request by reference, so changing its url between calls changes what is sent. An
  // empty result means that http_send didn't throw.
  const auto kind_of = [&] {
    try {
      http_send(request);
    } catch (const Error& e) {
      return std::optional<Error::Kind>(e.kind());
    }
    return std::optional<Error::Kind>();
  };
  // Breaking the https rule gives the general kind, while the dead port below gives refused, so
  // callers can tell a bad address from a server that isn't running.
  EXPECT_EQ(kind_of(), Error::Kind::general);
  std::string gone;
  {
    HttpServer server;
    gone = server.url();
  }
  request.url = gone + "/me";
  EXPECT_EQ(kind_of(), Error::Kind::refused);
}

}  // namespace
}  // namespace trailvex
