// Catalog refresh against a fake companion server on loopback: the answer replaces the data
// and the cache only when it is good; every failure leaves both as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalog.h"
#include "kit/companion_server.h"
#include "kit/temp_dir.h"

namespace trailvex {
namespace {

using testing::CompanionServer;
using testing::TempDir;

const std::string ANSWER =
    R"({"channel": "stable", "account": {"member": true}, "packages": [{"id": "tolvane-coach", "status": "installable", "about": "Guide \u00e9"}, {"id": "extra", "name": "Extra", "status": "locked", "unlock": {"kind": "guild", "text": "Members only."}}]})";

TEST(CatalogRefresh, AGoodAnswerIsUsedAndCachedOnOneLine) {
  CompanionServer server;
  server.add_token("tok");
  server.set_catalog_body(ANSWER);
  TempDir dir;
  const auto cache = dir / "deeper" / "folder" / "catalog.json";  // made with its parents
  Catalog catalog(cache);
  // The slash added to the address must not double in the path: the request is looked up below
  // under /catalog.
  EXPECT_EQ(catalog.refresh(server.url() + "/", std::string("tok")), std::nullopt);

  auto answer = ordered_json::parse(ANSWER);
  EXPECT_EQ(*catalog.data(), answer);
  EXPECT_EQ(catalog.member(), true);
  EXPECT_EQ(catalog.locked_reason("extra"), "Members only.");
  EXPECT_EQ(testing::read_text(cache), json_line(answer));
  EXPECT_EQ(testing::read_text(cache).find('\n'), std::string::npos);
  EXPECT_NE(testing::read_text(cache).find("Guide \\u00e9"), std::string::npos);

  auto asked = server.requests_to("/catalog");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(asked[0].header("User-Agent"), "TolvaneCoachCompanion");

  // A new catalog starts from the cached answer.
  EXPECT_EQ(*Catalog(cache).data(), answer);
}

TEST(CatalogRefresh, WithoutATokenNoAuthorizationIsSent) {
  CompanionServer server;
  server.set_catalog_body(ANSWER);
  Catalog catalog(std::nullopt);
  EXPECT_EQ(catalog.refresh(server.url()), std::nullopt);
  auto asked = server.requests_to("/catalog");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), std::nullopt);
}

TEST(CatalogRefresh, FailuresKeepTheLastAnswerInMemoryAndOnDisk) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string message;  // empty: only checked to be non-empty
  } cases[] = {
      {"401 sign-in needed", 401, R"({"error": "token_expired"})", "The sign-in has expired."},
      {"401 html", 401, "<html>no</html>", "Sign in with Discord to get this build."},
      {"404", 404, "", "the list of addons is missing on the server"},
      {"500", 500, "", ""},
      {"packages not a list", 200, R"({"packages": {"id": "x"}})", "no package list"},
      {"not json", 200, "<html>", "no package list"},
      {"array", 200, "[]", "no package list"},
      {"empty", 200, "", "no package list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionServer server;
    server.add_token("tok");
    server.set_catalog_body(ANSWER);
    TempDir dir;
    const auto cache = dir / "catalog.json";
    Catalog catalog(cache);
    // A good refresh comes first, so that memory and disk hold ANSWER, not the built-in answer,
    // when the failure arrives; the lines below also need the cache file to exist.
    ASSERT_EQ(catalog.refresh(server.url(), std::string("tok")), std::nullopt);
    const auto before_bytes = testing::read_text(cache);
    // Equal bytes alone would not show a cache rewritten with the same content; the write time
    // can.
    const auto before_time = std::filesystem::last_write_time(cache);
    const auto before_rows = catalog.entries();

    // This reply takes the place of the catalog body set above, so the second refresh of the same
    // catalog meets the failure.
    server.reply("GET", "/catalog", {c.status, c.body});
    auto message = catalog.refresh(server.url(), std::string("tok"));
    ASSERT_TRUE(message.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(message->what(), c.message);
    } else {
      EXPECT_FALSE(std::string(message->what()).empty());
    }
    EXPECT_EQ(catalog.entries(), before_rows);
    // The built-in answer gives nullopt here, so true shows that the failure did not bring the
    // built-in answer back.
    EXPECT_EQ(catalog.member(), true);
    EXPECT_EQ(testing::read_text(cache), before_bytes);
    EXPECT_EQ(std::filesystem::last_write_time(cache), before_time);
  }
}

// A failed refresh says its kind, which the caller decides by: a sign-in the server refused
// (the caller renews it and asks again), an answer that cannot be read, or the server's own
// trouble.
TEST(CatalogRefresh, AFailureSaysItsKind) {
  // The two 401 replies differ only in their body: a JSON token_expired gives sign_in_expired, a
  // page that is not JSON gives sign_in_needed. A 200 whose body cannot be parsed counts as
  // connection_lost, not as server_error.
  struct Case {
    const char* what;
    int status;
    std::string body;
    Error::Kind kind;
  } cases[] = {
      {"401 expired", 401, R"({"error": "token_expired"})", Error::Kind::sign_in_expired},
      {"401 html", 401, "<html>no</html>", Error::Kind::sign_in_needed},
      {"not json", 200, "<html>", Error::Kind::connection_lost},
      {"500", 500, "", Error::Kind::server_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionServer server;
    server.reply("GET", "/catalog", {c.status, c.body});
    Catalog catalog(std::nullopt);
    const std::optional<Error> failed = catalog.refresh(server.url(), std::string("tok"));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind(), c.kind) << failed->what();
  }
}

TEST(CatalogRefresh, AnUnreachableServerLeavesEverythingAsItWas) {
  TempDir dir;
  const auto cache = dir / "catalog.json";
  // The last answer is put on disk by hand, since no server answers in this test.
  testing::write_text(cache, json_line(ordered_json::parse(ANSWER)));
  const auto before = testing::read_text(cache);
  std::string url;
  {
    // Started only to get a loopback address. Loopback passes the https rule checked at the end of
    // the test, so the first refresh fails at the connection and not at that rule.
    CompanionServer gone;
    url = gone.url();
  }  // nothing listens there any more
  Catalog catalog(cache);
  auto message = catalog.refresh(url, std::string("tok"));
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(std::string(message->what()).empty());
  EXPECT_EQ(*catalog.data(), ordered_json::parse(ANSWER));
  EXPECT_EQ(testing::read_text(cache), before);
  // Not https and not loopback: refused before anything is sent.
  EXPECT_EQ(catalog.refresh("http://example.com", std::nullopt).value().what(),
            std::string("the build source must use https"));
}

TEST(CatalogRefresh, WithoutACacheNoFileIsEverWritten) {
  CompanionServer server;
  server.set_catalog_body(ANSWER);
  TempDir dir;
  // Set before the catalog is made, so that a file written to a default place under the home
  // folder would land in this empty folder and fail the check below.
  testing::EnvOverride home("HOME", dir.path().string());
  Catalog catalog(std::nullopt);
  EXPECT_EQ(catalog.refresh(server.url()), std::nullopt);
  EXPECT_EQ(*catalog.data(), ordered_json::parse(ANSWER));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CatalogRefresh, ACacheThatCannotBeWrittenIsIgnored) {
  CompanionServer server;
  server.set_catalog_body(ANSWER);
  TempDir dir;
  const auto cache = dir / "catalog.json";
  // catalog.json becomes a folder with something in it, so it can neither be opened for writing
  // nor be replaced by renaming a file over it.
  std::filesystem::create_directories(cache / "in-the-way");  // a folder where the file goes
  Catalog catalog(cache);
  // The failed write is not reported: nullopt still means success, and the new answer is used from
  // memory.
  EXPECT_EQ(catalog.refresh(server.url()), std::nullopt);
  EXPECT_EQ(*catalog.data(), ordered_json::parse(ANSWER));
  EXPECT_TRUE(std::filesystem::is_directory(cache));
}

TEST(CatalogRefresh, ReadersSeeOneWholeAnswerWhileRefreshesRun) {
  CompanionServer server;
  server.set_catalog_body(ANSWER);
  Catalog catalog(std::nullopt);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto rows = catalog.entries();
      // A failed ASSERT returns from the lambda only, so it ends the reader's loop while the
      // refreshes go on and join still returns.
      ASSERT_TRUE(rows.size() == 2u);  // built-in and ANSWER both give two rows
      (void)catalog.installable("tolvane-coach");
      (void)catalog.member();
    }
  });
  // EXPECT and not ASSERT: returning from the test here would destroy a thread that is still
  // joinable, which ends the whole process.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(catalog.refresh(server.url()), std::nullopt);
  // Set before join, which would otherwise wait forever. The reader uses the catalog and the flag
  // by reference, so it must have ended before they go out of scope.
  done = true;
  reader.join();
}

}  // namespace
}  // namespace trailvex
