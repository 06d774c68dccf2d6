// Installing, remembering and rolling back, on real folders: what moves where, what is
// recorded, and that a rename failing at any point leaves the old copy in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "install.h"
#include "install_testing.h"
#include "kit/checks.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "disk_testing.h"
#include "system_testing.h"

namespace trailvex {
namespace {

using testing::Build;
using testing::DiskOp;
using testing::FaultDisk;
using testing::GameClient;
using testing::make_build;
using testing::read_text;
using testing::TempDir;
using testing::tree_hash;
using testing::tree_list;
using testing::write_text;

// Five files in two folders. Tests compare whole maps against the disk, so a file added here
// changes the expected contents of every test built on it.
const std::map<std::string, std::string> B1 = {
    {"Trailvex/Trailvex.toc", "## Interface: 11507\n## Title: Trailvex\n"},
    {"Trailvex/core.lua", "core 1"},
    {"Trailvex/guides/elwynn.lua", "elwynn 1"},
    {"Trailvex_Mail/Trailvex_Mail.toc", "## Title: Trailvex Mail\n"},
    {"Trailvex_Mail/mail.lua", "mail 1"},
};
// Against B1, core.lua has new text, westfall.lua and the Trailvex_Guild folder are new, and the
// other files are identical. The added files are what make an update from B1 ask for a restart,
// since the .toc they share does not change.
const std::map<std::string, std::string> B2 = {
    {"Trailvex/Trailvex.toc", "## Interface: 11507\n## Title: Trailvex\n"},
    {"Trailvex/core.lua", "core 2"},
    {"Trailvex/guides/elwynn.lua", "elwynn 1"},
    {"Trailvex/guides/westfall.lua", "westfall 2"},
    {"Trailvex_Mail/Trailvex_Mail.toc", "## Title: Trailvex Mail\n"},
    {"Trailvex_Mail/mail.lua", "mail 1"},
    {"Trailvex_Guild/Trailvex_Guild.toc", "## Title: Trailvex Guild\n"},
    {"Trailvex_Guild/guild.lua", "guild 2"},
};
// Trailvex_Extra shares the prefix of the owned folders but is not one of them, so matching
// folders by prefix instead of by exact name would move it and fail the tests.
const std::map<std::string, std::string> OTHERS = {
    {"OtherAddon/OtherAddon.toc", "other"},
    {"OtherAddon/libs/lib.lua", "lib"},
    {"Trailvex_Extra/Trailvex_Extra.toc", "a folder no package owns"},
};

// The files below `folder` (relative paths) with their contents.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // tree_list can name folders too, hence the regular-file test. An empty folder therefore leaves
  // no trace in the result, and tests that care about one check it with fs::exists or tree_list.
  for (const std::string& name : tree_list(folder))
    if (fs::is_regular_file(folder / name)) out[name] = read_text(folder / name);
  return out;
}

// The files of `build` whose path begins with one of `roots`, relative to AddOns.
std::map<std::string, std::string> only(const std::map<std::string, std::string>& files,
                                        const std::vector<std::string>& roots) {
  std::map<std::string, std::string> out;
  // The slash added to the root keeps "Trailvex" from also matching "Trailvex_Mail/mail.lua" or
  // "Trailvex_Extra/Trailvex_Extra.toc".
  for (const auto& [path, text] : files)
    for (const std::string& root : roots)
      if (path.rfind(root + "/", 0) == 0) out[path] = text;
  return out;
}

// On a path present in both maps the text from `a` wins, because insert leaves existing keys
// alone. `a` is taken by value, so shared constants such as B1 are not altered.
std::map<std::string, std::string> merged(std::map<std::string, std::string> a,
                                          const std::map<std::string, std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// The message of the Error a call throws.
const auto install_error_of = testing::message_of<Error>;

// The wording for a failed swap whose cause has no advice of its own, such as an I/O error.
// Permission and busy errors get other texts, spelled out in ARefusalSaysWhatToDo.
std::string swap_failure(const std::string& error) {
  return "could not replace the addon folders (" + error +
         "); the old copy is still in place. Close anything that has a Trailvex file open and "
         "try again.";
}

// A client with build b1 installed and recorded, an old-name folder left from long ago,
// and two other addons.
struct Installed : ::testing::Test {
  TempDir dir;
  // Built from dir's path, so it has to be declared after dir.
  GameClient client{dir.path()};
  // The dates matter: b1 is earlier than b2, so going from b1 to b2 counts as an update and is not
  // refused as an older build.
  Build b1 = make_build("b1", B1, "2026-10-01T00:00:00Z");
  Build b2 = make_build("b2", B2, "2026-10-18T01:36:42Z");
  // TolvaneCoachNext is among the folders the package manages, yet neither B1 nor B2 ships it. An
  // install that swaps folders moves it aside and puts nothing in its place.
  std::map<std::string, std::string> next_name = {{"TolvaneCoachNext/TolvaneCoachNext.toc", "old"},
                                                  {"TolvaneCoachNext/Next.lua", "next"}};

  // Puts the files and the record down directly instead of calling install, so a fault in install
  // cannot spoil the starting state. The record is written with json_indented, the same form the
  // tests expect install to write.
  void SetUp() override {
    client.add(OTHERS);
    client.add(next_name);
    client.add(B1);
    write_text(client.state() / "installed.json", json_indented(b1.manifest));
  }
  // Covers AddOns only. Tests that must also notice a change to the record or the kept copy hash
  // client.game() instead.
  std::string addons_hash() const { return tree_hash(client.addons()); }
  std::string record() const { return read_text(client.state() / "installed.json"); }
};

TEST(Install, FirstInstallIntoAnEmptyClient) {
  TempDir dir;
  GameClient client(dir.path());
  Build b2 = make_build("b2", B2);
  installer::Result result = installer::install(client.game(), b2.typed(), b2.files);
  EXPECT_EQ(result.package, "tolvane-coach");
  EXPECT_EQ(result.build, "b2");
  EXPECT_EQ(result.previous, std::nullopt);
  EXPECT_EQ(result.needs, Needs::restart);
  EXPECT_TRUE(result.changed.empty());
  // The answer carries the record just written, as reading it gives it.
  EXPECT_EQ(result.recorded, installed(client.game(), "tolvane-coach"));
  ASSERT_TRUE(result.recorded);
  EXPECT_EQ(result.recorded->build, "b2");
  EXPECT_EQ(contents(client.addons()), B2);
  EXPECT_TRUE(fs::is_directory(client.state() / "previous"));
  // The folder for the replaced copy is made even when there was nothing to move into it.
  EXPECT_TRUE(tree_list(client.state() / "previous").empty());
  EXPECT_EQ(tree_list(client.state()), (std::vector<std::string>{"installed.json", "previous"}))
      << "no staging/, no journal, no previous/installed.json";
  EXPECT_EQ(read_text(client.state() / "installed.json"), json_indented(b2.manifest));
  // The two spaces before the first note are two levels of nesting at one space each. The doubled
  // backslash makes the test look for the six characters of the escape, not for the letter itself.
  EXPECT_NE(read_text(client.state() / "installed.json").find("\"notes\": [\n  \"K\\u00f6ln"),
            std::string::npos)
      << "indent of one space, non-ASCII escaped, keys in the manifest's order:\n"
      << read_text(client.state() / "installed.json");
}

TEST(Install, AHandInstalledCopyIsKeptWithoutARecord) {
  TempDir dir;
  GameClient client(dir.path());
  // These are owned folders with no installed.json to describe them. They are moved to previous/
  // like a recorded copy, but no record goes with them, and that is why the roll back below is
  // refused although the files are there.
  std::map<std::string, std::string> by_hand = {{"Trailvex/Trailvex.toc", "by hand"},
                                                {"Trailvex/mine.lua", "mine"},
                                                {"TolvaneCoachNext/Next.lua", "next"}};
  client.add(by_hand);
  Build b2 = make_build("b2", B2);
  installer::Result result = installer::install(client.game(), b2.typed(), b2.files);
  EXPECT_EQ(result.previous, std::nullopt);
  EXPECT_EQ(result.needs, Needs::restart);
  EXPECT_EQ(contents(client.addons()), B2);
  EXPECT_EQ(contents(client.state() / "previous"), by_hand);
  EXPECT_EQ(install_error_of([&] { roll_back(client.game(), "tolvane-coach"); }),
            "there is no earlier copy to go back to");
}

TEST_F(Installed, TheSameBuildWithoutChangesWritesNothing) {
  // Hashing the whole game folder proves that no record, previous/ or staging/ was written either.
  // TolvaneCoachNext is still in AddOns here, so a leftover old-name folder alone does not cause a
  // reinstall.
  std::string before = tree_hash(client.game());
  installer::Result result = installer::install(client.game(), b1.typed(), b1.files);
  EXPECT_EQ(result.needs, Needs::nothing);
  EXPECT_EQ(result.previous, "b1");
  EXPECT_TRUE(result.changed.empty());
  EXPECT_EQ(result.advice(), "Trailvex 1.0 b1 is already installed.") << "the version label";
  EXPECT_EQ(tree_hash(client.game()), before);
  ASSERT_TRUE(result.recorded) << "the build in place is the record";
  EXPECT_EQ(result.recorded, installed(client.game(), "tolvane-coach"));
  EXPECT_EQ(result.recorded->build, "b1");
}

TEST_F(Installed, ALeftoverStagingFolderGoesEvenWhenNothingIsWritten) {
  write_text(client.state() / "staging" / "Trailvex" / "half.lua", "from a stopped install");
  // AddOns and the record are compared separately, because a hash of the whole game folder would
  // differ once the staging folder is removed.
  std::string addons = addons_hash(), recorded = record();
  EXPECT_EQ(installer::install(client.game(), b1.typed(), b1.files).needs, Needs::nothing);
  EXPECT_FALSE(fs::exists(client.state() / "staging"));
  EXPECT_EQ(addons_hash(), addons);
  EXPECT_EQ(record(), recorded);
}

TEST_F(Installed, TheSameBuildOverLocalChangesIsWrittenAgain) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> changed;
  } cases[] = {
      {"edited",
       [&] { write_text(client.addons() / "Trailvex/core.lua", "my edit"); },
       {"changed Trailvex/core.lua"}},
      {"deleted",
       [&] { fs::remove(client.addons() / "Trailvex_Mail/mail.lua"); },
       {"missing Trailvex_Mail/mail.lua"}},
      {"added",
       [&] { write_text(client.addons() / "Trailvex/guides/mine.lua", "mine"); },
       {"added Trailvex/guides/mine.lua"}},
  };
  // The cases run one after another on the same client. Each install restores B1, so the next
  // change starts from a clean copy, and previous/ must then hold only the latest replaced copy,
  // not a pile of all of them.
  for (const Case& c : cases) {
    c.change();
    // Taken after the change and before the install, so it is exactly what should be moved aside.
    // In the first case it includes TolvaneCoachNext; in the later ones that folder has already
    // left AddOns.
    std::map<std::string, std::string> edited = contents(client.addons());
    installer::Result result = installer::install(client.game(), b1.typed(), b1.files);
    // Even with a file deleted or added on disk a reload is enough: the recorded build and the new
    // one are both b1 and list the same files.
    EXPECT_EQ(result.needs, Needs::reload) << c.what;
    EXPECT_EQ(result.changed, c.changed) << c.what;
    EXPECT_EQ(result.advice(), "Installed Trailvex 1.0 b1 (was 1.0 b1). In game, type /reload.");
    EXPECT_EQ(contents(client.addons()), merged(B1, OTHERS)) << c.what;
    // The edited copy (and the old-name folder) are what was moved aside.
    std::map<std::string, std::string> kept;
    for (const auto& [path, text] : edited)
      if (!OTHERS.count(path)) kept[path] = text;
    // The record that was in place travels with the folders it describes. Here it equals the new
    // one, since b1 replaces b1.
    kept["installed.json"] = json_indented(b1.manifest);
    EXPECT_EQ(contents(client.state() / "previous"), kept) << c.what;
    EXPECT_TRUE(local_changes(client.game(), "tolvane-coach").empty());
  }
}

TEST_F(Installed, AnUpdateMovesEveryOwnedFolderAside) {
  // Read before the install, because this text must turn up unchanged as previous/installed.json,
  // where it later serves the roll back.
  std::string before = record();
  installer::Result result = installer::install(client.game(), b2.typed(), b2.files);
  EXPECT_EQ(result.previous, "b1");
  EXPECT_EQ(result.needs, Needs::restart);  // files were added
  EXPECT_EQ(contents(client.addons()), merged(B2, OTHERS))
      << "TolvaneCoachNext, which b2 does not ship, has left AddOns";
  EXPECT_EQ(contents(client.state() / "previous"),
            merged(merged(B1, next_name), {{"installed.json", before}}));
  EXPECT_EQ(record(), json_indented(b2.manifest));
  EXPECT_FALSE(fs::exists(client.state() / "staging"));
}

TEST_F(Installed, OnlyLuaContentsChangedNeedsAReload) {
  std::map<std::string, std::string> files = B1;
  // The path set stays the same and only a .lua text differs, which is the case that needs no
  // restart.
  files["Trailvex/core.lua"] = "core 1.1";
  Build patch = make_build("b1.1", files, "2026-10-02T00:00:00Z");
  installer::Result result = installer::install(client.game(), patch.typed(), patch.files);
  EXPECT_EQ(result.needs, Needs::reload);
  EXPECT_EQ(result.advice(), "Installed Trailvex 1.0 b1.1 (was 1.0 b1). In game, type /reload.");
  // This build is compared with b1.1, installed just above. No file is added or removed, so the
  // changed .toc alone raises the answer from reload to restart. The dates rise by a day each time
  // so that neither build is refused as older.
  files["Trailvex/Trailvex.toc"] = "## Interface: 11508\n";
  Build toc = make_build("b1.2", files, "2026-10-03T00:00:00Z");
  EXPECT_EQ(installer::install(client.game(), toc.typed(), toc.files).needs, Needs::restart);
}

TEST_F(Installed, AnOlderBuildNeedsAllowOlder) {
  // The extra file makes b0 differ from b1 in content as well as in date, so the refusal cannot be
  // mistaken for the case where nothing needs writing.
  Build older = make_build("b0", merged(B1, {{"Trailvex/old.lua", "0"}}), "2026-09-01T00:00:00Z");
  std::string before = tree_hash(client.game());
  EXPECT_EQ(
      install_error_of([&] { installer::install(client.game(), older.typed(), older.files); }),
      "the source offers 1.0 b0, older than the installed 1.0 b1; not installed");
  EXPECT_EQ(tree_hash(client.game()), before);
  // The last argument allows an older build. The replaced b1 is still reported as the previous
  // build, as in an ordinary update.
  installer::Result result = installer::install(client.game(), older.typed(), older.files, true);
  EXPECT_EQ(result.build, "b0");
  EXPECT_EQ(result.previous, "b1");
  EXPECT_EQ(record(), json_indented(older.manifest));
}

TEST_F(Installed, RollBackPutsTheReplacedCopyBackOnce) {
  installer::install(client.game(), b2.typed(), b2.files);
  EXPECT_EQ(roll_back(client.game(), "tolvane-coach"), "b1");
  // Trailvex_Guild, which only b2 had, is gone again. TolvaneCoachNext does not come back,
  // although the install had moved it to previous/: the roll back restores the folders of b1, and
  // previous/ is then removed.
  EXPECT_EQ(contents(client.addons()), merged(B1, OTHERS));
  EXPECT_EQ(record(), json_indented(b1.manifest));
  EXPECT_FALSE(fs::exists(client.state() / "previous"));
  EXPECT_FALSE(fs::exists(client.state() / "staging"));
  EXPECT_TRUE(local_changes(client.game(), "tolvane-coach").empty());
  std::string after = tree_hash(client.game());
  // b2 was not kept when b1 came back, so a second roll back has nothing to return to and must
  // leave the game folder as it is.
  EXPECT_EQ(install_error_of([&] { roll_back(client.game(), "tolvane-coach"); }),
            "there is no earlier copy to go back to");
  EXPECT_EQ(tree_hash(client.game()), after);
}

TEST_F(Installed, RollBackRefusesWhenAKeptFolderIsGone) {
  installer::install(client.game(), b2.typed(), b2.files);
  // One of b1's two folders is taken out of the kept copy. The unchanged hash below shows that
  // this is noticed before the first folder moves; otherwise the player would end up with half of
  // b1.
  fs::remove_all(client.state() / "previous" / "Trailvex_Mail");
  std::string before = tree_hash(client.game());
  EXPECT_EQ(install_error_of([&] { roll_back(client.game(), "tolvane-coach"); }),
            "the earlier copy of Trailvex_Mail is gone; reinstall instead");
  EXPECT_EQ(tree_hash(client.game()), before);
}

TEST_F(Installed, RollBackOfAnUnknownPackageOrClient) {
  EXPECT_EQ(install_error_of([&] { roll_back(client.game(), "annalore"); }),
            "this app does not know the package 'annalore'; update the companion app");
  EXPECT_EQ(install_error_of([&] { roll_back(dir / "nowhere", "tolvane-coach"); }),
            (dir / "nowhere").string() +
                " has no Interface/AddOns folder; choose the game's client folder, such as "
                "_classic_beta_, under Game folder in the Trailvex window.");
}

TEST_F(Installed, RememberRecordsWithoutTouchingAddOns) {
  // Build id and file list stay those of b1; only the version and notes differ. The record can
  // then be replaced without a swap, as the files in AddOns still match it.
  ordered_json relabelled = b1.manifest;
  relabelled["version"] = "1.0.1";
  relabelled["notes"] = {"Same files, new notes"};
  std::string before = addons_hash();
  remember(client.game(), read_manifest(relabelled));
  EXPECT_EQ(record(), json_indented(relabelled));
  EXPECT_EQ(addons_hash(), before);
  EXPECT_EQ(installed(client.game(), "tolvane-coach")->json, relabelled);
  EXPECT_EQ(installed(client.game(), "tolvane-coach")->version, "1.0.1");
}

TEST_F(Installed, ADamagedRecordIsTreatedAsNothingRecorded) {
  // JSON cut off in the middle, as an interrupted write would leave it. The install must neither
  // fail on it nor trust any part of it, so it goes on as if this were a first install.
  write_text(client.state() / "installed.json", "{\"build\": \"b1\", \"fi");
  std::map<std::string, std::string> player =
      only(contents(client.addons()), {"Trailvex", "Trailvex_Mail", "TolvaneCoachNext"});
  installer::Result result = installer::install(client.game(), b1.typed(), b1.files);
  EXPECT_EQ(result.previous, std::nullopt);
  // The files on disk already equal b1, but without a readable record there is no earlier build to
  // compare with, so everything is written again and a restart is asked for.
  EXPECT_EQ(result.needs, Needs::restart);
  EXPECT_EQ(contents(client.addons()), merged(B1, OTHERS));
  EXPECT_EQ(contents(client.state() / "previous"), player) << "the player's folders are kept";
  EXPECT_EQ(record(), json_indented(b1.manifest));
}

TEST(Install, RefusesABuildThatWritesOutsideItsFolders) {
  struct Case {
    const char* what;
    Build build;
    std::string message;
  } cases[] = {
      {"a path with ..", make_build("x", {{"Trailvex/../../escape.lua", "x"}}, "", {{"Trailvex"}}),
       "refusing a file outside the addon folders: Trailvex/../../escape.lua"},
      {"a file at the top", make_build("x", {{"top.lua", "x"}}, "", {{"Trailvex"}}),
       "refusing a file outside the addon folders: top.lua"},
      {"an absolute path", make_build("x", {{"/tmp/x.lua", "x"}}, "", {{"Trailvex"}}),
       "refusing a file outside the addon folders: /tmp/x.lua"},
      {"another addon's folder", make_build("x", {{"OtherAddon/x.lua", "x"}}, "", {{"Trailvex"}}),
       "refusing to write OtherAddon: tolvane-coach only manages Trailvex, Trailvex_HordeGuides, "
       "Trailvex_Mail, Trailvex_Guild, TolvaneCoachNext, TolvaneCoachVK, TolvaneCoachMail, "
       "Trailvex_BankMail"},
      {"an addon the package does not own",
       make_build("x", {{"Trailvex/a.lua", "x"}}, "", {{"Trailvex", "OtherAddon"}}),
       "the build names folders its package does not own: ['Trailvex', 'OtherAddon']"},
  };
  for (Case& c : cases) {
    TempDir dir;
    GameClient client(dir.path());
    client.add(OTHERS);
    // The hash spans the whole temporary folder and not just AddOns, so a file that climbed out
    // through ".." would show as well.
    std::string before = tree_hash(dir.path());
    EXPECT_EQ(install_error_of(
                  [&] { installer::install(client.game(), c.build.typed(), c.build.files); }),
              c.message)
        << c.what;
    EXPECT_EQ(tree_hash(dir.path()), before) << c.what;
  }
  TempDir dir;
  GameClient client(dir.path());
  Build b1 = make_build("b1", B1);
  Files extra = b1.files;
  // The files handed over must match the manifest in both directions. One that is not listed is
  // refused by name; those that are absent are reported as a count, two in the case below.
  extra["Trailvex/unlisted.lua"] = "x";
  EXPECT_EQ(install_error_of([&] { installer::install(client.game(), b1.typed(), extra); }),
            "the zip holds a file the signed build does not list: "
            "Trailvex/unlisted.lua");
  Files fewer = b1.files;
  fewer.erase("Trailvex/core.lua");
  fewer.erase("Trailvex_Mail/mail.lua");
  EXPECT_EQ(install_error_of([&] { installer::install(client.game(), b1.typed(), fewer); }),
            "the zip is missing 2 files of the signed build");
  ordered_json broken = b1.manifest;
  broken.erase("build");
  // A manifest without its build id never reaches the installer: the form check
  // refuses it.
  EXPECT_EQ(
      install_error_of([&] { installer::install(client.game(), read_manifest(broken), b1.files); }),
      "the build's manifest is malformed: `build` is missing or not a text");
  // None of the refused installs above got as far as putting a folder in AddOns.
  EXPECT_TRUE(tree_list(client.addons()).empty());
}

// While it lives, the k-th rename of a folder (1-based) fails with `error`; every folder
// rename is counted. The journal's own file renames are not counted.
class FailingRename {
 public:
  // The hook captures `this`, so the object must stay where it was built. It throws from within
  // the rename call, which the caller sees as the system refusing that rename.
  explicit FailingRename(int fail_at, std::errc error = std::errc::permission_denied)
      : disk_(
            [this, fail_at, error](DiskOp op, int, int, const fs::path& from, const fs::path& to) {
              // The source must still be a folder at this point, so the test relies on the hook
              // running before the rename is carried out.
              if (op != DiskOp::rename || !fs::is_directory(from)) return;
              // Equality, not "at least": only one rename fails, and the moves that undo the
              // earlier ones go through. They are counted too.
              if (++calls == fail_at)
                throw fs::filesystem_error("injected", from, to, std::make_error_code(error));
            }),
        use_(disk_) {}
  int calls = 0;

 private:
  // Declared before use_, so it is built first and destroyed last; the override never outlives the
  // disk it was given.
  FaultDisk disk_;
  DiskOverride use_;
};

TEST_F(Installed, AFailedRenameAtAnyPointLeavesTheOldCopy) {
  // b2 moves Trailvex, Trailvex_Mail and TolvaneCoachNext aside (3) and puts Trailvex,
  // Trailvex_Mail and Trailvex_Guild in place (3).
  const int renames = 6;
  std::string addons = addons_hash(), recorded = record();
  for (int k = 1; k <= renames; ++k) {
    FailingRename rename{k, std::errc::io_error};
    EXPECT_EQ(install_error_of([&] { installer::install(client.game(), b2.typed(), b2.files); }),
              swap_failure("a file could not be changed"))
        << "rename " << k;
    // For k = 4 the three folders are aside and the fourth rename fails: 4 attempts plus 3 moves
    // back make 7. For k = 1 nothing was moved, so the count stays at 1.
    EXPECT_EQ(rename.calls, k + (k - 1)) << "the k-1 renames made were undone, last first";
    EXPECT_EQ(addons_hash(), addons) << "rename " << k;
    EXPECT_EQ(record(), recorded) << "rename " << k;
    EXPECT_FALSE(fs::exists(client.state() / "staging")) << "rename " << k;
    EXPECT_FALSE(fs::exists(client.state() / "swap.json")) << "rename " << k;
    EXPECT_TRUE(tree_list(client.state() / "previous").empty()) << "rename " << k;
  }
  // A failure set for rename 7 is never reached, which proves that 6 is the full count and that
  // the loop above missed no step.
  FailingRename beyond{renames + 1, std::errc::io_error};
  installer::install(client.game(), b2.typed(), b2.files);
  EXPECT_EQ(beyond.calls, renames);
  EXPECT_EQ(contents(client.addons()), merged(B2, OTHERS));
}

// The player reads the reason in their words; the system's own reason and the folders are
// the detail, for the log.
TEST_F(Installed, TheFailureSaysWhyAndKeepsTheSystemsReasonForTheLog) {
  FailingRename failing{2, std::errc::io_error};
  try {
    installer::install(client.game(), b2.typed(), b2.files);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), swap_failure("a file could not be changed"));
    EXPECT_EQ(e.kind(), Error::Kind::disk);
    EXPECT_NE(e.detail().find(std::make_error_code(std::errc::io_error).message()),
              std::string::npos)
        << e.detail();
    EXPECT_NE(e.detail().find("AddOns"), std::string::npos) << e.detail();
  }
}

// A refusal gets its cause and the next step: a folder the account may not change is named
// with how to give the right; a folder the system calls busy is named as held open.
TEST_F(Installed, ARefusalSaysWhatToDo) {
  const std::string head = "The addon folders were not replaced; the old copy is still in place. ";
  auto shown = [](const fs::path& path) { return path.string(); };
  {
    FailingRename denied{1, std::errc::permission_denied};
    std::string message =
        install_error_of([&] { installer::install(client.game(), b2.typed(), b2.files); });
    // A refused permission names AddOns itself and not the folder being moved, because renaming an
    // entry needs the right to change the folder that holds it.
    EXPECT_EQ(message, head + "Your account may not change files in " + shown(client.addons()) +
                           ". Give it the right to, then choose Check now.");
    EXPECT_EQ(message.find("administrator"), std::string::npos);
  }
  {
    FailingRename busy{2, std::errc::device_or_resource_busy};
    std::string message =
        install_error_of([&] { installer::install(client.game(), b2.typed(), b2.files); });
    // The second rename moves Trailvex_Mail aside.
    EXPECT_EQ(message, head + "Trailvex could not change " +
                           shown(client.addons() / "Trailvex_Mail") +
                           ": another program has it open, most likely the game or an "
                           "antivirus scan. Close the game, wait a minute, then choose Check "
                           "now.");
  }
  {
    // Selects the Windows wording whatever system the test runs on. Only part of the message is
    // compared, so the text after "Modify" is not fixed by this test.
    PlatformOverride windows(true, false);
    FailingRename denied{1, std::errc::permission_denied};
    std::string message =
        install_error_of([&] { installer::install(client.game(), b2.typed(), b2.files); });
    EXPECT_NE(
        message.find("Your Windows account may not change files in " + shown(client.addons()) +
                     ". Give it that right: right-click the folder, choose Properties, "
                     "Security, Edit, select Users and tick Modify"),
        std::string::npos)
        << message;
  }
  // Three failed installs in a row have left each folder in its place, the old-name one included.
  EXPECT_EQ(contents(client.addons()), merged(B1, merged(next_name, OTHERS)));
}

TEST_F(Installed, AnUndoThatFailsIsFinishedByTheNextCall) {
  std::string addons = addons_hash(), recorded = record();
  // The fifth rename fails, and so does the first move back.
  {
    int calls = 0;
    FaultDisk failing([&](DiskOp op, int, int, const fs::path& from, const fs::path& to) {
      if (op != DiskOp::rename || !fs::is_directory(from)) return;
      // The increment happens in the first comparison, so the second sees the same count. Call 5
      // would put the new Trailvex_Mail in place; call 6 is the first step of undoing, and its
      // failure leaves AddOns between the two builds.
      if (++calls == 5 || calls == 6)
        throw fs::filesystem_error("injected", from, to,
                                   std::make_error_code(std::errc::permission_denied));
    });
    DiskOverride use(failing);
    EXPECT_THROW(installer::install(client.game(), b2.typed(), b2.files), fs::filesystem_error);
  }
  EXPECT_NE(addons_hash(), addons);
  // The journal stays behind when the undo could not finish. recover needs it to put the old
  // folders back, and returns true when it did so; with the journal gone, the second call returns
  // false.
  EXPECT_TRUE(fs::exists(client.state() / "swap.json"));
  EXPECT_EQ(record(), recorded);
  EXPECT_TRUE(installer::recover(client.game(), "tolvane-coach"));
  EXPECT_EQ(addons_hash(), addons);
  EXPECT_EQ(record(), recorded);
  EXPECT_FALSE(fs::exists(client.state() / "swap.json"));
  EXPECT_FALSE(installer::recover(client.game(), "tolvane-coach"));
  installer::Result result = installer::install(client.game(), b2.typed(), b2.files);
  EXPECT_EQ(result.previous, "b1");
  EXPECT_EQ(contents(client.addons()), merged(B2, OTHERS));
}

TEST_F(Installed, ARollBackThatFailsPartWayChangesNothing) {
  installer::install(client.game(), b2.typed(), b2.files);
  // Hashes the kept copy of b1 along with AddOns and the record. A failed roll back must leave
  // that copy whole, or the successful one after the loop would have nothing to restore.
  std::string game = tree_hash(client.game());
  // Three folders of b2 go aside, then b1's two come back.
  for (int k = 1; k <= 5; ++k) {
    FailingRename rename{k};
    EXPECT_THROW(roll_back(client.game(), "tolvane-coach"), fs::filesystem_error);
    EXPECT_EQ(tree_hash(client.game()), game) << "rename " << k;
  }
  EXPECT_EQ(roll_back(client.game(), "tolvane-coach"), "b1");
  EXPECT_EQ(contents(client.addons()), merged(B1, OTHERS));
}

// Reading a file or listing a folder moves its access time forward when it was not later
// than the modification time (relatime); a time set well in the past shows any read.
// stat() itself does not count as a read.
const long long PAST = 1'000'000'000;

// Gives -1 when stat fails. That never equals PAST, so a watched file that was moved or deleted
// fails the check just like one that was read.
long long atime(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<long long>(info.st_atim.tv_sec);
}

// Tries out on a scratch file whether a read shows up here. On a file system mounted without
// access times it stays at PAST, the result is false, and the checks built on it are skipped.
bool reads_are_seen(const fs::path& probe) {
  write_text(probe, "probe");
  testing::set_mtime(probe, PAST);
  read_text(probe);
  return atime(probe) != PAST;
}

TEST_F(Installed, OtherAddonsAreNeverMovedReadOrDeleted) {
  std::map<std::string, std::string> hashes;
  std::vector<fs::path> watched;
  for (const char* other : {"OtherAddon", "Trailvex_Extra"}) {
    fs::path root = client.addons() / other;
    hashes[other] = tree_hash(root);
    watched.push_back(root);
    for (const std::string& name : tree_list(root)) watched.push_back(root / name);
  }
  // Has to come after the hashing and listing above, since both read the watched files and folders
  // and would move their access times themselves.
  for (const fs::path& path : watched) testing::set_mtime(path, PAST);
  bool seen = reads_are_seen(dir / "probe");
  auto untouched = [&](const char* step) {
    if (!seen) return;
    for (const fs::path& path : watched) EXPECT_EQ(atime(path), PAST) << path << " " << step;
  };
  installer::install(client.game(), b2.typed(), b2.files);
  untouched("installing");
  // Without this edit b2 would already be in place and the second install would write nothing, so
  // no swap would be exercised.
  write_text(client.addons() / "Trailvex/core.lua", "edit");
  local_changes(client.game(), "tolvane-coach");
  installer::install(client.game(), b2.typed(), b2.files);
  untouched("reinstalling");
  roll_back(client.game(), "tolvane-coach");
  untouched("rolling back");
  {
    // The roll back returned the edited copy of b2, so installing b2 once more still has a change
    // to replace. It moves b2's three folders aside and fails on the third.
    FailingRename rename{3};
    EXPECT_THROW(installer::install(client.game(), b2.typed(), b2.files), Error);
  }
  untouched("failing");
  if (!seen) std::cout << "access times are not kept here; only the contents are compared\n";
  // Left to the end because hashing reads the files. This comparison counts even where access
  // times are not kept.
  for (const auto& [other, hash] : hashes) EXPECT_EQ(tree_hash(client.addons() / other), hash);
}

TEST_F(Installed, TheSwapHoldsTheGuard) {
  // Taken before the thread starts, so the install cannot slip through the guard first.
  std::unique_lock hold(exit_guard());
  std::string recorded = record();
  std::atomic<bool> done = false;
  // The thread has the same name as the namespace. A name in front of :: is looked up only among
  // namespaces, types and templates, so the call inside still reaches installer::install.
  std::thread installer([&] {
    installer::install(client.game(), b2.typed(), b2.files);
    done = true;
  });
  // The install stages everything, then waits for the guard before the first rename.
  // (The build's manifest is staged beside its folders.)
  auto staged = [&] {
    std::map<std::string, std::string> files = contents(client.state() / "staging");
    // erase works on the local map and returns 1 only if build.json was there. A tree that is
    // still being written compares unequal and is simply looked at again.
    return files.erase("build.json") == 1 && files == B2;
  };
  // Waits up to 600 times 100 ms, one minute, and goes on as soon as the staging is complete.
  for (int i = 0; i < 600 && !staged(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(staged());
  // Gives an install that ignored the guard time to start renaming; checking at once could pass
  // merely because the thread had not got that far.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  EXPECT_EQ(record(), recorded);
  EXPECT_EQ(contents(client.addons()), merged(merged(B1, next_name), OTHERS));
  // Must come before the join: the install is waiting for this lock, so joining first would never
  // return.
  hold.unlock();
  installer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(record(), json_indented(b2.manifest));
}

}  // namespace
}  // namespace trailvex
