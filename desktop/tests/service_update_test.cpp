// The update pass end to end: real signed builds in a folder source or behind a loopback
// server, a temporary game client, and a switchable "game running" answer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "auth.h"
#include "catalog.h"
#include "install.h"
#include "kit/builds.h"
#include "kit/companion_server.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/http_server.h"
#include "kit/temp_dir.h"
#include "kit/update_world.h"
#include "publish.h"
#include "release_testing.h"
#include "service.h"
#include "disk.h"
#include "disk_testing.h"
#include "log.h"

namespace trailvex {
namespace {

using testing::GameClient;
using testing::TempDir;

// The package's id. It names the folder under the source, the key in the updater's maps and the
// first part of the mirror's paths. The addon's own folder in the client is "Trailvex", so paths
// under addons() do not contain this id.
const std::string PKG = "tolvane-coach";

// The base build. Tests copy it and change the copy: a new text for main.lua is a change of
// contents only, which installs while the game runs, while an added file makes the build wait for
// the game to close. Adding or dropping a file here would shift which of the two a test exercises.
Files files_v1() {
  return {{"Trailvex/Trailvex.toc", "## Interface: 11500\nmain.lua\n"},
          {"Trailvex/main.lua", "print('one')\n"}};
}

struct Fixture : testing::UpdateWorld {
  // Options come by value, so filling in the date does not touch the caller's copy. A caller who
  // sets `published` keeps that date, which is how tests make a build older than the installed
  // one.
  publish::Published publish(const Files& files, publish::BuildOptions options = {}) {
    if (options.published.empty()) options.published = next_time();
    return testing::make_build(source, PKG, files, options);
  }
  // The counter is static, so it runs on across fixtures in the same process: the first call gives
  // 10:10:00, the next 10:11:00. Tests that publish twice rely on the second build being dated
  // later, since an older one on the same channel is not installed.
  std::string next_time() {
    static int minute = 10;
    char buf[32];
    std::snprintf(buf, sizeof buf, "2026-11-01T10:%02d:00Z", minute++ % 60);
    return buf;
  }
  // operator[] gives a default PackageStatus when the pass noted nothing for PKG, so a missing
  // entry does not fail here. Tests about absence ask packages() with count() or empty() instead.
  PackageStatus info() { return updater.packages()[PKG]; }
};

TEST(UpdatePass, FirstInstallWhileTheGameRunsIsNotHeldBack) {
  Fixture f;
  auto build = f.publish(files_v1());
  *f.game_on = true;
  std::vector<Event> events = f.updater.check();
  std::string id = build.manifest["build"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::installed);
  EXPECT_EQ(events[0].package, PKG);
  EXPECT_NE(events[0].text.find("Restart the game fully"), std::string::npos) << events[0].text;
  EXPECT_EQ(f.updater.status().text(), "Trailvex " + id + ", installed");
  EXPECT_EQ(f.info().state, PackageState::installed);
  EXPECT_FALSE(f.info().progress.has_value());
  EXPECT_EQ(testing::read_text(f.client.addons() / "Trailvex/main.lua"), "print('one')\n");
  EXPECT_TRUE(f.updater.checked_at().has_value());

  // A second pass finds it current and tells nothing.
  events = f.updater.check();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(f.info().state, PackageState::current);
  EXPECT_EQ(f.info().text, "Up to date.");
  EXPECT_EQ(f.updater.status().text(), "Trailvex " + id + ", up to date");
  EXPECT_EQ(f.updater.next_delay(), CHECK_EVERY);
}

TEST(UpdatePass, NewFileWaitsForTheGameToClose) {
  Fixture f;
  f.publish(files_v1());
  f.updater.check();
  Files v2 = files_v1();
  v2["Trailvex/extra.lua"] = "print('new')\n";
  auto build = f.publish(v2);
  std::string id = build.manifest["build"];
  *f.game_on = true;
  std::vector<Event> events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::waiting);
  EXPECT_EQ(events[0].text, "Trailvex " + id + " is ready. It installs when you close the game.");
  EXPECT_EQ(f.info().state, PackageState::waiting);
  EXPECT_EQ(f.info().text, "Update ready. It installs when you close the game.");
  EXPECT_EQ(f.updater.waiting().at(PKG), id);
  EXPECT_EQ(f.updater.next_delay(), WAITING_EVERY);
  EXPECT_EQ(f.updater.status().text(), "Trailvex " + id + " waits for the game to close");
  EXPECT_FALSE(fs::exists(f.client.addons() / "Trailvex/extra.lua"));
  EXPECT_TRUE(f.updater.check().empty()) << "the waiting notice is told once";

  *f.game_on = false;
  events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text,
            "Trailvex updated to " + id + ". It loads next time you start the game.");
  EXPECT_EQ(f.info().text, "Updated to " + id + ". It loads next time you start the game.");
  EXPECT_TRUE(fs::exists(f.client.addons() / "Trailvex/extra.lua"));
  EXPECT_TRUE(f.updater.waiting().empty());
  EXPECT_EQ(f.updater.next_delay(), CHECK_EVERY);
}

// Wherever a build is named (notices, the card's text, the status line) its version label
// stands for it; a first install says "Installed", a later one "updated".
TEST(UpdatePass, BuildsAreNamedByTheirVersionLabels) {
  Fixture f;
  const auto labelled = [&](const Files& files, const std::string& version) {
    publish::BuildOptions options;
    options.version = version;
    return f.publish(files, options).manifest["build"].get<std::string>();
  };
  labelled(files_v1(), "1.5.0");
  std::vector<Event> events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Installed Trailvex 1.5.0. It loads next time you start the game.");
  EXPECT_EQ(f.info().text, "Installed 1.5.0. It loads next time you start the game.");
  EXPECT_EQ(f.updater.status().text(), "Trailvex 1.5.0, installed");
  f.updater.check();
  EXPECT_EQ(f.updater.status().text(), "Trailvex 1.5.0, up to date");

  Files v2 = files_v1();
  v2["Trailvex/extra.lua"] = "print('new')\n";
  const std::string id2 = labelled(v2, "1.6.0");
  *f.game_on = true;
  events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Trailvex 1.6.0 is ready. It installs when you close the game.");
  EXPECT_EQ(f.updater.status().text(), "Trailvex 1.6.0 waits for the game to close");
  EXPECT_EQ(f.updater.waiting().at(PKG), id2) << "the build is still told apart by its id";
  *f.game_on = false;
  events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Trailvex updated to 1.6.0. It loads next time you start the game.");
  EXPECT_EQ(f.info().text, "Updated to 1.6.0. It loads next time you start the game.");

  // While the game runs, a change of contents only: the installer's advice, in labels.
  Files v3 = v2;
  v3["Trailvex/main.lua"] = "print('three')\n";
  labelled(v3, "1.6.1");
  *f.game_on = true;
  events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Installed Trailvex 1.6.1 (was 1.6.0). In game, type /reload.");
}

// The installed build is read from the client before the source is asked: a source that
// cannot be reached (after a restart, so nothing is remembered) leaves it known, and so does
// a package no longer ticked.
TEST(UpdatePass, TheInstalledBuildComesFromTheClientWhateverTheSource) {
  Fixture f;
  publish::BuildOptions options;
  options.version = "1.5.0";
  const std::string id = f.publish(files_v1(), options).manifest["build"];
  f.updater.check();
  std::string closed;
  {
    testing::HttpServer gone;
    closed = gone.url();
  }
  f.settings.update([&](Settings& s) { s.source = closed; });
  Updater restarted(
      f.settings, testing::test_keys(), [] { return false; }, std::nullopt, nullptr, nullptr);
  EXPECT_TRUE(restarted.installed_builds().empty()) << "nothing read before a pass";
  restarted.check();
  const auto builds = restarted.installed_builds();
  ASSERT_TRUE(builds.count(PKG));
  EXPECT_EQ(builds.at(PKG), (InstalledBuild{id, "1.5.0", {"Trailvex"}}));
  EXPECT_EQ(restarted.packages()[PKG].state, PackageState::error);
  ASSERT_TRUE(restarted.stopped().has_value()) << "every package failed: so did the pass";
  EXPECT_EQ(*restarted.stopped(), restarted.packages()[PKG].text);

  f.settings.update([&](Settings& s) { s.packages.clear(); });
  restarted.check();
  EXPECT_EQ(restarted.installed_builds().at(PKG), (InstalledBuild{id, "1.5.0", {"Trailvex"}}));
  EXPECT_FALSE(restarted.stopped().has_value()) << "nothing to check, nothing failed";
}

// A pass that cannot reach the packages notes its reason on each ticked package, keeping the
// installed build's facts, until a pass gets through.
TEST(UpdatePass, APassThatStopsEarlyNotesWhyOnEveryTickedPackage) {
  // An empty `reason` leaves the exact words open. The case then checks just that the event,
  // stopped() and the package's card carry the same text.
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    std::string reason;
  } cases[] = {
      {"no build source", [](Settings& s) { s.source.clear(); }, "No build source set yet."},
      {"no game client", [](Settings& s) { s.game = std::nullopt; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // HOME points into the fixture's folder, so code that goes by HOME finds the test's files and
    // not those of whoever runs the test. That matters most for the case with no game folder set.
    testing::EnvOverride home("HOME", f.dir.path().string());
    publish::BuildOptions options;
    options.version = "1.5.0";
    f.publish(files_v1(), options);
    f.updater.check();
    ASSERT_EQ(f.info().state, PackageState::installed);
    // Taken before the case spoils the settings and put back whole further down, so each case may
    // change whatever it likes without undoing it itself.
    const Settings good = f.settings.get();
    f.settings.update(c.change);
    std::vector<Event> events = f.updater.check();
    // One event stands for the whole pass. Its text has no package name in front, unlike the error
    // of a single package, which is why it can equal the card's text word for word below.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(f.updater.stopped().has_value());
    EXPECT_EQ(*f.updater.stopped(), events[0].text);
    if (!c.reason.empty()) {
      EXPECT_EQ(events[0].text, c.reason);
    }
    EXPECT_EQ(f.info().state, PackageState::error);
    EXPECT_EQ(f.info().text, events[0].text);
    EXPECT_EQ(f.info().installed_version, "1.5.0") << "the facts stay";
    f.settings.update([&](Settings& s) { s = good; });
    f.updater.check();
    EXPECT_FALSE(f.updater.stopped().has_value());
    // `current` and not `installed`: the first pass already installed this build, so the recovered
    // pass finds nothing to copy.
    EXPECT_EQ(f.info().state, PackageState::current);
  }
}

// A swap that a kill cut short is put right by the next pass even while the game runs and
// the build source cannot be reached, not only by the next install.
TEST(UpdatePass, ASwapCutShortIsRecoveredWhateverElseThePassCanDo) {
  Fixture f;
  f.publish(files_v1());
  f.updater.check();
  fs::path main_lua = f.client.addons() / "Trailvex/main.lua";
  ASSERT_TRUE(fs::exists(main_lua));
  Files v2 = files_v1();
  v2["Trailvex/extra.lua"] = "print('new')\n";
  auto build = f.publish(v2);
  // Counts renames of directories only, since other files may be renamed along the way. The kill
  // comes at the second one: the first has moved the old addon folder aside and the new one is not
  // yet in place, which is the moment when the client has no addon folder at all.
  int renames = 0;
  // The lambda ends its process with _exit, so run_killed_at has to run it in a process of its
  // own. The count of renames therefore rises there and not here, and what the test can look at
  // afterwards is the state on disk and the returned status.
  int status = testing::run_killed_at(0, false, [&] {
    testing::FaultDisk disk(
        [&](testing::DiskOp op, int, int, const fs::path& from, const fs::path&) {
          if (op == testing::DiskOp::rename && fs::is_directory(from) && ++renames == 2)
            ::_exit(testing::KILLED);
        });
    DiskOverride use(disk);
    // Calls the installer directly, past the updater, so the swap is cut at a known step without a
    // pass around it.
    installer::install(f.client.game(), read_manifest(build.manifest), v2);
  });
  ASSERT_EQ(status, testing::KILLED);
  ASSERT_FALSE(fs::exists(f.client.addons() / "Trailvex")) << "cut after the first rename";

  *f.game_on = true;
  // With the game on and the source gone, this pass cannot install anything new. Reading 'one'
  // afterwards therefore shows that the old build was put back, and the missing swap.json that the
  // swap is no longer marked as open.
  f.settings.update([&](Settings& s) { s.source = (f.dir / "gone").string(); });
  f.updater.check();
  EXPECT_EQ(testing::read_text(main_lua), "print('one')\n");
  EXPECT_FALSE(fs::exists(f.client.state() / "swap.json"));
}

// An install stopped by a fault of the app's own, or by a file operation the installer left
// in the system's words, ends the pass, and the package's card says why instead of going on
// showing "Installing…".
TEST(UpdatePass, AnInstallStoppedByAFaultOrTheDiskSaysSoOnItsCard) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string card;
  } cases[] = {
      {"a fault", [] { throw std::logic_error("bad state"); },
       "The install stopped unexpectedly. Trailvex tries again in 15 minutes; your installed "
       "addons are untouched."},
      {"the disk",
       [] {
         throw fs::filesystem_error("cannot write", fs::path("x"),
                                    std::make_error_code(std::errc::no_space_on_device));
       },
       "Could not install Trailvex: the disk is full. Free some space on the disk; Trailvex "
       "tries again in 15 minutes."},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.publish(files_v1());
    // The installer's first change inside the game's folder.
    const std::string game = f.client.game().string();
    testing::FaultDisk disk([&](testing::DiskOp, int, int, const fs::path& path, const fs::path&) {
      if (path.string().starts_with(game)) c.fail();
    });
    DiskOverride use(disk);
    EXPECT_ANY_THROW(f.updater.check()) << c.name;
    EXPECT_EQ(f.info().state, PackageState::error) << c.name;
    EXPECT_EQ(f.info().text, c.card) << c.name;
  }
}

TEST(UpdatePass, ContentsOnlyChangeInstallsAtOnceAndInstallNowForcesAWaitingBuild) {
  Fixture f;
  f.publish(files_v1());
  f.updater.check();
  *f.game_on = true;
  // Only the text of an existing file changes, so the game can pick it up with /reload and the
  // pass does not wait although the game is on.
  Files v2 = files_v1();
  v2["Trailvex/main.lua"] = "print('two')\n";
  f.publish(v2);
  std::vector<Event> events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].text.find("/reload"), std::string::npos) << events[0].text;
  EXPECT_EQ(testing::read_text(f.client.addons() / "Trailvex/main.lua"), "print('two')\n");

  Files v3 = v2;
  v3["Trailvex/more.lua"] = "x = 1\n";
  f.publish(v3);
  f.updater.check();
  EXPECT_EQ(f.info().state, PackageState::waiting);
  // The game is still on, so force() is what lets the waiting build in at the next pass. The
  // request is used up by the install: forced() is empty afterwards, so it does not carry over to
  // a later build.
  f.updater.force(PKG);
  events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::installed);
  EXPECT_TRUE(fs::exists(f.client.addons() / "Trailvex/more.lua"));
  EXPECT_TRUE(f.updater.forced().empty());
}

TEST(UpdatePass, RecordedNewerBuildAndChannelSwitch) {
  Fixture f;
  publish::BuildOptions test_build;
  test_build.channel = "prerelease";
  test_build.published = "2026-11-20T00:00:00Z";
  auto newer = f.publish(files_v1(), test_build);
  f.updater.check();
  EXPECT_EQ(f.updater.next_delay(), WAITING_EVERY) << "a test build is in use";

  // Same channel, older offer: newer than the server's.
  Files older_files = files_v1();
  older_files["Trailvex/main.lua"] = "print('older')\n";
  publish::BuildOptions older_test = test_build;
  older_test.published = "2026-11-01T00:00:00Z";
  auto older = f.publish(older_files, older_test);
  EXPECT_TRUE(f.updater.check().empty());
  std::string recorded = newer.manifest["build"];
  EXPECT_EQ(f.info().text, "Up to date (" + recorded + ", newer than the server's).");
  EXPECT_EQ(f.updater.status().text(), "Trailvex " + recorded + " (newer than the source's " +
                                           older.manifest["build"].get<std::string>() + ")");

  // Another channel, older: the player switches channel and gets it.
  publish::BuildOptions release;
  release.published = "2026-11-02T00:00:00Z";
  auto switched = f.publish(older_files, release);
  std::vector<Event> events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::installed);
  EXPECT_EQ(testing::read_text(f.client.addons() / "Trailvex/main.lua"), "print('older')\n");
  EXPECT_EQ(installed(f.client.game(), PKG)->build, switched.manifest["build"].get<std::string>());
}

// Builds made from this differ in main.lua alone, so reading that one file back tells which build
// is installed.
Files files_saying(const std::string& text) {
  Files files = files_v1();
  files["Trailvex/main.lua"] = "print('" + text + "')\n";
  return files;
}

// A mirror: serves whichever published build it is given, as a stale cache or a hostile
// mirror would keep older signed builds made by the publish tool.
void serve(testing::HttpServer& mirror, const publish::Published& build) {
  // Each build uses the same two paths for its manifest and signature, so serving another one
  // replaces the offer. The manifest goes out as the exact bytes that were signed: JSON written
  // out anew could differ by a space and fail the signature check.
  mirror.put("/" + PKG + "/manifest.json", build.manifest_bytes);
  mirror.put("/" + PKG + "/manifest.sig", build.signature + "\n");
  mirror.put("/" + PKG + "/" + build.manifest["zip"]["name"].get<std::string>(), build.zipped);
}

// A shorthand for a build told by three things: its text, its date and its channel. An empty
// channel makes a release, "prerelease" a test build.
publish::Published at(Fixture& f, const std::string& text, const std::string& published,
                      const std::string& channel = "") {
  publish::BuildOptions options;
  options.published = published;
  options.channel = channel;
  return f.publish(files_saying(text), options);
}

TEST(UpdatePass, AMirrorServingOlderSignedBuildsCannotMoveThePlayerBack) {
  Fixture f;
  const auto p1 = at(f, "p1", "2026-11-05T00:00:00Z", "prerelease");
  const auto r2 = at(f, "r2", "2026-11-10T00:00:00Z");
  const auto r3 = at(f, "r3", "2026-11-15T00:00:00Z");
  const auto p2 = at(f, "p2", "2026-11-20T00:00:00Z", "prerelease");
  testing::HttpServer mirror;
  f.settings.update([&](Settings& s) { s.source = mirror.url(); });
  const auto main_lua = [&] { return testing::read_text(f.client.addons() / "Trailvex/main.lua"); };

  serve(mirror, r3);
  f.updater.check();
  ASSERT_EQ(main_lua(), "print('r3')\n");

  // An older test build, then an older release: neither replaces the newer release.
  for (const auto* older : {&p1, &r2}) {
    serve(mirror, *older);
    EXPECT_TRUE(f.updater.check().empty());
    EXPECT_EQ(f.info().state, PackageState::current);
    EXPECT_EQ(f.info().text, "Up to date (" + r3.manifest["build"].get<std::string>() +
                                 ", newer than the server's).");
    EXPECT_EQ(main_lua(), "print('r3')\n");
  }

  // A newer test build is taken; then the mirror offers an older release than the newest
  // release this app has seen: a channel switch does not let it in.
  serve(mirror, p2);
  f.updater.check();
  ASSERT_EQ(main_lua(), "print('p2')\n");
  const std::string refused =
      "Trailvex: the build source now offers an older build (from 2026-11-10) than it offered "
      "before (from 2026-11-15), so it was not installed.";
  serve(mirror, r2);
  std::vector<Event> events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Event{EventKind::error, PKG, refused}));
  EXPECT_EQ(f.info().state, PackageState::error);
  EXPECT_TRUE(f.updater.check().empty()) << "told once";
  EXPECT_EQ(main_lua(), "print('p2')\n");

  // What was seen outlives a restart.
  ASSERT_TRUE(fs::exists(f.dir / "data" / "seen.json"));
  Updater restarted{f.settings, testing::test_keys(), [] { return false; }, std::nullopt, nullptr,
                    nullptr};
  events = restarted.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, refused);
  EXPECT_EQ(main_lua(), "print('p2')\n");

  // A tester leaving the test channel gets the current release, older than the test build.
  serve(mirror, r3);
  events = restarted.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::installed);
  EXPECT_EQ(main_lua(), "print('r3')\n");
}

TEST(UpdatePass, AnExpiredManifestInstallsNothingAndIsToldOnce) {
  Fixture f;
  f.publish(files_saying("v1"));
  f.updater.check();
  const auto main_lua = [&] { return testing::read_text(f.client.addons() / "Trailvex/main.lua"); };
  ASSERT_EQ(main_lua(), "print('v1')\n");

  publish::BuildOptions frozen;
  frozen.published = "2026-11-01T12:00:00Z";
  frozen.expires = "2026-11-02T12:00:00Z";  // long past
  const auto v2 = f.publish(files_saying("v2"), frozen);
  std::vector<Event> events = f.updater.check();
  const std::string told =
      "Trailvex: the build source has not been refreshed since 2026-11-02, so nothing is "
      "installed from it until it is";
  ASSERT_EQ(events.size(), 1u);
  // The notice ends as a sentence; the tooltip's status line is a line, not a sentence.
  EXPECT_EQ(events[0], (Event{EventKind::error, PKG, told + "."}));
  EXPECT_EQ(f.info().state, PackageState::error);
  EXPECT_EQ(f.updater.status().text(), told);
  EXPECT_EQ(main_lua(), "print('v1')\n") << "what is installed stays";
  EXPECT_TRUE(f.updater.check().empty()) << "told once";

  // Refreshed by the maker: the same build, now trusted, is installed.
  publish::refresh_build(f.source, PKG, testing::test_key(), "2100-02-01T00:00:00Z");
  events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::installed);
  EXPECT_EQ(main_lua(), "print('v2')\n");

  // A manifest with no expiry at all (published before expiries existed) works as before.
  publish::BuildOptions plain;
  plain.published = "2026-11-03T00:00:00Z";
  auto v3 = f.publish(files_saying("v3"), plain);
  v3.manifest.erase("expires");
  const std::string text = publish::manifest_text(v3.manifest);
  publish::write_build(f.source, PKG, text, publish::sign(testing::test_key(), text) + "\n",
                       v3.manifest["zip"]["name"].get<std::string>(), v3.zipped);
  events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::installed);
  EXPECT_EQ(main_lua(), "print('v3')\n");
  EXPECT_FALSE(installed(f.client.game(), PKG)->expires);
}

// A source that trickles its manifest ends the package's check at the deadline: the pass goes
// on, says the source is too slow, and the next pass tries again.
TEST(UpdatePass, ATricklingSourceEndsTheCheckAtItsDeadline) {
  Fixture f;
  f.publish(files_v1());
  testing::HttpServer slow(f.source);
  testing::Reply trickle;
  trickle.trickle = 2;
  slow.on("/" + PKG + "/manifest.json", trickle);
  f.settings.update([&](Settings& s) { s.source = slow.url(); });
  // pace() hands out a reference to settings shared by the whole process, so the shorter deadline
  // would leak into later tests. The old values are put back right after the pass, before the
  // first ASSERT that could leave the function.
  release::Pace& pace = release::pace();
  const release::Pace kept = pace;
  pace.manifest_within = 2;
  const auto started = std::chrono::steady_clock::now();
  std::vector<Event> events = f.updater.check();
  const auto took = std::chrono::steady_clock::now() - started;
  pace = kept;
  // The lower bound shows that the pass ran until the two-second deadline and did not fail early
  // for another reason. The upper one leaves room for a slow machine while still catching a pass
  // that waits for the whole manifest.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(8));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text,
            "Trailvex: the build source is too slow to send the build's list of files. Trailvex "
            "tries again in 15 minutes; your installed addons are untouched.");
  EXPECT_EQ(f.info().state, PackageState::error);
  // The time is noted although the package failed: the pass itself reached its end. A pass that
  // stops before the packages, as with no source set, leaves it empty.
  EXPECT_TRUE(f.updater.checked_at().has_value());
}

// A source that fails as a player meets it (nothing listens, a server error, an answer that
// breaks off): the card and the notice say why in the player's words with the next step, and
// nothing of the transfer's own words, the address or the file's name; the log has those.
TEST(UpdatePass, FailuresOfTheSourceReadInThePlayersWordsAndTheLogHasTheDetail) {
  const std::string retried =
      ". Trailvex tries again in 15 minutes; your installed addons are untouched.";
  struct Case {
    const char* name;
    std::function<void(testing::HttpServer&)> misbehave;
    bool closed;  // nothing listens at the source's address
    std::string text;
    std::vector<std::string> logged;
  } cases[] = {
      {"nothing listens",
       nullptr,
       true,
       "could not download the build's list of files after 5 tries: the server did not accept "
       "the connection" +
           retried,
       {"tolvane-coach/manifest.json", "127.0.0.1"}},
      {"a server error",
       [](testing::HttpServer& server) {
         testing::Reply failing;
         failing.status = 500;
         failing.body = "boom";
         server.on("/" + PKG + "/manifest.json", failing);
       },
       false,
       "could not download the build's list of files: the server had a problem" + retried,
       {"tolvane-coach/manifest.json", "HTTP 500"}},
      {"an answer that breaks off",
       [](testing::HttpServer& server) {
         testing::Reply broken;
         broken.break_after = 5;
         server.on("/" + PKG + "/manifest.json", broken);
       },
       false,
       "could not download the build's list of files after 5 tries: the connection broke off" +
           retried,
       {"tolvane-coach/manifest.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testing::EnvOverride home("HOME", f.dir.path().string());
    fs::create_directories(data_dir());
    f.publish(files_v1());
    std::string url;
    auto server = std::make_unique<testing::HttpServer>(f.source);
    if (c.misbehave) c.misbehave(*server);
    url = server->url();
    if (c.closed) server.reset();
    f.settings.update([&](Settings& s) { s.source = url; });
    std::vector<Event> events = f.updater.check();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::error);
    EXPECT_EQ(events[0].text, "Trailvex: " + c.text);
    EXPECT_EQ(f.info().state, PackageState::error);
    // Alone on the card, the message is a sentence of its own.
    EXPECT_EQ(f.info().text, sentence(c.text));
    for (const char* raw : {"127.0.0.1", "manifest.json", "HTTP", "curl", "Failed"})
      EXPECT_EQ(events[0].text.find(raw), std::string::npos) << raw;
    const std::string log = testing::read_text(log_path());
    for (const std::string& detail : c.logged)
      EXPECT_NE(log.find(detail), std::string::npos) << detail << " not in:\n" << log;
    EXPECT_NE(log.find(" pass: Trailvex: could not download"), std::string::npos) << log;
  }
}

TEST(UpdatePass, SameFilesUnderANewVersionAreRememberedWithoutCopying) {
  Fixture f;
  f.publish(files_v1());
  f.updater.check();
  testing::set_mtime(f.client.addons() / "Trailvex/main.lua", 1000000000, 5);
  publish::BuildOptions labelled;
  labelled.version = "1.2.0";
  labelled.notes = ordered_json::array({"Fixed the arrow."});
  f.publish(files_v1(), labelled);
  EXPECT_TRUE(f.updater.check().empty());
  EXPECT_EQ(f.info().state, PackageState::current);
  EXPECT_EQ(installed(f.client.game(), PKG)->version, "1.2.0");
  EXPECT_EQ(testing::mtime(f.client.addons() / "Trailvex/main.lua"),
            (std::pair<long long, long>{1000000000, 5}));
  EXPECT_EQ(f.info().installed_version, "1.2.0");
  EXPECT_EQ(f.info().releases[0].notes[0].title, "Changes");
  EXPECT_EQ(f.info().notes.lines, std::vector<std::string>{"Fixed the arrow."});
}

TEST(UpdatePass, MissingManifestErrorsOnceAndUnknownIds) {
  Fixture f;
  f.settings.update([](Settings& s) { s.packages = {"not-a-package", PKG}; });
  std::vector<Event> events = f.updater.check();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(f.info().state, PackageState::none);
  EXPECT_EQ(f.info().text, "No build published yet.");
  EXPECT_EQ(f.updater.status().text(), "Trailvex: no build published yet");
  EXPECT_FALSE(f.updater.packages().count("not-a-package"));

  // A damaged signature: an error told once per text.
  f.publish(files_v1());
  testing::write_text(f.source / PKG / "manifest.sig", "AAAA");
  events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::error);
  EXPECT_EQ(events[0].text, "Trailvex: the build is not signed by Trailvex; it was not installed.");
  EXPECT_EQ(f.info().state, PackageState::error);
  EXPECT_TRUE(f.updater.check().empty());

  // Unticked: gone from the information at the next pass.
  f.settings.update([](Settings& s) { s.packages = {}; });
  f.updater.check();
  EXPECT_TRUE(f.updater.packages().empty());
  EXPECT_EQ(f.updater.status().text(), "");
}

// The status the tray shows: a line per ticked package, saying which package it is of and
// whether it begins with the app's own name; a pass that cannot reach the packages has one
// line of its own, in which the app speaks of itself when it finds no game folder.
TEST(UpdatePass, TheStatusIsALinePerPackageOrOneOfTheWholePass) {
  {
    Fixture f;
    f.updater.check();
    EXPECT_EQ(f.updater.status(), (PassStatus{{{PKG, "Trailvex: no build published yet", true}}}));
  }
  testing::TempDir dir;
  testing::EnvOverride home("HOME", dir.path().string());
  SharedSettings settings{Settings{}};
  Updater updater(
      settings, testing::test_keys(), [] { return false; }, std::nullopt, nullptr, nullptr);
  updater.check();
  const PassStatus status = updater.status();
  ASSERT_EQ(status.lines.size(), 1u) << status.text();
  EXPECT_EQ(status.lines[0].package, "");
  EXPECT_TRUE(status.lines[0].text.starts_with("Trailvex found no game folder")) << status.text();
  EXPECT_TRUE(status.lines[0].names_app);
  settings.update([](Settings& s) { s.source = ""; });
  updater.check();
  EXPECT_EQ(updater.status(), (PassStatus{{{"", "No build source set", false}}}));
}

TEST(UpdatePass, NoSourceAndNoClient) {
  Fixture f;
  f.settings.update([](Settings& s) { s.source = ""; });
  std::vector<Event> events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "No build source set yet.");
  EXPECT_EQ(f.updater.status().text(), "No build source set");
  EXPECT_FALSE(f.updater.checked_at().has_value());
  EXPECT_TRUE(f.updater.check().empty());
}

TEST(UpdatePass, LockedPackageCarriesTheCatalogsReason) {
  Fixture f;
  auto catalog = std::make_shared<Catalog>(std::nullopt);
  TempDir home;
  testing::EnvOverride h("HOME", home.path().string());
  testing::CompanionServer server;
  server.set_catalog_body(R"({"packages": [{"id": "annalore", "status": "locked"}]})");
  MemoryStore* memory = nullptr;
  auto store = std::make_shared<MemoryStore>();
  memory = store.get();
  (void)memory;
  Account account(server.url(), store);
  Updater updater(
      f.settings, testing::test_keys(), [] { return false; }, std::nullopt, &account, catalog);
  updater.check();
  EXPECT_EQ(updater.packages()[PKG].state, PackageState::locked);
  EXPECT_EQ(updater.packages()[PKG].text, "Not offered to this account.");
  EXPECT_EQ(updater.status().text(), "Trailvex: Not offered to this account.");
}

TEST(UpdatePass, ExpiredTokenIsRefreshedOnceAndServesTheRestOfThePass) {
  Fixture f;
  f.publish(files_v1());
  testing::CompanionServer server;
  server.set_catalog_body(Catalog::built_in().dump());
  std::string old_token = server.add_token("old-token");
  auto store = std::make_shared<MemoryStore>(
      ordered_json{{"token", old_token}, {"expires_at", 4102444800}, {"name", "Aerin"}});
  Account account(server.url(), store);
  testing::HttpServer builds(f.source);
  std::atomic<int> expired{0};
  builds.handle("GET", "/" + PKG + "/manifest.json",
                [&](const httplib::Request& req, httplib::Response& res) {
                  if (req.get_header_value("Authorization") == "Bearer " + old_token) {
                    ++expired;
                    res.status = 401;
                    res.set_content(R"({"error": "token_expired"})", "application/json");
                    return;
                  }
                  res.set_content(testing::read_text(f.source / PKG / "manifest.json"),
                                  "application/json");
                });
  f.settings.update([&](Settings& s) { s.source = builds.url(); });
  Updater updater(
      f.settings, testing::test_keys(), [] { return false; }, std::nullopt, &account,
      std::make_shared<Catalog>(std::nullopt));
  std::vector<Event> events = updater.check();
  EXPECT_EQ(expired.load(), 1);
  ASSERT_EQ(events.size(), 1u) << updater.status().text();
  EXPECT_EQ(events[0].kind, EventKind::installed);
  EXPECT_EQ(server.requests_to("/auth/refresh").size(), 1u);
  std::string fresh = store->load()->at("token");
  EXPECT_NE(fresh, old_token);
  for (const auto& seen : builds.requests()) {
    if (seen.path.find("/" + PKG + "/") == 0 && seen.path != "/" + PKG + "/manifest.json") {
      EXPECT_EQ(seen.header("Authorization"), "Bearer " + fresh) << seen.path;
    }
  }
}

TEST(UpdatePass, SignInWantedIsToldOnceUntilSignedIn) {
  Fixture f;
  f.publish(files_v1());
  testing::HttpServer builds(f.source);
  testing::Reply refusal;
  refusal.status = 401;
  refusal.body = R"({"error": "not_member"})";
  refusal.content_type = "application/json";
  builds.on("/" + PKG + "/manifest.json", refusal);
  f.settings.update([&](Settings& s) { s.source = builds.url(); });
  std::vector<Event> events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::signin);
  EXPECT_EQ(events[0].text, "Sign in with Discord to get Trailvex.")
      << "the next step is said once";
  EXPECT_EQ(f.info().state, PackageState::signin);
  EXPECT_EQ(f.updater.status().text(), "Trailvex: sign in with Discord");
  EXPECT_TRUE(f.updater.check().empty());
  f.updater.signed_in();
  EXPECT_EQ(f.updater.check().size(), 1u);
}

// A source that says the sign-in expired, and a renewal the server refuses: the notice asks
// for the sign-in once, not once more as its reason.
TEST(UpdatePass, AnExpiredSignInThatCannotBeRenewedSaysTheStepOnce) {
  Fixture f;
  f.publish(files_v1());
  testing::CompanionServer server;
  server.set_catalog_body(Catalog::built_in().dump());
  Account account(server.url(), std::make_shared<MemoryStore>(ordered_json{
                                    {"token", "not-the-servers"}, {"expires_at", 4102444800}}));
  testing::HttpServer builds(f.source);
  testing::Reply expired;
  expired.status = 401;
  expired.body = R"({"error": "token_expired"})";
  expired.content_type = "application/json";
  builds.on("/" + PKG + "/manifest.json", expired);
  f.settings.update([&](Settings& s) { s.source = builds.url(); });
  Updater updater(
      f.settings, testing::test_keys(), [] { return false; }, std::nullopt, &account,
      std::make_shared<Catalog>(std::nullopt));
  std::vector<Event> events = updater.check();
  ASSERT_EQ(events.size(), 1u) << updater.status().text();
  EXPECT_EQ(events[0].kind, EventKind::signin);
  EXPECT_EQ(events[0].text, "Sign in with Discord to get Trailvex.");
}

TEST(UpdatePass, SharedStateIsReadableDuringASlowDownload) {
  Fixture f;
  Files big = files_v1();
  std::string blob(3'000'000, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  big["Trailvex/data.bin"] = blob;
  auto build = f.publish(big);
  testing::HttpServer builds(f.source);
  std::string zip = build.manifest["zip"]["name"];
  // The archive arrives slowly: the pass is busy for a while.
  builds.handle("GET", "/" + PKG + "/" + zip, [&](const httplib::Request&, httplib::Response& res) {
    auto data = std::make_shared<std::string>(build.zipped);
    res.set_content_provider(data->size(), "application/zip",
                             [data](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(2));
                               size_t n = std::min<size_t>(length, 16384);
                               sink.write(data->data() + offset, n);
                               return true;
                             });
  });
  f.settings.update([&](Settings& s) { s.source = builds.url(); });
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<bool> saw_progress{false};
  std::thread reader([&] {
    while (!done.load() || reads.load() < 2000) {
      std::map<std::string, PackageStatus> info = f.updater.packages();
      std::string status = f.updater.status().text();
      (void)status;
      if (info.count(PKG) && info[PKG].progress) saw_progress = true;
      ++reads;
    }
  });
  std::vector<Event> events = f.updater.check();
  done = true;
  reader.join();
  EXPECT_GE(reads.load(), 2000);
  EXPECT_TRUE(saw_progress.load());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::installed);
}

TEST(UpdatePass, AFileSystemFailureDuringAnInstallLeavesNoInstallingOnScreen) {
  Fixture f;
  testing::EnvOverride home("HOME", f.dir.path().string());
  fs::create_directories(data_dir());
  f.publish(files_v1());
  // The package's state folder is a file: staging the build fails with a file-system error,
  // not a release error.
  fs::path state = f.client.game() / "Interface" / installer::STATE / PKG;
  fs::create_directories(state.parent_path());
  testing::write_text(state, "in the way");
  f.updater.set_status("before");
  EXPECT_THROW(f.updater.check(), fs::filesystem_error);
  PackageStatus info = f.info();
  EXPECT_EQ(info.state, PackageState::error);
  // The card says it in the player's words; the system's own words are in the log.
  EXPECT_EQ(info.text,
            "Could not install Trailvex: a file could not be changed. Trailvex tries again in 15 "
            "minutes; your installed addons are untouched.");
  EXPECT_NE(testing::read_text(log_path()).find("Not a directory"), std::string::npos);
  EXPECT_FALSE(info.progress.has_value());
  // The pass itself ended: the controller reports it, and the next pass tries
  // again.
  EXPECT_EQ(f.updater.status().text(), "before");
  EXPECT_FALSE(f.updater.checked_at().has_value());
  fs::remove(state);
  f.updater.check();
  EXPECT_EQ(f.info().state, PackageState::installed);
}

TEST(UpdatePass, ADamagedSettingsFileIsToldOnce) {
  Fixture f;
  f.settings.update([](Settings& s) { s.damaged = "Trailvex could not read its settings."; });
  f.publish(files_v1());
  std::vector<Event> first = f.updater.check();
  ASSERT_FALSE(first.empty());
  // The notice sends the player to the page, which holds what happened and what was kept.
  EXPECT_EQ(first[0], (Event{EventKind::error, "", DAMAGED_NOTICE}));
  for (const Event& event : f.updater.check()) EXPECT_NE(event.text, DAMAGED_NOTICE) << "told once";
}

// Another copy of the app holds the game client: the pass says so for the package, changes
// nothing, and installs at the next pass once the other copy is done.
TEST(UpdatePass, ASecondCopyWaitsForTheNextPassAndSaysSo) {
  Fixture f;
  f.publish(files_v1());
  // Two pipes keep the processes in step: over `ready` the child says that it holds the lock, over
  // `done` the parent says that it may end.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // Empties the output buffers before the fork, so the child does not start with a copy of text
  // still to be written.
  std::fflush(nullptr);
  pid_t other = ::fork();
  if (other == 0) {
    // The lock is taken in a real second process, as another copy of the app would take it, and is
    // held until that process ends.
    ClientLock held = lock_client(f.client.game());
    char c = 'L';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has the lock. Without this wait the pass could run first and install
  // the build.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::vector<Event> events = f.updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, std::string("Trailvex: ") + CLIENT_BUSY);
  EXPECT_EQ(f.info().state, PackageState::error);
  EXPECT_FALSE(installed(f.client.game(), PKG));
  // Lets the child end; the waitpid that follows makes sure it is gone, and its lock with it,
  // before the next pass starts.
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  int status = 0;
  ::waitpid(other, &status, 0);
  f.updater.check();
  EXPECT_EQ(f.info().state, PackageState::installed);
}

TEST(UpdatePass, ProgressIsNeverSeenWithoutItsState) {
  // A reader that looks at the shared state all the time through a few downloads (each in
  // small pieces, so there are many progress notes) must never find a "downloading" or
  // "installing" state without its progress, nor a progress beside another state.
  Fixture f;
  testing::HttpServer builds(f.source);
  f.settings.update([&](Settings& s) { s.source = builds.url(); });
  std::atomic<bool> done{false};
  std::atomic<int> busy{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      // One copy per turn: state and progress are compared within the same snapshot, so a mismatch
      // was really in the shared state and did not arise between two reads.
      std::map<std::string, PackageStatus> info = f.updater.packages();
      if (!info.count(PKG)) continue;
      const PackageStatus& p = info[PKG];
      bool moving = p.state == PackageState::downloading || p.state == PackageState::installing;
      busy += moving;
      // The state document shows progress only beside these two states.
      if (!moving && p.progress) ++torn;
      // An optional without a value also differs from 1.0, so this counts a missing progress as
      // well as one that is not full.
      if (p.state == PackageState::installing && p.progress != 1.0) ++torn;
    }
  });
  for (int round = 0; round < 4; ++round) {
    Files big = files_v1();
    std::string blob(2'000'000, '\0');
    for (size_t i = 0; i < blob.size(); ++i)
      blob[i] = static_cast<char>(((i + round) * 2654435761u) >> 13);
    // The bytes start one place further on in each round, so each round makes a different build
    // and there is something to download again.
    big["Trailvex/data.bin"] = blob;
    auto build = f.publish(big);
    std::string zip = build.manifest["zip"]["name"];
    // The archive's bytes are captured by value: `build` ends with the round, while the server
    // keeps the handler.
    builds.handle("GET", "/" + PKG + "/" + zip,
                  [zipped = build.zipped](const httplib::Request&, httplib::Response& res) {
                    auto data = std::make_shared<std::string>(zipped);
                    res.set_content_provider(
                        data->size(), "application/zip",
                        [data](size_t offset, size_t length, httplib::DataSink& sink) {
                          // Small pieces make many progress notes: an archive near 2,000,000 bytes
                          // goes out in about 1954 of them.
                          sink.write(data->data() + offset, std::min<size_t>(length, 1024));
                          return true;
                        });
                  });
    f.updater.force(PKG);
    std::vector<Event> events = f.updater.check();
    ASSERT_EQ(events.size(), 1u) << round;
    EXPECT_EQ(events[0].kind, EventKind::installed) << round;
  }
  done = true;
  reader.join();
  // Guards the check below it: a reader that saw no download at all would report zero torn states
  // without having tested anything.
  EXPECT_GT(busy.load(), 0) << "the reader never saw a download";
  EXPECT_EQ(torn.load(), 0) << "a state was seen without its progress, or the other way";
}

TEST(ReleaseNotes, SectionsAndHistory) {
  using release::notes_sections;
  EXPECT_EQ(notes_sections(nullptr), std::vector<NotesSection>{});
  EXPECT_EQ(notes_sections(ordered_json::array({"a", "b"})),
            (std::vector<NotesSection>{{"Changes", {"a", "b"}}}));
  EXPECT_EQ(notes_sections(ordered_json::parse(
                R"([{"title": "New", "items": ["x"]}, {"title": "Empty", "items": []}, "odd"])")),
            (std::vector<NotesSection>{{"New", {"x"}}}));
  // The history is read with the manifest, as its record is.
  const std::optional<Manifest> manifest = read_record(ordered_json::parse(R"({
    "package": "p", "build": "b2", "version": "2.0", "published": "2026-11-05T10:00:00Z",
    "files": {}, "addons": [], "notes": ["two"],
    "history": [{"build": "b1", "date": "2026-10-01", "notes": ["one"]},
                {"version": "0.9", "notes": []}]})"));
  ASSERT_TRUE(manifest);
  const std::vector<Release>& history = manifest->releases;
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].version, "2.0");
  EXPECT_EQ(history[0].date, "2026-11-05");
  EXPECT_EQ(history[1].version, "b1");
  EXPECT_EQ(history[1].date, "2026-10-01");
  EXPECT_EQ(release::read_releases(Manifest{}), std::vector<Release>{});
  EXPECT_EQ(manifest->build_notes, (BuildNotes{{"two"}, {}}));
}

// A build's own notes keep their published form: lines stay lines, and every section stays,
// with its title when it has one.
TEST(ReleaseNotes, BuildNotesKeepTheirPublishedForm) {
  using Section = BuildNotes::Section;
  const struct {
    const char* notes;
    BuildNotes expect;
  } cases[] = {
      {"null", {}},
      {"[]", {}},
      {R"(["a", "b"])", {{"a", "b"}, {}}},
      {R"(["a", 3])", {{"a", "3"}, {}}},
      {R"([{"title": "New", "items": ["x"]}, {"items": ["y"]}, {"title": "Empty", "items": []},
          "odd"])",
       {{}, {Section{"New", {"x"}}, Section{std::nullopt, {"y"}}, Section{"Empty", {}}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(release::build_notes(ordered_json::parse(c.notes)), c.expect) << c.notes;
}

}  // namespace
}  // namespace trailvex
