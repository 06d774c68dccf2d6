// The swaps by renames (with seams that fail each step), the clean-up, and starting the new
// copy as a real child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kit/checks.h"
#include "kit/fault_disk.h"
#include "kit/temp_dir.h"
#include "selfupdate.h"
#include "selfupdate_testing.h"
#include "desktop.h"
#include "disk_testing.h"
#include "system_layout.h"
#include "system_testing.h"

namespace trailvex {
namespace {

using testing::DiskOp;
using testing::FaultDisk;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The tests compare only this start and the tail below, because the reason between the brackets
// differs with the step that failed.
const std::string NOT_REPLACED_HEAD = "could not replace the app (";
const std::string NOT_REPLACED_TAIL = "); it carries on as it was";
const std::string NOT_ONE = "the app update does not hold exactly one .app; it was not installed";

// The message of the Error a call throws.
const auto failure_of = testing::message_of<Error>;

// Checks both ends of the message and leaves the reason between them free. rfind with position 0
// can match only at the very start, so a message with anything before the head gives npos and
// fails.
void expect_not_replaced(const std::string& message) {
  EXPECT_EQ(message.rfind(NOT_REPLACED_HEAD, 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(NOT_REPLACED_TAIL)) << message;
}

// Lists one level of the folder, hidden entries included, which is how a forgotten temporary file
// or folder shows up. The sort is needed because directory_iterator promises no order, and the
// callers compare against fixed lists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Returned, not thrown, so that a fault hook reads `throw refused(p)`. The permission_denied code
// matters: the executable test expects it to come out as Kind::no_permission with "Permission
// denied" in the detail.
fs::filesystem_error refused(const fs::path& path) {
  return fs::filesystem_error("refused", path, std::make_error_code(std::errc::permission_denied));
}

// ---- The executable swap ----

struct ExeFixture {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  TempDir dir;
  fs::path exe = dir / "Trailvex.exe";
  fs::path old_exe = dir / "Trailvex.old.exe";
  fs::path new_exe = dir / "Trailvex.new.exe";
  ExeFixture() { write_text(exe, "running"); }
};

TEST(ExeSwap, ALeftoverIsRemovedFirstAndTheNewBuildTakesTheName) {
  ExeFixture f;
  write_text(f.old_exe, "leftover");
  // Makes the running file executable, so that the last check can tell whether the new file under
  // the same name can be started too.
  fs::permissions(f.exe, fs::perms::owner_all);
  EXPECT_EQ(_swap_exe("new build", f.exe), f.exe);
  EXPECT_EQ(read_text(f.exe), "new build");
  // "running" here, not "leftover", shows that the running file was moved aside into this name
  // after the earlier leftover had gone.
  EXPECT_EQ(read_text(f.old_exe), "running");
  EXPECT_FALSE(fs::exists(f.new_exe));
  EXPECT_EQ(names_in(f.dir.path()), (std::vector<std::string>{"Trailvex.exe", "Trailvex.old.exe"}));
  EXPECT_EQ(fs::status(f.exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

// Each pass makes one step of the swap fail and then expects the same end state, whether the step
// came before or after the running file was moved aside.
TEST(ExeSwap, EveryFailingStepLeavesTheRunningFileAndNoNewFile) {
  enum Step { WRITE, REMOVE_OLD, RENAME_RUNNING, RENAME_NEW };
  for (Step step : {WRITE, REMOVE_OLD, RENAME_RUNNING, RENAME_NEW}) {
    SCOPED_TRACE(step);
    ExeFixture f;
    // Gives the REMOVE_OLD step something to remove.
    write_text(f.old_exe, "leftover");
    // The hook sees each disk operation before it takes effect, with its kind and path; throwing
    // from it makes that operation fail, and returning lets it go ahead.
    FaultDisk disk([&](DiskOp op, int, int, const fs::path& p, const fs::path&) {
      if (step == WRITE && op == DiskOp::write) {
        write_text(p, "half");  // a partial file that must not stay behind
        throw refused(p);
      }
      if (step == REMOVE_OLD && op == DiskOp::remove && p == f.old_exe) throw refused(p);
      // For a rename, p is the name being moved away. RENAME_NEW fails when the running file
      // already sits under the old name, so "running" can be read from f.exe below only if the
      // swap moved it back; that rename starts from f.old_exe, which this condition lets through.
      if (op == DiskOp::rename &&
          ((step == RENAME_RUNNING && p == f.exe) || (step == RENAME_NEW && p == f.new_exe)))
        throw refused(p);
    });
    // Declared after the disk, so it ends first and the override never points at a disk that is
    // gone.
    DiskOverride use(disk);
    std::string message = failure_of([&] { _swap_exe("new build", f.exe); });
    expect_not_replaced(message);
    // The same words for all four steps: the message names neither the step nor the file.
    EXPECT_EQ(message, NOT_REPLACED_HEAD + "the system did not let Trailvex change a file" +
                           NOT_REPLACED_TAIL);
    // The refusal is told by its kind; the system's own words are kept for the log.
    try {
      // The swap can be run a second time because the first failure left the running file in
      // place. The same step fails again, and this time the Error itself is looked at instead of
      // its message alone.
      _swap_exe("new build", f.exe);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::no_permission);
      EXPECT_NE(e.detail().find("Permission denied"), std::string::npos) << e.detail();
    }
    EXPECT_EQ(read_text(f.exe), "running");
    EXPECT_FALSE(fs::exists(f.new_exe));
  }
}

// ---- The bundle swap ----

// An unpacker that writes the entries of a map (path -> text; a path ending in "/" is a
// folder) into the target folder, and checks that it was handed the archive's bytes.
Unpacker tree(std::map<std::string, std::string> entries, std::string expected = "zip bytes") {
  // Captures copies, because the unpacker runs after tree() has returned and its parameters are
  // gone.
  return [entries, expected](const fs::path& archive, const fs::path& folder) {
    EXPECT_EQ(read_text(archive), expected);
    for (const auto& [path, text] : entries) {
      // "Trailvex.app/Contents/Resources/" becomes an empty folder, while "Trailvex.app" without
      // the slash becomes a plain file of that name, which one of the refusal cases relies on.
      if (path.ends_with("/"))
        fs::create_directories(folder / path);
      else
        write_text(folder / path, text);
    }
  };
}

// The bundle lies in a folder of its own inside the temporary one, so that listing `apps` shows
// exactly what a swap left beside the bundle.
struct BundleFixture {
  TempDir dir;
  fs::path apps = dir / "Applications";
  fs::path bundle = apps / "Trailvex.app";
  fs::path old_bundle = apps / "Trailvex.old.app";
  BundleFixture() { write_text(bundle / "Contents/MacOS/Trailvex", "running"); }
  // Only for tests that wrote no old bundle: the list must hold the one name, so a
  // Trailvex.old.app would fail it as well as a temporary folder.
  void expect_untouched() {
    EXPECT_EQ(read_text(bundle / "Contents/MacOS/Trailvex"), "running");
    EXPECT_EQ(names_in(apps), std::vector<std::string>{"Trailvex.app"}) << "temporary folder gone";
  }
};

TEST(BundleSwap, AnArchiveWithoutExactlyOneBundleIsRefused) {
  // No .app at all, two of them, a plain file that merely has the name, and an empty archive.
  const std::map<std::string, std::string> cases[] = {
      {{"README.txt", "no bundle"}},
      {{"Trailvex.app/Contents/MacOS/Trailvex", "a"}, {"Other.app/Contents/MacOS/Other", "b"}},
      {{"Trailvex.app", "a file, not a bundle"}},
      {}};
  for (const auto& entries : cases) {
    SCOPED_TRACE(entries.size());
    BundleFixture f;
    // The whole message is compared: an archive with the wrong contents is told in its own words,
    // without the "could not replace the app" frame that failing steps get.
    EXPECT_EQ(failure_of([&] { _swap_bundle("zip bytes", f.bundle, tree(entries)); }), NOT_ONE);
    f.expect_untouched();
  }
}

TEST(BundleSwap, SuccessPutsTheNewBundleInPlaceAndKeepsTheOldForTheCleanUp) {
  BundleFixture f;
  write_text(f.old_bundle / "Contents/MacOS/Trailvex", "leftover");
  // The extra top-level __MACOSX folder must not count as a second bundle, and the empty Resources
  // folder must arrive with the rest.
  auto unpack = tree({{"Trailvex.app/Contents/MacOS/Trailvex", "new"},
                      {"Trailvex.app/Contents/Resources/", ""},
                      {"__MACOSX/", ""}});
  EXPECT_EQ(_swap_bundle("zip bytes", f.bundle, unpack), f.bundle);
  EXPECT_EQ(read_text(f.bundle / "Contents/MacOS/Trailvex"), "new");
  EXPECT_TRUE(fs::is_directory(f.bundle / "Contents/Resources"));
  EXPECT_EQ(read_text(f.old_bundle / "Contents/MacOS/Trailvex"), "running");
  EXPECT_EQ(names_in(f.apps), (std::vector<std::string>{"Trailvex.app", "Trailvex.old.app"}));

  // The swap itself leaves the previous bundle under the old name; only this later call removes
  // it.
  selfupdate::clean_up(f.bundle);
  EXPECT_EQ(names_in(f.apps), std::vector<std::string>{"Trailvex.app"});
}

TEST(BundleSwap, EveryFailingStepLeavesTheRunningBundleAndNoTemporaryFolder) {
  // Listed in the order the swap takes them. The comparison with REMOVE_OLD at the end of the loop
  // depends on that order, so a new step has to go in at its proper place.
  enum Step { TEMP, WRITE, UNPACK, REMOVE_OLD, RENAME_RUNNING, RENAME_NEW };
  for (Step step : {TEMP, WRITE, UNPACK, REMOVE_OLD, RENAME_RUNNING, RENAME_NEW}) {
    SCOPED_TRACE(step);
    BundleFixture f;
    write_text(f.old_bundle / "Contents/MacOS/Trailvex", "leftover");
    FaultDisk disk([&](DiskOp op, int, int, const fs::path& p, const fs::path& to) {
      // Told by its parent: only a folder made directly beside the bundle is refused, and folders
      // made deeper down pass.
      if (step == TEMP && op == DiskOp::make_folder && p.parent_path() == f.apps) throw refused(p);
      if (step == WRITE && op == DiskOp::write) throw refused(p);
      if (step == REMOVE_OLD && op == DiskOp::remove && p == f.old_bundle) throw refused(p);
      // The new bundle comes from a temporary folder whose name the test does not know, so this
      // rename is recognised by its target. Moving the old bundle back has the same target, and
      // the check on p lets it through; without it the swap could not undo its first rename.
      if (op == DiskOp::rename && ((step == RENAME_RUNNING && p == f.bundle) ||
                                   (step == RENAME_NEW && to == f.bundle && p != f.old_bundle)))
        throw refused(p);
    });
    DiskOverride use(disk);
    Unpacker good = tree({{"Trailvex.app/Contents/MacOS/Trailvex", "new"}});
    // This step fails with the program's own Error and not with a filesystem_error; both must end
    // up inside the same "could not replace" message.
    Unpacker unpack = step == UNPACK ? Unpacker([](const fs::path&, const fs::path&) {
      throw Error("ditto could not unpack the update (exit status 1)");
    })
                                     : good;
    expect_not_replaced(failure_of([&] { _swap_bundle("zip bytes", f.bundle, unpack); }));
    EXPECT_EQ(read_text(f.bundle / "Contents/MacOS/Trailvex"), "running");
    std::vector<std::string> left = names_in(f.apps);
    // The leftover is removed before the running bundle is renamed; no temporary folder stays.
    std::vector<std::string> expected{"Trailvex.app"};
    // Steps up to REMOVE_OLD stop while the leftover is still there. With RENAME_RUNNING (4, above
    // REMOVE_OLD's 3) it has already been removed, so only Trailvex.app is expected.
    if (step <= REMOVE_OLD) expected.push_back("Trailvex.old.app");
    EXPECT_EQ(left, expected);
  }
}

TEST(BundleSwap, TheDefaultUnpackerIsDittoAndAMissingDittoIsAFailure) {
  // The test needs the tool to be absent, so it is skipped where an executable ditto exists.
  if (::access("/usr/bin/ditto", X_OK) == 0) GTEST_SKIP() << "ditto is present here";
  BundleFixture f;
  std::string message = failure_of([&] { _swap_bundle("zip bytes", f.bundle); });
  expect_not_replaced(message);
  // The reason between the brackets has to name the tool, so that the user can tell what was
  // missing.
  EXPECT_NE(message.find("ditto"), std::string::npos) << message;
  f.expect_untouched();
  EXPECT_THROW(_ditto(f.dir / "a.zip", f.dir / "out"), Error);
}

// ---- The program under the Windows launcher ----

// <dir>/Trailvex with the launcher and build b0 running from versions/b0.
struct LauncherFixture {
  TempDir dir;
  // Makes the code under test take its Windows branches for as long as the fixture lives; the
  // first flag is Windows, the second macOS.
  PlatformOverride windows{true, false};
  fs::path top = dir / "Trailvex";
  fs::path launcher = top / "trailvex.exe";
  fs::path versions = top / "versions";
  fs::path running = versions / "b0" / "trailvex.exe";
  LauncherFixture() {
    write_text(launcher, "launcher");
    write_text(running, "running");
    write_text(versions / "current", "b0\n");
  }
  // Reads the file the way the launcher's rules do, through layout::named, so "b0\n" gives "b0"
  // and text that is no build id gives nothing.
  std::optional<std::string> current() const {
    return layout::named(read_text(versions / "current"));
  }
};

TEST(VersionedSwap, TheNewBuildGoesBesideTheRunningOneAndCurrentNamesIt) {
  LauncherFixture f;
  // The folder of the new build may already exist with a partial file in it. The swap must cope
  // with that, and the listing below shows that the .part file is gone afterwards.
  write_text(f.versions / "b1" / "trailvex.exe.part", "what a cut-short update left");
  // The result is the launcher's path, not the program in b1: the launcher stays in place and
  // finds the new build through `current`.
  EXPECT_EQ(_swap_versioned("new build", f.launcher, "b1"), f.launcher);
  EXPECT_EQ(read_text(f.versions / "b1" / "trailvex.exe"), "new build");
  EXPECT_EQ(names_in(f.versions / "b1"), std::vector<std::string>{"trailvex.exe"});
  EXPECT_EQ(f.current(), "b1");
  EXPECT_EQ(read_text(f.running), "running") << "the running program is never touched";
  EXPECT_EQ(read_text(f.launcher), "launcher") << "the launcher is never touched";
}

// The steps are not named here. A first run without faults counts the disk operations, then one
// run for each of them makes just that one fail, so an operation added to the swap is covered
// without changing the test.
TEST(VersionedSwap, EveryFailingStepLeavesCurrentOnTheRunningBuildAndNoNewFolder) {
  int steps = 0;
  {
    LauncherFixture f;
    FaultDisk counting;
    DiskOverride use(counting);
    _swap_versioned("new build", f.launcher, "b1");
    steps = counting.count();
  }
  // Guards the loop below: with a count near zero it would pass while testing next to nothing.
  ASSERT_GE(steps, 6);
  int failed = 0;
  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("operation " + std::to_string(k) + " of " + std::to_string(steps) + " fails");
    LauncherFixture f;
    // The number counts operations from 1 and equals k once, so whatever the swap does afterwards
    // to undo its work is allowed to succeed.
    FaultDisk disk([&](DiskOp, int number, int, const fs::path& p, const fs::path&) {
      if (number == k) throw refused(p);
    });
    DiskOverride use(disk);
    // Stays empty when the swap returns normally, which is how the two outcomes are told apart
    // below.
    std::string message;
    try {
      _swap_versioned("new build", f.launcher, "b1");
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_EQ(read_text(f.running), "running");
    if (message.empty()) {
      // Only a folder's flush, which is best effort, may fail unseen; the swap is whole.
      EXPECT_EQ(f.current(), "b1");
      EXPECT_EQ(read_text(f.versions / "b1" / "trailvex.exe"), "new build");
      continue;
    }
    ++failed;
    expect_not_replaced(message);
    EXPECT_EQ(f.current(), "b0");
    // The folder itself must go, not only the program in it.
    EXPECT_FALSE(fs::exists(f.versions / "b1"));
  }
  // At most two operations may fail without an Error. If 8 were counted, at least 6 of the runs
  // must have reported one.
  EXPECT_GE(failed, steps - 2);
}

TEST(VersionedSwap, ABuildIdThatCannotNameAFolderIsRefused) {
  // An empty name, the parent folder, both kinds of separator, a colon, and 65 characters, which
  // is too long.
  for (const std::string& id :
       std::vector<std::string>{"", "..", "a/b", "a\\b", "b1:x", std::string(65, 'a')}) {
    LauncherFixture f;
    expect_not_replaced(failure_of([&] { _swap_versioned("new build", f.launcher, id); }));
    EXPECT_EQ(f.current(), "b0");
    // The refusal comes without a trace: no folder has been made under any name.
    EXPECT_EQ(names_in(f.versions), (std::vector<std::string>{"b0", "current"}));
  }
}

TEST(VersionedSwap, OnlyAnAppInItsBuildsFolderBesideALauncherRunsUnderOne) {
  LauncherFixture f;
  EXPECT_EQ(launcher_of(f.running), f.launcher);
  // The program's name is compared without regard to case, as Windows does.
  EXPECT_EQ(launcher_of(f.versions / "b0" / "TRAILVEX.EXE"), f.launcher);
  EXPECT_EQ(launcher_of(f.launcher), std::nullopt) << "the launcher itself";
  EXPECT_EQ(launcher_of(f.top / "other" / "b0" / "trailvex.exe"), std::nullopt);
  // Here ".." stands where the build id belongs, and it is not a valid one.
  EXPECT_EQ(launcher_of(f.versions / ".." / "trailvex.exe"), std::nullopt);
  EXPECT_EQ(launcher_of(f.versions / "b0" / "other.exe"), std::nullopt);
  fs::remove(f.launcher);
  EXPECT_EQ(launcher_of(f.running), std::nullopt) << "no launcher beside it";
  // The launcher is written back after this, so the platform is the only thing left that can make
  // the answer empty.
  PlatformOverride linux_(false, false);
  write_text(f.launcher, "launcher");
  EXPECT_EQ(launcher_of(f.running), std::nullopt) << "Windows only";
}

// The first row shows that `current` wins over age: b1 is chosen with time 3 although b0 has 5.
// The time decides only when `current` is no help, as in the third row, where b2 is not present
// and b1 with 9 beats b0 with 5.
TEST(LauncherPick, CurrentWhenItsProgramIsThereElseTheNewestProgram) {
  using layout::Present;
  struct Case {
    const char* current;
    std::vector<Present> present;
    std::optional<std::string> start;
  } cases[] = {
      {"b1\n", {{"b0", 5}, {"b1", 3}}, "b1"},
      {"  b0 \r\n", {{"b0", 5}, {"b1", 9}}, "b0"},
      {"b2\n", {{"b0", 5}, {"b1", 9}}, "b1"},     // names a program that is not there
      {"", {{"b0", 5}, {"b1", 9}}, "b1"},         // empty or lost
      {"../b0\n", {{"b0", 9}, {"b1", 5}}, "b0"},  // not a build id
      {"b1\n", {}, std::nullopt},                 // no program at all
      {"b1\n", {{"b1", 1}}, "b1"},
      {"x\n", {{"a", 4}, {"c", 4}}, "c"},  // same time: a fixed choice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    // Both stages run as one: named() trims the text and drops what is no build id, so "../b0\n"
    // reaches pick() as nothing and the newest program, b0 with 9, is taken.
    EXPECT_EQ(layout::pick(layout::named(c.current), c.present), c.start);
  }
  EXPECT_TRUE(layout::valid_build("0123abcd"));
  EXPECT_TRUE(layout::valid_build("dev"));
  // The last one is a letter outside ASCII.
  for (const char* bad : {"", ".", "..", "a b", "a/b", "\xc3\xa9"})
    EXPECT_FALSE(layout::valid_build(bad)) << bad;
}

// ---- The clean-up ----

TEST(CleanUp, UnderTheLauncherEveryBuildFolderButTheCurrentAndTheRunningOneGoes) {
  LauncherFixture f;
  write_text(f.versions / "b1" / "trailvex.exe", "new build");
  write_text(f.versions / "b2" / "trailvex.exe.part", "cut short");
  write_text(f.versions / "current.tmp", "b2");
  write_text(f.versions / "b1" / "trailvex.exe", "new build");
  // Now b1 is both current and running, so b0 and the cut-short b2 have no claim to stay; the
  // stray current.tmp is expected to go with them.
  write_text(f.versions / "current", "b1\n");
  // The new copy runs: the old one goes.
  selfupdate::clean_up(f.versions / "b1" / "trailvex.exe");
  EXPECT_EQ(names_in(f.versions), (std::vector<std::string>{"b1", "current"}));
  EXPECT_EQ(read_text(f.launcher), "launcher");

  // The old copy runs (started by hand): it and the current one stay.
  LauncherFixture g;
  write_text(g.versions / "b1" / "trailvex.exe", "new build");
  // b2 is neither current nor running, so it is the one folder that goes here, although its
  // program is complete.
  write_text(g.versions / "b2" / "trailvex.exe", "older");
  write_text(g.versions / "current", "b1\n");
  selfupdate::clean_up(g.running);
  EXPECT_EQ(names_in(g.versions), (std::vector<std::string>{"b0", "b1", "current"}));

  // Without a readable current nothing is removed: the launcher starts the newest program,
  // which need not be the running one.
  LauncherFixture h;
  write_text(h.versions / "b1" / "trailvex.exe", "new build");
  fs::remove(h.versions / "current");
  selfupdate::clean_up(h.running);
  EXPECT_EQ(names_in(h.versions), (std::vector<std::string>{"b0", "b1"}));
}

TEST(CleanUp, RemovesBothLeftoversOfTheExecutableSwap) {
  ExeFixture f;
  write_text(f.old_exe, "old");
  write_text(f.new_exe, "new");
  // Ends like a leftover but belongs to another program: only names formed from the app's own file
  // name may be removed.
  write_text(f.dir / "Other.old.exe", "not ours");
  selfupdate::clean_up(f.exe);
  EXPECT_EQ(names_in(f.dir.path()), (std::vector<std::string>{"Other.old.exe", "Trailvex.exe"}));
}

TEST(CleanUp, ALeftoverThatCannotBeRemovedIsIgnored) {
  ExeFixture f;
  write_text(f.old_exe, "held by the old process");
  write_text(f.new_exe, "new");
  // Acts like a system that will not delete the file of a program still running.
  FaultDisk disk([&](DiskOp op, int, int, const fs::path& p, const fs::path&) {
    if (op == DiskOp::remove && p == f.old_exe) throw refused(p);
  });
  DiskOverride use(disk);
  EXPECT_NO_THROW(selfupdate::clean_up(f.exe));
  EXPECT_EQ(read_text(f.old_exe), "held by the old process");
  // The refusal on the first leftover must not keep the clean-up from the second.
  EXPECT_FALSE(fs::exists(f.new_exe));
  EXPECT_EQ(read_text(f.exe), "running");
  // No such file and no leftovers of it either: nothing to do is not an error.
  EXPECT_NO_THROW(selfupdate::clean_up(f.dir / "Nothing.exe"));
}

TEST(CleanUp, ABundlePathWithATrailingSeparator) {
  BundleFixture f;
  write_text(f.old_bundle / "Contents/MacOS/Trailvex", "old");
  // With a separator at the end, filename() of the path is empty, so the name of the old bundle
  // cannot be formed from the path as it stands.
  selfupdate::clean_up(fs::path(f.bundle.string() + "/"));
  EXPECT_EQ(names_in(f.apps), std::vector<std::string>{"Trailvex.app"});
}

// ---- Starting the new copy ----

// True once `path` has content.
bool wait_for(const fs::path& path) {
  // On failure file_size returns the largest possible number, which is above 0, so a missing file
  // would count as filled without the check of `error`. The operands must keep this order, because
  // the call on the left sets it.
  return testing::eventually([&] {
    std::error_code error;
    return fs::file_size(path, error) > 0 && !error;
  });
}

TEST(Relaunch, StartsTheProgramWithAfterUpdateAndReturnsAtOnce) {
  TempDir dir;
  // The script collects its report under a .tmp name and renames it when complete, so wait_for
  // never sees half of it. It then waits for `release`, but for no more than 600 rounds of 0.1 s,
  // about a minute, so a failing test leaves no process behind for good.
  fs::path report = dir / "report", release = dir / "release", program = dir / "Trailvex";
  // Writes its arguments, one variable and its open descriptors, then waits to be released.
  write_text(program,
             "#!/bin/sh\n"
             "for a in \"$@\"; do echo \"arg $a\"; done > '" +
                 report.string() +
                 ".tmp'\n"
                 "echo \"env $TRAILVEX_MARK\" >> '" +
                 report.string() +
                 ".tmp'\n"
                 "for fd in /proc/$$/fd/*; do echo \"fd ${fd##*/}\"; done >> '" +
                 report.string() +
                 ".tmp'\n"
                 "mv '" +
                 report.string() + ".tmp' '" + report.string() +
                 "'\n"
                 "i=0; while [ ! -e '" +
                 release.string() +
                 "' ] && [ $i -lt 600 ]; do "
                 "sleep 0.1; i=$((i+1)); done\n");
  fs::permissions(program, fs::perms::owner_all);
  // Inheritable, so the child must still not get it; a high number, because the shell's own
  // listing of its descriptors opens the lowest free one.
  int opened = ::open(program.c_str(), O_RDONLY);
  ASSERT_GE(opened, 0);
  // dup2 leaves the close-on-exec flag off on the new number, which is what makes 100 inheritable.
  int held = ::dup2(opened, 100);
  ::close(opened);
  ASSERT_EQ(held, 100);

  Environment env = fresh_environment();
  // A letter outside ASCII and a space: the value must reach the child byte for byte.
  env["TRAILVEX_MARK"] = "caf\xc3\xa9 x";
  relaunch(program, env);
  ASSERT_TRUE(wait_for(report)) << "the new copy never started";
  // The test creates this file only further down, so at this point the script is still in its
  // waiting loop.
  EXPECT_FALSE(fs::exists(release)) << "relaunch returned while the child still waits";
  ::close(held);
  write_text(release, "");

  std::string text = read_text(report);
  EXPECT_NE(text.find("arg --after-update\n"), std::string::npos) << text;
  // Searches again from just after the first "arg "; finding nothing means the child was given
  // exactly one argument.
  EXPECT_EQ(text.find("arg ", text.find("arg ") + 1), std::string::npos) << "one argument";
  EXPECT_NE(text.find("env caf\xc3\xa9 x\n"), std::string::npos) << text;
  // The newline closes the number, so that "fd 100" would not match a descriptor such as 1000.
  EXPECT_EQ(text.find("fd " + std::to_string(held) + "\n"), std::string::npos)
      << "the child inherited a descriptor: " << text;
}

TEST(Relaunch, ABundleIsOpenedAsANewInstance) {
  TempDir dir;
  fs::path bin = dir / "bin", report = dir / "open-args";
  write_text(bin / "open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + report.string() +
                               ".tmp'\nmv '" + report.string() + ".tmp' '" + report.string() +
                               "'\n");
  fs::permissions(bin / "open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The folder goes in front so that the script is found first; the rest of PATH stays, because
  // the script needs mv.
  testing::EnvOverride override_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  // The folder is never created, so relaunch has only the path to tell it that this is a bundle.
  fs::path bundle = dir / "Applications" / "Trailvex.app";
  relaunch(bundle);
  ASSERT_TRUE(wait_for(report));
  // -n asks for a new instance even while the old one still runs, and what follows --args goes to
  // the app and not to `open`.
  EXPECT_EQ(read_text(report), "-n\n" + bundle.string() + "\n--args\n--after-update\n");
}

TEST(Relaunch, AProgramThatCannotBeStartedIsAReleaseError) {
  TempDir dir;
  // Though relaunch does not wait for the child, a start that fails must still reach the caller.
  EXPECT_THROW(relaunch(dir / "missing"), Error);
}

TEST(FreshEnvironment, ACopyOfTheGivenOneOrOfThisProcess) {
  // The empty value has to survive as an entry and not be dropped.
  Environment given{{"A", "1"}, {"TMP", "/tmp/x"}, {"EMPTY", ""}};
  const Environment before = given;
  Environment fresh = fresh_environment(given);
  EXPECT_EQ(fresh, before);
  fresh["A"] = "2";
  EXPECT_EQ(given, before) << "the given map is not changed";

  // Only the first "=" separates name from value, so the others must stay in the value.
  testing::EnvOverride mark("TRAILVEX_FRESH_MARK", "value=with=equals");
  Environment own = fresh_environment();
  EXPECT_EQ(own.at("TRAILVEX_FRESH_MARK"), "value=with=equals");
  EXPECT_EQ(own.at("PATH"), std::getenv("PATH"));
}

}  // namespace
}  // namespace trailvex
