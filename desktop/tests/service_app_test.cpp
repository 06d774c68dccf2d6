// The app check and `offered` against real signed builds in a folder source or behind a
// loopback server; the Windows and macOS branches through the platform flags.
#include <gtest/gtest.h>

#include "kit/builds.h"
#include "kit/http_server.h"
#include "kit/temp_dir.h"
#include "selfupdate.h"
#include "service.h"
#include "system_testing.h"

namespace trailvex {
namespace {

using testing::HttpServer;
using testing::Reply;
using testing::TempDir;

// The published time of the running copy in these tests; the dates of the builds below are chosen
// around it.
const std::string STAMPED = "2026-10-18T01:36:42Z";

// The build id comes first, then the published time. A build made by the fixture has another id
// unless a test copies it over, so normally the time decides.
BuildStamp stamp(const std::string& published = STAMPED) { return {"0badc0de", published}; }

struct Fixture {
  TempDir dir;
  fs::path source = dir / "source";
  // Declared before the updater, which is constructed on it, so it is destroyed after the updater.
  std::unique_ptr<SharedSettings> settings;
  std::unique_ptr<Updater> updater;

  Fixture() { fs::create_directories(source); }

  // Each call makes a new Updater that has told nothing yet, so tests of "told once" must keep
  // using one returned reference. That reference is valid only until the next call. Passing
  // nullopt as `app` stands for a copy without a stamp.
  Updater& make(const std::string& source_setting, std::optional<BuildStamp> app = stamp()) {
    Settings s;
    s.source = source_setting;
    s.path = dir / "data" / "companion.json";
    settings = std::make_unique<SharedSettings>(s);
    updater = std::make_unique<Updater>(
        *settings, testing::test_keys(), [] { return false; }, std::move(app), nullptr, nullptr);
    return *updater;
  }
  // Builds and signs a package inside `source`, where a test can read it as a folder or serve it.
  // The salt changes the sample files, so that a test can recognise the new contents.
  publish::Published build(const std::string& package, const std::string& published,
                           const std::string& salt = "") {
    publish::BuildOptions options;
    options.published = published;
    return testing::make_build(source, package, testing::sample_files(package, salt), options);
  }
};

struct Platform {
  const char* name;
  bool windows, mac;
  std::string package;
};
// The tests loop over both rows, since each platform looks for its own package.
const Platform PLATFORMS[] = {{"windows", true, false, release::APP},
                              {"mac", false, true, APP_MAC}};

TEST(AppCheck, ADeveloperCopyOrAnEmptySourceMakesNoRequest) {
  for (const Platform& p : PLATFORMS) {
    SCOPED_TRACE(p.name);
    PlatformOverride platform(p.windows, p.mac);
    Fixture f;
    // Later than the stamp, so this build would be offered if the check asked for it at all.
    f.build(p.package, "2026-12-01T00:00:00Z");
    HttpServer server(f.source);

    auto [none, events] = f.make(server.url(), std::nullopt).check_app();
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(events.empty());

    // An empty source setting, this time with a stamp, so the missing source is the only reason to
    // stay quiet.
    auto [empty, said] = f.make("").check_app();
    EXPECT_FALSE(empty.has_value());
    EXPECT_TRUE(said.empty());
    EXPECT_TRUE(server.requests().empty());

    // The same server does answer a stamped copy with a source, so the two above were real.
    auto [found, quiet] = f.make(server.url()).check_app();
    EXPECT_TRUE(found.has_value());
    EXPECT_FALSE(server.requests().empty());
  }
}

// The build on the server is a newer one, so only the platform flags can be the cause of the
// silence.
TEST(AppCheck, OnASystemThatIsNeitherWindowsNorMacTheAppDoesNotUpdateItself) {
  PlatformOverride platform(false, false);
  Fixture f;
  f.build(release::APP, "2026-12-01T00:00:00Z");
  HttpServer server(f.source);
  auto [manifest, events] = f.make(server.url()).check_app();
  EXPECT_FALSE(manifest.has_value());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST(AppCheck, ASourceWithoutAppBuildsOffersNothingAndTellsNothing) {
  for (const Platform& p : PLATFORMS) {
    SCOPED_TRACE(p.name);
    PlatformOverride platform(p.windows, p.mac);
    Fixture f;
    // The source is a working one with a signed build, only not of the app.
    f.build("tolvane-coach", "2026-12-01T00:00:00Z");  // addons only
    HttpServer server(f.source);
    // The folder has no such file and the server answers 404; both must count as "no app here" and
    // not as a failure to report.
    for (const std::string& source : {f.source.string(), server.url()}) {
      SCOPED_TRACE(source);
      Updater& updater = f.make(source);
      // Asks twice, so that a notice held back until the second check would be seen too.
      for (int turn = 0; turn < 2; ++turn) {
        auto [manifest, events] = updater.check_app();
        EXPECT_FALSE(manifest.has_value());
        EXPECT_TRUE(events.empty());
      }
    }
    EXPECT_FALSE(server.requests("/" + p.package + "/manifest.json").empty())
        << "the server source was asked and answered 404";
  }
}

TEST(AppCheck, OnlyALaterPublishedTimeIsOffered) {
  // The first row has exactly the time of the stamp and is not offered; one second more is enough,
  // one second less is not.
  struct Case {
    const char* published;
    bool offered;
  } cases[] = {{"2026-10-18T01:36:42Z", false},
               {"2026-10-18T01:36:43Z", true},
               {"2027-01-01T00:00:00Z", true},
               {"2026-10-18T01:36:41Z", false},
               {"2025-12-31T23:59:59Z", false}};
  for (const Platform& p : PLATFORMS) {
    PlatformOverride platform(p.windows, p.mac);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + " " + c.published);
      Fixture f;
      auto built = f.build(p.package, c.published);
      auto [manifest, events] = f.make(f.source.string()).check_app();
      EXPECT_TRUE(events.empty());
      if (c.offered)
        EXPECT_EQ(manifest->json, built.manifest);
      else
        EXPECT_FALSE(manifest.has_value());
      // `offered` itself, with an explicit package and stamp.
      std::optional<Manifest> direct = selfupdate::offered(
          f.source.string(), stamp(), testing::test_keys(), std::nullopt, p.package);
      // The direct call must agree with the Updater's answer in every row.
      EXPECT_EQ(!direct.has_value(), !c.offered);
      // Without a stamp there is nothing to compare with, so even the rows that are later get no
      // offer.
      EXPECT_FALSE(
          selfupdate::offered(f.source.string(), std::nullopt, testing::test_keys()).has_value());
    }
  }
}

// The running copy's own build, published later than its stamp says, is not installed over
// itself again.
// A newer app build in a manifest no one refreshed in time is not taken; it is told once.
TEST(AppCheck, AnExpiredManifestOffersNothingAndIsToldOnce) {
  for (const Platform& p : PLATFORMS) {
    SCOPED_TRACE(p.name);
    PlatformOverride platform(p.windows, p.mac);
    Fixture f;
    publish::BuildOptions options;
    // After the stamp's 2026-10-18, so the build would count as newer; it is the expiry a day
    // later that stops it.
    options.published = "2026-11-01T00:00:00Z";
    options.expires = "2026-11-02T00:00:00Z";
    testing::make_build(f.source, p.package, testing::sample_files(p.package), options);
    Updater& updater = f.make(f.source.string());
    auto [none, events] = updater.check_app();
    EXPECT_FALSE(none.has_value());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text,
              "Trailvex update: the build source has not been refreshed since 2026-11-02, "
              "so nothing is installed from it until it is.");
    // The same Updater is asked again, because it is the one that remembers what it has told.
    EXPECT_TRUE(updater.check_app().second.empty()) << "told once";
  }
}

TEST(AppCheck, TheRunningBuildIsNeverOfferedAgain) {
  for (const Platform& p : PLATFORMS) {
    PlatformOverride platform(p.windows, p.mac);
    SCOPED_TRACE(p.name);
    Fixture f;
    auto built = f.build(p.package, "2027-01-01T00:00:00Z");
    // Keeps the earlier published time, so going by time alone the build from 2027 would be
    // offered; the equal build id has to overrule that.
    BuildStamp mine = stamp();
    mine.build = built.manifest["build"].get<std::string>();
    EXPECT_FALSE(f.make(f.source.string(), mine).check_app().first.has_value());
    EXPECT_FALSE(
        selfupdate::offered(f.source.string(), mine, testing::test_keys(), std::nullopt, p.package)
            .has_value());
    // The counterpart: the same build and the same time with a different id in the stamp is
    // offered, so it was the id that decided above.
    EXPECT_EQ(selfupdate::offered(f.source.string(), stamp(), testing::test_keys(), std::nullopt,
                                  p.package)
                  ->json,
              built.manifest);
  }
}

TEST(AppCheck, ASignInAnswerIsToldOncePerRun) {
  PlatformOverride platform(true, false);
  Fixture f;
  HttpServer server(f.source);
  Reply unauthorized;
  unauthorized.status = 401;
  unauthorized.body = "{}";
  // Replaces the answer for this one path; the folder behind the server has no app build anyway.
  server.on("/companion/manifest.json", unauthorized);
  Updater& updater = f.make(server.url());
  auto [manifest, events] = updater.check_app();
  EXPECT_FALSE(manifest.has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Event{EventKind::error, release::APP,
                              "Trailvex update: Sign in with Discord to get this build."}));
  // The later checks still ask the server and get the same answer, but stay quiet. One check above
  // and two here make the 3 requests counted below.
  for (int turn = 0; turn < 2; ++turn) {
    auto [again, quiet] = updater.check_app();
    EXPECT_FALSE(again.has_value());
    EXPECT_TRUE(quiet.empty());
  }
  EXPECT_EQ(server.requests("/companion/manifest.json").size(), 3u) << "checked every turn";
}

TEST(AppCheck, TheWrongPackageIsRefused) {
  PlatformOverride platform(false, true);
  Fixture f;
  auto windows = f.build(release::APP, "2026-12-01T00:00:00Z");
  // Copies the Windows build unchanged into the macOS folder. Manifest and signature still match
  // each other, so only the package named inside the manifest shows that it is in the wrong place.
  fs::create_directories(f.source / APP_MAC);
  for (const auto& entry : fs::directory_iterator(windows.folder))
    fs::copy_file(entry.path(), f.source / APP_MAC / entry.path().filename());
  auto [manifest, events] = f.make(f.source.string()).check_app();
  EXPECT_FALSE(manifest.has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Event{EventKind::error, APP_MAC,
                              "Trailvex update: the source offered companion where "
                              "companion-mac was expected."}));
}

TEST(AppCheck, AManifestThatIsPresentButBrokenIsToldNotHidden) {
  PlatformOverride platform(true, false);
  Fixture f;
  f.build(release::APP, "2026-12-01T00:00:00Z");
  // Spoils the signature and leaves the manifest as it is. Unlike a source with no app build,
  // which is passed over in silence, this has to produce a notice.
  testing::write_text(f.source / release::APP / "manifest.sig", "not a signature");
  auto [manifest, events] = f.make(f.source.string()).check_app();
  EXPECT_FALSE(manifest.has_value());
  ASSERT_EQ(events.size(), 1u);
  // Only the prefix is fixed here; the wording of the reason is left open.
  EXPECT_EQ(events[0].text.rfind("Trailvex update: ", 0), 0u) << events[0].text;
}

// A source out of reach: the notice says why and what happens next, as the update pass does.
TEST(AppCheck, ASourceOutOfReachIsToldWithTheNextStep) {
  PlatformOverride platform(true, false);
  Fixture f;
  // The server lives just long enough to give its address. Once the block ends nothing listens
  // there, so connections are refused.
  std::string closed;
  {
    HttpServer gone;
    closed = gone.url();
  }
  auto [manifest, events] = f.make(closed).check_app();
  EXPECT_FALSE(manifest.has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text,
            "Trailvex update: could not download the build's list of files after 5 tries: the "
            "server did not accept the connection. " +
                std::string(RETRIED));
}

TEST(AppSource, TheSettingsSourceAndNoTokenWithoutAnAccount) {
  Fixture f;
  // The host is in the reserved .invalid domain, which never resolves.
  auto [source, token] = f.make("https://example.invalid/builds").app_source();
  EXPECT_EQ(source, "https://example.invalid/builds");
  EXPECT_FALSE(token.has_value());
}

TEST(Apply, TheWindowsBuildIsDownloadedVerifiedAndSwappedIn) {
  Fixture f;
  auto built = f.build(release::APP, "2026-12-01T00:00:00Z", "new");
  fs::path app = f.dir / "app" / "Trailvex.exe";
  testing::write_text(app, "running build");
  // The swap has to clear this away before the running build can take the name.
  testing::write_text(f.dir / "app" / "Trailvex.old.exe", "leftover");
  HttpServer server(f.source);
  std::int64_t last = 0;
  // Runs the whole path: download from the server, check against the manifest, unpack, and swap by
  // renames. The callback keeps the last byte count, which must be above 0 at the end.
  fs::path done = selfupdate::apply(server.url(), read_manifest(built.manifest), app, std::nullopt,
                                    [&](std::int64_t bytes, std::int64_t) { last = bytes; });
  EXPECT_EQ(done, app);
  // Compares with the first sample file, made again with the same salt "new", so the file in place
  // is the program from the archive and not the archive itself.
  EXPECT_EQ(testing::read_text(app), testing::sample_files(release::APP, "new").begin()->second);
  EXPECT_EQ(testing::read_text(f.dir / "app" / "Trailvex.old.exe"), "running build");
  EXPECT_FALSE(fs::exists(f.dir / "app" / "Trailvex.new.exe"));
  EXPECT_GT(last, 0);
}

TEST(Apply, ATamperedArchiveChangesNothing) {
  Fixture f;
  auto built = f.build(release::APP, "2026-12-01T00:00:00Z", "new");
  std::string zip = built.manifest["zip"]["name"];
  // Puts other bytes under the name the manifest gives. The manifest is untouched, so the archive
  // no longer matches what it says.
  testing::write_text(f.source / release::APP / zip, "not the signed archive");
  fs::path app = f.dir / "app" / "Trailvex.exe";
  testing::write_text(app, "running build");
  EXPECT_THROW(selfupdate::apply(f.source.string(), read_manifest(built.manifest), app), Error);
  EXPECT_EQ(testing::read_text(app), "running build");
  // One entry in the folder means that neither a .new.exe nor a temporary file was left beside the
  // app.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir / "app"), fs::directory_iterator()), 1);
}

TEST(Apply, AnAddonBuildIsNotAnApp) {
  Fixture f;
  // A complete and properly signed build, so the refusal can only come from its being an addon
  // package.
  auto built = f.build("tolvane-coach", "2026-12-01T00:00:00Z");
  fs::path app = f.dir / "app" / "Trailvex.exe";
  testing::write_text(app, "running build");
  EXPECT_THROW(selfupdate::apply(f.source.string(), read_manifest(built.manifest), app), Error);
  EXPECT_EQ(testing::read_text(app), "running build");
}

}  // namespace
}  // namespace trailvex
