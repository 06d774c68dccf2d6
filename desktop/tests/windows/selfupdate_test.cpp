// The self-update's Windows half on real Windows file semantics: a running executable can be
// renamed but neither written over nor deleted. The "running app" is a copy of this test
// program, started as a child that waits; the new build is the same program with a marker
// appended (Windows ignores data after an executable's image).
#include "selfupdate.h"
#include "selfupdate_testing.h"
#include "desktop.h"
#include "disk.h"
#include "disk_testing.h"
#include "process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "win_kit.h"

namespace trailvex {
namespace {

using namespace wintest;

const std::string MARK = "\nTRAILVEX-NEW-BUILD-MARK\n";

bool is_new_build(const fs::path& path) {
  std::string bytes = read_bytes(path);
  return bytes.size() > MARK.size() &&
         bytes.compare(bytes.size() - MARK.size(), MARK.size(), MARK) == 0;
}

class ExeSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir / L"Trail vex \u0416";
    fs::create_directories(folder);
    exe = folder / "Trailvex.exe";
    old_exe = folder / "Trailvex.old.exe";
    new_exe = folder / "Trailvex.new.exe";
    program = read_bytes(test_program());
    write_bytes(exe, program);
    update = program + MARK;
  }
  void TearDown() override {
    write_bytes(dir / "release", "");
    for (auto& child : running) child.wait(60s);
    running.clear();
  }
  // Starts `path` as a running copy that waits until the test ends.
  void run(const fs::path& path) {
    running.push_back(Child::program(path, {L"--child", L"wait-for", (dir / "release").wstring()}));
  }
  // Lets the relaunched copy end and waits until its file can be deleted, which is when it
  // has ended.
  void end_relaunched() {
    fs::path release = exe;
    release += ".release";
    write_bytes(release, "");
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!DeleteFileW(exe.c_str()) && std::chrono::steady_clock::now() < deadline) Sleep(50);
    fs::remove(release);
    fs::path report = exe;
    report += ".relaunched";
    fs::remove(report);
  }
  TempDir dir;
  fs::path folder, exe, old_exe, new_exe;
  std::string program, update;
  std::vector<Child> running;
};

TEST_F(ExeSwap, TheRunningExecutableIsRenamedAndTheNewOneTakesItsName) {
  run(exe);
  ASSERT_THROW(write_bytes(exe, "x"), std::runtime_error)
      << "Windows (and Wine) refuse to write over a running executable";
  EXPECT_EQ(_swap_exe(update, exe), exe);
  EXPECT_TRUE(is_new_build(exe));
  EXPECT_EQ(read_bytes(old_exe), program);
  EXPECT_FALSE(fs::exists(new_exe));
  EXPECT_TRUE(running.back().running());
}

TEST_F(ExeSwap, ALeftoverOldFileIsDeletedFirst) {
  write_bytes(old_exe, "leftover of an earlier update");
  run(exe);
  EXPECT_EQ(_swap_exe(update, exe), exe);
  EXPECT_TRUE(is_new_build(exe));
  EXPECT_EQ(read_bytes(old_exe), program);
}

TEST_F(ExeSwap, ALeftoverOldFileStillInUseFailsTheSwapAndChangesNothing) {
  write_bytes(old_exe, program);
  run(old_exe);  // the previous copy has not quite ended
  run(exe);
  try {
    _swap_exe(update, exe);
    ADD_FAILURE() << "the swap must fail while the old file is in use";
  } catch (const Error& e) {
    std::string message = e.what();
    EXPECT_EQ(message.rfind("could not replace the app (", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with("); it carries on as it was")) << message;
  }
  EXPECT_EQ(read_bytes(exe), program);
  EXPECT_EQ(read_bytes(old_exe), program);
  EXPECT_FALSE(fs::exists(new_exe));
}

TEST_F(ExeSwap, AFailedFinalRenamePutsTheRunningExecutableBack) {
  run(exe);
  // The real disk, but the rename of the new copy onto the app's name is refused.
  struct Refusing : DiskWrapper {
    fs::path refused;
    void rename(const fs::path& from, const fs::path& to) override {
      if (from == refused)
        throw fs::filesystem_error("refused", from, to, std::error_code(5, std::system_category()));
      DiskWrapper::rename(from, to);
    }
  } disk;
  disk.refused = new_exe;
  DiskOverride use(disk);
  EXPECT_THROW(_swap_exe(update, exe), Error);
  EXPECT_EQ(read_bytes(exe), program);
  EXPECT_FALSE(fs::exists(new_exe));
  EXPECT_TRUE(running.back().running());
}

TEST_F(ExeSwap, CleanUpRemovesBothLeftovers) {
  write_bytes(old_exe, program);
  write_bytes(new_exe, update);
  EXPECT_NO_THROW(selfupdate::clean_up(exe));
  EXPECT_FALSE(fs::exists(old_exe));
  EXPECT_FALSE(fs::exists(new_exe));
  EXPECT_EQ(read_bytes(exe), program);
}

TEST_F(ExeSwap, CleanUpLeavesAnOldFileInUseAndSaysNothing) {
  write_bytes(old_exe, program);
  write_bytes(new_exe, update);
  run(old_exe);
  EXPECT_NO_THROW(selfupdate::clean_up(exe));
  EXPECT_TRUE(fs::exists(old_exe));
  EXPECT_FALSE(fs::exists(new_exe));
}

// ---- Relaunch ----

std::vector<std::string> report_lines(const fs::path& program, const std::string& kind) {
  fs::path report = program;
  report += ".relaunched";
  EXPECT_TRUE(wait_for_file(report)) << "the new copy never started";
  std::vector<std::string> lines;
  std::istringstream in(read_bytes(report));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(kind + " ", 0) == 0) lines.push_back(line.substr(kind.size() + 1));
  return lines;
}

TEST_F(ExeSwap, RelaunchStartsTheNewCopyWithAfterUpdateAndNoHandles) {
  // An inheritable handle keeping a file locked: the new copy must not get it.
  fs::path locked = dir / "locked";
  write_bytes(locked, "x");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE handle = CreateFileW(locked.c_str(), GENERIC_READ, 0, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);

  Environment env = fresh_environment();
  env["TRAILVEX_RELAUNCH_MARK"] = "caf\xc3\xa9";
  relaunch(exe, env);
  CloseHandle(handle);

  EXPECT_EQ(report_lines(exe, "arg"), std::vector<std::string>{"--after-update"});
  std::vector<std::string> seen = report_lines(exe, "env");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "TRAILVEX_RELAUNCH_MARK=caf\xc3\xa9"), seen.end());
  HANDLE again = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the new copy inherited a handle";
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);

  end_relaunched();
}

TEST_F(ExeSwap, RelaunchWithoutAnEnvironmentPassesThisProcesssOn) {
  ASSERT_EQ(_wputenv_s(L"TRAILVEX_PARENT_MARK", L"\u00e9t\u00e9 \u0416"), 0);
  relaunch(exe);
  _wputenv_s(L"TRAILVEX_PARENT_MARK", L"");
  std::vector<std::string> seen = report_lines(exe, "env");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "TRAILVEX_PARENT_MARK=\xc3\xa9t\xc3\xa9 \xd0\x96"),
            seen.end());
  EXPECT_EQ(report_lines(exe, "arg"), std::vector<std::string>{"--after-update"});
  end_relaunched();
}

// ---- The program under the launcher: a kill at any moment leaves a program to start ----

// A disk that ends this process (status 86, as a kill) just before its k-th operation, and
// with `slow` waits before the rename that switches `current`, after saying so in
// `<launcher>.switching`, so the test can kill it in that moment.
struct KillingDisk : DiskWrapper {
  int kill_at = 0, count = 0;
  bool slow = false;
  fs::path launcher;
  void before() {
    if (++count == kill_at) TerminateProcess(GetCurrentProcess(), 86);
  }
  void make_folder(const fs::path& p) override { before(), DiskWrapper::make_folder(p); }
  void write(const fs::path& p, std::string_view d) override { before(), DiskWrapper::write(p, d); }
  void append(const fs::path& p, std::string_view d) override {
    before(), DiskWrapper::append(p, d);
  }
  void sync(const fs::path& p) override { before(), DiskWrapper::sync(p); }
  void sync_below(const fs::path& f, const std::vector<fs::path>& files) override {
    before(), DiskWrapper::sync_below(f, files);
  }
  void rename(const fs::path& from, const fs::path& to) override {
    before();
    if (slow && to.filename() == "current") {
      fs::path mark = launcher;
      mark += ".switching";
      write_bytes(mark, "");
      Sleep(10000);
    }
    DiskWrapper::rename(from, to);
  }
  void remove(const fs::path& p) override { before(), DiskWrapper::remove(p); }
  void copy(const fs::path& from, const fs::path& to) override {
    before(), DiskWrapper::copy(from, to);
  }
};

// swap-versioned <launcher> <build> <kill at> [slow]: the update under the launcher, with the
// new build being this program with the mark appended. Prints the operations it made.
int swap_versioned(const std::vector<std::wstring>& args) {
  KillingDisk killing;
  killing.launcher = args.at(0);
  killing.kill_at = std::stoi(args.at(2));
  killing.slow = args.size() > 3 && args[3] == L"slow";
  DiskOverride use(killing);
  _swap_versioned(read_bytes(test_program()) + MARK, args.at(0), utf8(args.at(1)));
  std::printf("%d\n", killing.count);
  return 0;
}
TRAILVEX_CHILD_ROLE(L"swap-versioned", swap_versioned);

// started <report>: what the launcher started writes its own path and whether it is the new
// build, then ends with status 7.
int started(const std::vector<std::wstring>& args) {
  fs::path me = test_program();
  write_bytes(args.at(0), utf8(me) + "\n" + (is_new_build(me) ? "new" : "old") + "\n");
  return 7;
}
TRAILVEX_CHILD_ROLE(L"started", started);

class UnderLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    top = dir / L"Trail vex \u0416";
    launcher = top / "trailvex.exe";
    versions = top / "versions";
    fs::create_directories(versions / "b0");
    ASSERT_TRUE(CopyFileW((test_program().parent_path() / "trailvex_launcher.exe").c_str(),
                          launcher.c_str(), FALSE))
        << "the launcher is built beside the test program";
    ASSERT_TRUE(
        CopyFileW(test_program().c_str(), (versions / "b0" / "trailvex.exe").c_str(), FALSE));
    write_bytes(versions / "current", "b0\n");
  }
  // Starts the launcher as the player would and returns what it started ("b0 old", "b1 new").
  std::string start() {
    fs::path report = dir / "started.txt";
    fs::remove(report);
    Child child = Child::program(launcher, {L"--child", L"started", report.wstring()});
    std::optional<DWORD> status = child.wait(120s);
    EXPECT_EQ(status, 7u) << "the launcher ends with the app's status";
    if (!fs::exists(report)) return "nothing started";
    std::string text = read_bytes(report);
    std::string path = text.substr(0, text.find('\n'));
    std::string build = fs::path(widen(path)).parent_path().filename().string();
    return build + " " + text.substr(text.find('\n') + 1, 3);
  }
  TempDir dir;
  fs::path top, launcher, versions;
};

TEST_F(UnderLauncher, StartsTheBuildCurrentNamesWithItsArgumentsAndStatus) {
  EXPECT_EQ(start(), "b0 old");
  fs::remove(versions / "current");
  EXPECT_EQ(start(), "b0 old") << "without current, the newest program there is";
  write_bytes(versions / "current", "b9\n");
  EXPECT_EQ(start(), "b0 old") << "current naming a missing program";
}

TEST_F(UnderLauncher, AKillAtEveryStepOfTheUpdateLeavesAProgramToStart) {
  const std::string launcher_bytes = read_bytes(launcher);
  for (int k = 1; k <= 40; ++k) {
    SCOPED_TRACE("killed before operation " + std::to_string(k));
    Child child = Child::role(L"swap-versioned", {launcher.wstring(), L"b1", std::to_wstring(k)});
    std::optional<DWORD> status = child.wait(120s);
    ASSERT_TRUE(status == 86u || status == 0u) << (status ? *status : 999);
    std::string now = start();
    EXPECT_TRUE(now == "b0 old" || now == "b1 new") << now;
    EXPECT_EQ(read_bytes(launcher), launcher_bytes) << "the launcher is never touched";
    if (status == 0u) {
      EXPECT_EQ(now, "b1 new");
      EXPECT_GE(k, 8) << "the update makes more steps than that";
      return;
    }
    // The next update starts from what the kill left.
    write_bytes(versions / "current", "b0\n");
  }
  ADD_FAILURE() << "the update was never let through";
}

TEST_F(UnderLauncher, AKillWhileCurrentIsBeingSwitchedStartsTheRunningBuild) {
  fs::path mark = launcher;
  mark += ".switching";
  Child child = Child::role(L"swap-versioned", {launcher.wstring(), L"b1", L"0", L"slow"});
  ASSERT_TRUE(wait_for_file(mark)) << "the update never reached the switch";
  child.kill();
  EXPECT_EQ(start(), "b0 old");
  EXPECT_TRUE(fs::exists(versions / "b1" / "trailvex.exe")) << "the new build was written whole";
  // Started again, the update finishes and the launcher starts the new build.
  fs::remove(mark);
  Child again = Child::role(L"swap-versioned", {launcher.wstring(), L"b1", L"0"});
  ASSERT_EQ(again.wait(120s), 0u);
  EXPECT_EQ(start(), "b1 new");
}

// A program that a kill left empty or cut short, where `current` points or elsewhere, is never
// started: the launcher takes the whole one beside it, also when the broken one is newer.
TEST_F(UnderLauncher, AnEmptyOrCutShortProgramIsPassedOverForAWholeOne) {
  const std::string whole = read_bytes(test_program()) + MARK;
  const size_t cuts[] = {0, 1, 64, 4096, whole.size() / 2, whole.size() - MARK.size() - 1};
  fs::create_directories(versions / "b1");
  for (size_t cut : cuts) {
    SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
    write_bytes(versions / "b1" / "trailvex.exe", whole.substr(0, cut));
    write_bytes(versions / "current", "b1\n");
    EXPECT_EQ(start(), "b0 old") << "current names the broken program";
    fs::remove(versions / "current");
    EXPECT_EQ(start(), "b0 old") << "the broken program is the newest";
  }
  write_bytes(versions / "b1" / "trailvex.exe", whole);
  write_bytes(versions / "current", "b1\n2026-12-02T10:00:00Z\n");
  EXPECT_EQ(start(), "b1 new") << "a whole program with data after its image is whole";
}

TEST_F(UnderLauncher, WithNoProgramTheLauncherSaysWhyAndEndsWithStatus1) {
  fs::remove_all(versions);
  Child child = Child::program(launcher, {L"--selftest", (dir / "report.json").wstring()});
  EXPECT_EQ(child.wait(60s), 1u);
  EXPECT_FALSE(fs::exists(dir / "report.json"));
}

TEST(FreshEnvironment, IsACopyOfWhatItIsGiven) {
  Environment given{{"PATH", "C:\\Windows"}, {"TRAILVEX_X", "1"}};
  Environment before = given;
  EXPECT_EQ(fresh_environment(given), before);
  EXPECT_EQ(given, before);
}

}  // namespace
}  // namespace trailvex
