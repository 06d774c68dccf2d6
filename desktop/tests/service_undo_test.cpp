// The player's undos through the update pass: going back to the kept build and holding it
// against the source, letting go, the hold ending by itself once a newer build is out, and
// removing an unticked addon and putting it back; real signed builds in a folder source and a
// temporary game client.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>

#include "disk_testing.h"
#include "install.h"
#include "kit/builds.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "kit/update_world.h"
#include "publish.h"
#include "service.h"

namespace trailvex {
namespace {

const std::string PKG = "tolvane-coach";

Files files_of(const std::string& version) {
  return {{"Trailvex/Trailvex.toc", "## Interface: 11500\n## Version: " + version + "\n"},
          {"Trailvex/main.lua", "print('" + version + "')\n"}};
}

struct Undos : ::testing::Test, testing::UpdateWorld {
  // Publishes `version` (its label) at `published` and returns its build id.
  std::string publish(const std::string& version, const std::string& published) {
    publish::BuildOptions options;
    options.version = version;
    options.published = published;
    return testing::make_build(source, PKG, files_of(version), options).manifest["build"];
  }
  std::string main_lua() { return testing::read_text(client.addons() / "Trailvex/main.lua"); }
  PackageStatus info() { return updater.packages()[PKG]; }
  std::string held_card() {
    return "Kept at 2.1 (you went back from 2.2). Trailvex offers builds newer than 2.2; Let go "
           "to take 2.2 again.";
  }
  // 2.1 installed, then 2.2 over it: 2.1 is the kept copy.
  void two_installs() {
    publish("2.1", "2026-11-01T10:00:00Z");
    updater.check();
    publish("2.2", "2026-11-02T10:00:00Z");
    updater.check();
    ASSERT_EQ(main_lua(), "print('2.2')\n");
  }
};

TEST_F(Undos, GoingBackHoldsTheKeptBuildAgainstTheSourceUntilLetGo) {
  two_installs();
  ASSERT_EQ(updater.kept_builds().at(PKG)->version, "2.1");
  const std::string seen_before = testing::read_text(dir / "data" / "seen.json");

  updater.ask(PKG, Undo::go_back);
  std::vector<Event> events = updater.check();
  EXPECT_EQ(main_lua(), "print('2.1')\n");
  EXPECT_EQ(installed(client.game(), PKG)->label(), "2.1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text,
            "Trailvex is back at 2.1 (from 2.2). It loads next time you start the game.");
  EXPECT_EQ(info().state, PackageState::held);
  EXPECT_EQ(info().text, held_card());
  EXPECT_TRUE(updater.undos().empty());
  // The hold is saved, an additive field beside the settings older copies read.
  Settings saved = Settings::load(dir / "data" / "companion.json");
  ASSERT_EQ(saved.holds.count(PKG), 1u);
  EXPECT_EQ(saved.holds.at(PKG).version, "2.1");
  EXPECT_EQ(saved.holds.at(PKG).from_version, "2.2");
  EXPECT_EQ(parse_json(testing::read_text(dir / "data" / "companion.json"))->at("sharing"), true);
  // Going back used the player's own copy: the channel's memory of the newest build is as it was.
  EXPECT_EQ(testing::read_text(dir / "data" / "seen.json"), seen_before);
  EXPECT_FALSE(updater.kept_builds().at(PKG)) << "one level of going back";

  // The source still offers 2.2: it is not installed, pass after pass, and nothing is told.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(updater.check().empty());
    EXPECT_EQ(main_lua(), "print('2.1')\n");
    EXPECT_EQ(info().state, PackageState::held);
    EXPECT_EQ(info().text, held_card());
  }
  EXPECT_EQ(updater.status().text(), "Trailvex 2.1 kept (you went back from 2.2)");

  // Let go: the next pass takes 2.2 again.
  EXPECT_TRUE(updater.let_go(PKG));
  EXPECT_FALSE(updater.let_go(PKG));
  events = updater.check();
  EXPECT_EQ(main_lua(), "print('2.2')\n");
  EXPECT_EQ(info().state, PackageState::installed);
  EXPECT_TRUE(Settings::load(dir / "data" / "companion.json").holds.empty());
  EXPECT_EQ(parse_json(testing::read_text(dir / "data" / "companion.json"))->count("holds"), 0u)
      << "a file without holds keeps the form older copies wrote";
}

TEST_F(Undos, ABuildNewerThanTheOneLeftEndsTheHoldOnceWithANotice) {
  two_installs();
  updater.ask(PKG, Undo::go_back);
  updater.check();
  ASSERT_EQ(info().state, PackageState::held);

  const std::string newer = publish("2.3", "2026-11-03T10:00:00Z");
  std::vector<Event> events = updater.check();
  EXPECT_EQ(main_lua(), "print('2.3')\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text,
            "Trailvex 2.3 is out, newer than 2.2, so Trailvex no longer keeps you at 2.1.");
  EXPECT_EQ(events[1].kind, EventKind::installed);
  EXPECT_TRUE(settings.get().holds.empty());
  // Once: the next pass is an ordinary one.
  EXPECT_TRUE(updater.check().empty());
  EXPECT_EQ(info().state, PackageState::current);
}

TEST_F(Undos, GoingBackThatNeedsARestartWaitsForTheGameUnlessInstallNow) {
  two_installs();
  *game_on = true;
  updater.ask(PKG, Undo::go_back);
  std::vector<Event> events = updater.check();
  EXPECT_EQ(main_lua(), "print('2.2')\n");
  EXPECT_EQ(info().state, PackageState::waiting);
  EXPECT_EQ(info().text, "Goes back to 2.1 when you close the game.");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Trailvex goes back to 2.1 when you close the game.");
  EXPECT_EQ(updater.next_delay(), WAITING_EVERY);
  EXPECT_EQ(settings.get().holds.count(PKG), 1u) << "the hold is written before the swap";

  // Install now, the game still running: it goes back at once.
  updater.force(PKG);
  events = updater.check();
  EXPECT_EQ(main_lua(), "print('2.1')\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0].text,
      "Trailvex is back at 2.1 (from 2.2). Restart the game fully (a /reload is not enough).");
  EXPECT_EQ(info().state, PackageState::held);
}

TEST_F(Undos, AHoldOnABuildTheClientNoLongerHoldsEnds) {
  two_installs();
  updater.ask(PKG, Undo::go_back);
  updater.check();
  // The player installs another copy by hand over the kept one: the hold holds nothing.
  testing::Build other = testing::make_build("by-hand", {{"Trailvex/main.lua", "print('mine')\n"}},
                                             "2026-12-01T00:00:00Z");
  installer::install(client.game(), other.typed(), other.files, true);
  updater.check();
  EXPECT_TRUE(settings.get().holds.empty());
  EXPECT_EQ(main_lua(), "print('mine')\n") << "newer than the source's: kept, as without a hold";
}

TEST_F(Undos, GoingBackWithoutAKeptCopySaysSoAndChangesNothing) {
  publish("2.1", "2026-11-01T10:00:00Z");
  updater.check();
  updater.ask(PKG, Undo::go_back);
  updater.check();
  EXPECT_EQ(main_lua(), "print('2.1')\n");
  EXPECT_TRUE(settings.get().holds.empty());
  ASSERT_EQ(updater.undos().count(PKG), 1u);
  EXPECT_TRUE(updater.undos().at(PKG).failed);
  EXPECT_EQ(updater.undos().at(PKG).text,
            "Trailvex has no earlier copy of Trailvex to go back to any more.");
  EXPECT_EQ(updater.next_delay(), CHECK_EVERY) << "a failed undo is not tried again";
}

TEST_F(Undos, RemovingAnUntickedAddonWaitsForTheGameAndPutBackUndoesIt) {
  publish("2.1", "2026-11-01T10:00:00Z");
  updater.check();
  client.add({{"OtherAddon/OtherAddon.toc", "other"}});
  const std::string others = testing::tree_hash(client.addons() / "OtherAddon");
  settings.update([](Settings& s) { s.packages = {}; });
  updater.check();
  ASSERT_TRUE(updater.installed_builds().at(PKG));

  *game_on = true;
  updater.ask(PKG, Undo::remove);
  EXPECT_TRUE(updater.check().empty());
  EXPECT_TRUE(fs::exists(client.addons() / "Trailvex"));
  EXPECT_EQ(updater.undos().at(PKG).text, "Removes from AddOns when you close the game.");
  EXPECT_FALSE(updater.undos().at(PKG).failed);
  EXPECT_EQ(updater.next_delay(), WAITING_EVERY);

  *game_on = false;
  std::vector<Event> events = updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Trailvex is out of AddOns. Put back brings it back as it was.");
  EXPECT_FALSE(fs::exists(client.addons() / "Trailvex"));
  EXPECT_FALSE(installed(client.game(), PKG));
  EXPECT_FALSE(updater.installed_builds().at(PKG));
  EXPECT_EQ(updater.kept_builds().at(PKG)->version, "2.1");
  EXPECT_EQ(testing::tree_hash(client.addons() / "OtherAddon"), others);
  EXPECT_TRUE(updater.undos().empty());

  // Put back, while the game runs: like a first install, at once.
  *game_on = true;
  updater.ask(PKG, Undo::put_back);
  events = updater.check();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Trailvex 2.1 is back in AddOns. Restart the game fully to load it.");
  EXPECT_EQ(main_lua(), "print('2.1')\n");
  EXPECT_EQ(installed(client.game(), PKG)->label(), "2.1");
  EXPECT_FALSE(updater.kept_builds().at(PKG));
}

TEST_F(Undos, AnUndoOfAnAddonTickedAgainIsDropped) {
  publish("2.1", "2026-11-01T10:00:00Z");
  updater.check();
  updater.ask(PKG, Undo::remove);  // ticked: the pass keeps it installed
  updater.check();
  EXPECT_TRUE(fs::exists(client.addons() / "Trailvex"));
  EXPECT_TRUE(updater.undos().empty());
}

// A removal or a put-back that the system refuses ends there: the player is told what to do
// and to try again, never that Trailvex tries again by itself, which it does not.
TEST_F(Undos, AnUndoTheSystemRefusesSaysWhatToDoAndIsNotTriedAgainBehindThePlayersBack) {
  publish("2.1", "2026-11-01T10:00:00Z");
  updater.check();
  settings.update([](Settings& s) { s.packages = {}; });
  updater.check();
  testing::FaultDisk refusing(
      [](testing::DiskOp op, int, int, const fs::path& from, const fs::path&) {
        if (op == testing::DiskOp::rename && fs::is_directory(from))
          throw fs::filesystem_error("held", from, std::make_error_code(std::errc::io_error));
      });
  struct Case {
    Undo what;
    const char* text;
  } cases[] = {
      {Undo::remove,
       "The addon's folders were not moved out of AddOns; they are all still in place. Close "
       "anything that has one of its files open, then try again."},
      {Undo::put_back,
       "Could not put the addon back: a file could not be changed. Try again in a moment; "
       "Trailvex's log file has the details."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.what == Undo::put_back) installer::remove(client.game(), PKG);
    const std::string before = testing::tree_hash(client.game());
    {
      DiskOverride use(refusing);
      updater.ask(PKG, c.what);
      updater.check();
    }
    ASSERT_EQ(updater.undos().count(PKG), 1u);
    EXPECT_TRUE(updater.undos().at(PKG).failed);
    EXPECT_EQ(updater.undos().at(PKG).text, c.text);
    EXPECT_EQ(updater.next_delay(), CHECK_EVERY) << "a failed undo is not tried again";
    EXPECT_EQ(testing::tree_hash(client.game()), before);
    updater.check();
    EXPECT_EQ(testing::tree_hash(client.game()), before) << "nor at the next pass";
  }
  // A removal with no room left for the record it keeps.
  roll_back(client.game(), PKG);
  testing::FaultDisk full = testing::FaultDisk::full_from(1);
  {
    DiskOverride use(full);
    updater.ask(PKG, Undo::remove);
    updater.check();
  }
  EXPECT_EQ(updater.undos().at(PKG).text,
            "The disk that holds the game is full. Free some space on it, then try again.");
  EXPECT_TRUE(fs::exists(client.addons() / "Trailvex"));
}

// The hold outlives the app: a new start reads it from the settings and keeps honouring it.
// Going back a second time, after Let go took 2.2 again, goes back again; a second Go back
// while held (a page that had not caught up) finds no earlier copy and changes nothing.
TEST_F(Undos, AHoldSurvivesARestartAndGoingBackTwiceWorks) {
  two_installs();
  updater.ask(PKG, Undo::go_back);
  updater.check();
  ASSERT_EQ(main_lua(), "print('2.1')\n");
  {
    SharedSettings again{Settings::load(dir / "data" / "companion.json")};
    Updater restarted{again,  testing::test_keys(), [] { return false; }, std::nullopt, nullptr,
                      nullptr};
    EXPECT_TRUE(restarted.check().empty());
    EXPECT_EQ(main_lua(), "print('2.1')\n");
    EXPECT_EQ(restarted.packages()[PKG].text, held_card());
    restarted.ask(PKG, Undo::go_back);
    restarted.check();
    EXPECT_EQ(main_lua(), "print('2.1')\n");
    EXPECT_EQ(restarted.undos().at(PKG).text,
              "Trailvex has no earlier copy of Trailvex to go back to any more.");
    EXPECT_EQ(restarted.packages()[PKG].text, held_card()) << "the hold stands";
  }
  settings.update([&](Settings& s) { s = Settings::load(dir / "data" / "companion.json"); });
  ASSERT_EQ(settings.get().holds.count(PKG), 1u);
  updater.let_go(PKG);
  updater.check();
  ASSERT_EQ(main_lua(), "print('2.2')\n");
  updater.ask(PKG, Undo::go_back);
  updater.check();
  EXPECT_EQ(main_lua(), "print('2.1')\n");
  EXPECT_EQ(info().text, held_card());
}

// The kept copy is deleted by hand while going back waits for the game: the hold ends, the
// card says so in words, and the installed build stays, untouched, and is checked as usual.
TEST_F(Undos, AKeptCopyDeletedWhileGoingBackWaitsEndsTheHoldAndKeepsTheBuild) {
  two_installs();
  *game_on = true;
  updater.ask(PKG, Undo::go_back);
  updater.check();
  ASSERT_EQ(info().state, PackageState::waiting);
  fs::remove_all(client.state() / "previous");
  *game_on = false;
  const std::vector<Event> events = updater.check();
  EXPECT_EQ(main_lua(), "print('2.2')\n");
  EXPECT_TRUE(settings.get().holds.empty());
  EXPECT_EQ(info().state, PackageState::error);
  EXPECT_EQ(info().text,
            "Trailvex no longer has its copy of 2.1, so it could not go back; the installed build "
            "stays.");
  ASSERT_EQ(events.size(), 1u);
  updater.check();
  EXPECT_EQ(info().state, PackageState::current);
  EXPECT_EQ(main_lua(), "print('2.2')\n");
}

// Counts, through the kernel (inotify on its folder), the times one file is opened. Opens and
// closes are both watched so that two reads in a row are not merged into one event.
class Opens {
 public:
  Opens(const fs::path& folder, std::string name)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE), 0) << folder;
  }
  Opens(const Opens&) = delete;
  ~Opens() { ::close(fd_); }
  // The opens since the last call.
  int since() {
    int opens = 0;
    alignas(inotify_event) char buffer[8192];
    ssize_t got;
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0)
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_OPEN) && event->len && name_ == event->name) ++opens;
        at += sizeof(inotify_event) + event->len;
      }
    return opens;
  }

 private:
  int fd_;
  std::string name_;
};

// A pass reads the package's record once, whatever it does with it; the installer and the
// undos read it again only under the client's lock, where they decide again. (Nothing opens
// installed.json to write it: records are renamed into place.)
TEST_F(Undos, APassReadsTheRecordOnce) {
  two_installs();
  Opens reads(client.game() / "Interface" / installer::STATE / PKG, "installed.json");
  struct Step {
    const char* pass;
    std::function<void()> before;
    int reads;  // the pass's own, and the installer's under its lock
  } steps[] = {
      {"up to date", [] {}, 1},
      // The installer looks before it takes the lock and again once it holds it.
      {"an update", [&] { publish("2.3", "2026-11-03T10:00:00Z"); }, 1 + 2},
      {"going back", [&] { updater.ask(PKG, Undo::go_back); }, 1 + 1},
      {"held back", [] {}, 1},
      {"unticked", [&] { settings.update([](Settings& s) { s.packages = {}; }); }, 1},
      {"removed", [&] { updater.ask(PKG, Undo::remove); }, 1},
      // Nothing is recorded to read; the pass takes the record from what it put back.
      {"put back", [&] { updater.ask(PKG, Undo::put_back); }, 0},
  };
  for (const Step& step : steps) {
    step.before();
    reads.since();
    std::vector<Event> events = updater.check();
    EXPECT_EQ(reads.since(), step.reads) << step.pass;
    EXPECT_EQ(updater.stopped(), std::nullopt) << step.pass;
  }
  EXPECT_EQ(main_lua(), "print('2.2')\n") << "put back where it went back to";
  EXPECT_EQ(installed(client.game(), PKG)->label(), "2.2");
}

}  // namespace
}  // namespace trailvex
