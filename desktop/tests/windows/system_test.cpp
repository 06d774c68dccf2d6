// The Windows platform facts with the real Win32 calls: the named-mutex lock across
// processes, the home and data folders, the executable's path and the file writers.
#include "system.h"
#include "system_testing.h"
#include "desktop.h"
#include "disk.h"
#include "disk_testing.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "win_kit.h"

namespace trailvex {
namespace {

using namespace wintest;

// ---- Child roles ----

// hold-lock <folder> [inherit]: takes the lock, then (with "inherit") starts a lingering
// child that inherits every inheritable handle, writes "ready", and keeps the lock until
// "release" appears in the folder.
int hold_lock(const std::vector<std::wstring>& args) {
  fs::path folder = args.at(0);
  if (!single_instance(0)) return 3;
  if (args.size() > 1 && args[1] == L"inherit") {
    Child linger = Child::role(L"linger", {folder.wstring()}, {}, /*inherit_handles=*/true);
    write_bytes(folder / "linger.pid", std::to_string(linger.pid()));
    if (!wait_for_file(folder / "linger-ready")) return 4;
    // Leave it running: the test ends it by "release-linger".
    static std::optional<Child> keep;
    keep.emplace(std::move(linger));
    write_bytes(folder / "ready", "");
    bool released = wait_for_file(folder / "release");
    // Exit without ending the lingering child (Child's destructor would kill it).
    ExitProcess(released ? 0 : 5);
  }
  write_bytes(folder / "ready", "");
  return wait_for_file(folder / "release") ? 0 : 5;
}
TRAILVEX_CHILD_ROLE(L"hold-lock", hold_lock);

// linger <folder>: runs until "release-linger" appears in the folder.
int linger(const std::vector<std::wstring>& args) {
  fs::path folder = args.at(0);
  write_bytes(folder / "linger-ready", "");
  return wait_for_file(folder / "release-linger") ? 0 : 5;
}
TRAILVEX_CHILD_ROLE(L"linger", linger);

// try-lock <wait seconds>: 0 when the lock was taken, 1 when refused.
int try_lock(const std::vector<std::wstring>& args) {
  return single_instance(std::stod(args.at(0))) ? 0 : 1;
}
TRAILVEX_CHILD_ROLE(L"try-lock", try_lock);

// lock-twice: bit 0 = first try took the lock, bit 1 = second try did.
int lock_twice(const std::vector<std::wstring>&) {
  int first = single_instance(0) ? 1 : 0;
  int second = single_instance(0) ? 2 : 0;
  return first | second;
}
TRAILVEX_CHILD_ROLE(L"lock-twice", lock_twice);

// print-dirs <file>: writes home_dir, data_dir and executable_path, one UTF-8 line each.
int print_dirs(const std::vector<std::wstring>& args) {
  write_bytes(args.at(0),
              utf8(home_dir()) + "\n" + utf8(data_dir()) + "\n" + utf8(executable_path()) + "\n");
  return 0;
}
TRAILVEX_CHILD_ROLE(L"print-dirs", print_dirs);

struct Dirs {
  fs::path home, data, exe;
};

Dirs dirs_of_child(const fs::path& program, const EnvChanges& env, const fs::path& out) {
  Child child = Child::program(program, {L"--child", L"print-dirs", out.wstring()}, env);
  auto code = child.wait();
  EXPECT_EQ(code, std::optional<DWORD>(0));
  std::istringstream lines(read_bytes(out));
  std::string home, data, exe;
  std::getline(lines, home);
  std::getline(lines, data);
  std::getline(lines, exe);
  return {widen(home), widen(data), widen(exe)};
}

// ---- Single instance ----

class SingleInstance : public ::testing::Test {
 protected:
  void TearDown() override {
    // Let every helper end by itself even when a check failed half-way.
    write_bytes(dir / "release", "");
    write_bytes(dir / "release-linger", "");
  }
  Child hold(bool inherit = false) {
    std::vector<std::wstring> args{dir.path().wstring()};
    if (inherit) args.push_back(L"inherit");
    Child holder = Child::role(L"hold-lock", args);
    EXPECT_TRUE(wait_for_file(dir / "ready")) << "the holder never took the lock";
    return holder;
  }
  std::optional<DWORD> try_lock_in_child(const wchar_t* wait = L"0") {
    return Child::role(L"try-lock", {wait}).wait();
  }
  TempDir dir;
};

TEST_F(SingleInstance, SecondCopyIsRefused) {
  Child holder = hold();
  EXPECT_EQ(try_lock_in_child(), std::optional<DWORD>(1));
  EXPECT_TRUE(holder.running());
}

TEST_F(SingleInstance, LockFreesWhenTheHolderEnds) {
  Child holder = hold();
  write_bytes(dir / "release", "");
  ASSERT_EQ(holder.wait(), std::optional<DWORD>(0));
  EXPECT_EQ(try_lock_in_child(), std::optional<DWORD>(0));
}

TEST_F(SingleInstance, LockFreesWhenTheHolderIsKilled) {
  Child holder = hold();
  holder.kill();
  EXPECT_EQ(try_lock_in_child(), std::optional<DWORD>(0));
}

TEST_F(SingleInstance, WaitingCopyGetsTheLockOnceTheHolderEnds) {
  Child holder = hold();
  Child waiting = Child::role(L"try-lock", {L"60"});
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(waiting.running()) << "the waiting copy must keep trying while the lock is held";
  write_bytes(dir / "release", "");
  EXPECT_EQ(waiting.wait(), std::optional<DWORD>(0));
}

TEST_F(SingleInstance, SecondTryInTheSameProcessIsRefused) {
  EXPECT_EQ(Child::role(L"lock-twice").wait(), std::optional<DWORD>(1));
}

TEST_F(SingleInstance, ChildrenOfTheHolderDoNotKeepTheLock) {
  // The holder starts a child that inherits every inheritable handle and outlives it; the
  // mutex handle must not be among them, or the lock would outlive the holder.
  Child holder = hold(/*inherit=*/true);
  DWORD linger_pid = std::stoul(read_bytes(dir / "linger.pid"));
  HANDLE linger = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, linger_pid);
  ASSERT_NE(linger, nullptr);
  write_bytes(dir / "release", "");
  ASSERT_EQ(holder.wait(), std::optional<DWORD>(0));
  EXPECT_EQ(WaitForSingleObject(linger, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the lingering child should still run";
  EXPECT_EQ(try_lock_in_child(), std::optional<DWORD>(0));
  write_bytes(dir / "release-linger", "");
  if (WaitForSingleObject(linger, 60000) != WAIT_OBJECT_0) TerminateProcess(linger, 1);
  CloseHandle(linger);
}

// ---- The quit request ----

// listen-quit <folder>: takes the lock and listens for the quit request as the app does; when
// asked, writes "asked" and ends with 0 (5 when nobody asks within 120 s).
int listen_quit(const std::vector<std::wstring>& args) {
  fs::path folder = args.at(0);
  if (!single_instance(0)) return 3;
  static std::atomic<bool> asked{false};
  listen_for_quit([folder] {
    write_bytes(folder / "asked", "");
    asked = true;
  });
  write_bytes(folder / "ready", "");
  for (int i = 0; i < 1200 && !asked; ++i) Sleep(100);
  return asked ? 0 : 5;
}
TRAILVEX_CHILD_ROLE(L"listen-quit", listen_quit);

TEST(QuitRequest, TheCopyHoldingTheLockQuitsWhenAskedAndTheLockIsThenFree) {
  TempDir dir;
  EXPECT_FALSE(ask_to_quit()) << "no copy listens yet";
  Child copy = Child::role(L"listen-quit", {dir.path().wstring()});
  ASSERT_TRUE(wait_for_file(dir / "ready"));
  EXPECT_EQ(Child::role(L"try-lock", {L"0"}).wait(), std::optional<DWORD>(1));
  EXPECT_TRUE(copy.running());
  EXPECT_TRUE(ask_to_quit());
  EXPECT_EQ(copy.wait(), std::optional<DWORD>(0));
  EXPECT_TRUE(fs::exists(dir / "asked"));
  // The request died with the copy: nothing listens, and the next copy takes the lock.
  EXPECT_FALSE(ask_to_quit());
  EXPECT_EQ(Child::role(L"try-lock", {L"0"}).wait(), std::optional<DWORD>(0));
}

TEST(QuitRequest, ACopyThatWasNotAskedRunsOn) {
  TempDir dir;
  Child copy = Child::role(L"listen-quit", {dir.path().wstring()});
  ASSERT_TRUE(wait_for_file(dir / "ready"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(copy.running());
  EXPECT_FALSE(fs::exists(dir / "asked"));
  EXPECT_TRUE(ask_to_quit());
  EXPECT_EQ(copy.wait(), std::optional<DWORD>(0));
}

// ---- The show request ----

// listen-show <folder>: takes the lock and listens for the show request as the app does; each
// request writes "shown-<n>"; ends with 0 after two (5 when they do not come within 120 s).
int listen_show(const std::vector<std::wstring>& args) {
  fs::path folder = args.at(0);
  if (!single_instance(0)) return 3;
  static std::atomic<int> shown{0};
  listen_for_show([folder] { write_bytes(folder / ("shown-" + std::to_string(++shown)), ""); });
  write_bytes(folder / "ready", "");
  for (int i = 0; i < 1200 && shown < 2; ++i) Sleep(100);
  return shown == 2 ? 0 : 5;
}
TRAILVEX_CHILD_ROLE(L"listen-show", listen_show);

TEST(ShowRequest, EachRequestReachesTheCopyHoldingTheLockOnce) {
  TempDir dir;
  EXPECT_FALSE(ask_to_show()) << "no copy listens yet";
  Child copy = Child::role(L"listen-show", {dir.path().wstring()});
  ASSERT_TRUE(wait_for_file(dir / "ready"));
  EXPECT_EQ(Child::role(L"try-lock", {L"0"}).wait(), std::optional<DWORD>(1));
  EXPECT_TRUE(ask_to_show());
  ASSERT_TRUE(wait_for_file(dir / "shown-1"));
  EXPECT_TRUE(copy.running()) << "a show request is no quit";
  EXPECT_TRUE(ask_to_show());
  EXPECT_EQ(copy.wait(), std::optional<DWORD>(0));
  EXPECT_TRUE(fs::exists(dir / "shown-2"));
  EXPECT_FALSE(fs::exists(dir / "shown-3"));
  // The request died with the copy.
  EXPECT_FALSE(ask_to_show());
}

// ---- Home and data folders ----

TEST(Folders, DataFolderFollowsLocalAppDataElseTheHomeFolder) {
  TempDir dir;
  fs::path profile = dir / L"Jos\u00e9 \u0416 profile";
  fs::create_directories(profile);
  fs::path local = dir / "AppData" / "Local";
  // A user name outside every ANSI code page, as LOCALAPPDATA then names it.
  fs::path wide_local = dir / L"\u0141ucja \u0416" / "AppData" / "Local";
  struct Case {
    const char* what;
    std::optional<std::wstring> local_app_data;
    fs::path expected;
  } cases[] = {
      {"set", local.wstring(), local / "TolvaneCoach"},
      {"set, outside the code page", wide_local.wstring(), wide_local / "TolvaneCoach"},
      {"empty", std::wstring(), profile / "TolvaneCoach"},
      {"unset", std::nullopt, profile / "TolvaneCoach"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dirs dirs = dirs_of_child(
        test_program(), {{L"USERPROFILE", profile.wstring()}, {L"LOCALAPPDATA", c.local_app_data}},
        dir / "dirs.txt");
    EXPECT_EQ(dirs.home, profile);
    EXPECT_EQ(dirs.data, c.expected);
    EXPECT_FALSE(fs::exists(c.expected)) << "data_dir must not create the folder";
  }
}

// The calendar of a Unix time through the C runtime: UTC whatever the zone, and the zone TZ
// names (the runtime's form, whose offset counts west of UTC) for the times a player reads.
TEST(CalendarTime, UtcStaysAndLocalFollowsTheZone) {
  const auto text = [](const std::tm& t) {
    char out[80];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min);
    return std::string(out);
  };
  const std::time_t new_year = 1798761600;  // 2027-01-01T00:00:00Z
  struct Case {
    const char* zone;
    std::time_t at;
    const char* utc;
    const char* local;
  } cases[] = {
      {"AAA-2", new_year - 1800, "2026-12-31 23:30", "2027-01-01 01:30"},
      {"BBB1", new_year + 1800, "2027-01-01 00:30", "2026-12-31 23:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ASSERT_EQ(_putenv_s("TZ", c.zone), 0);
    _tzset();
    EXPECT_EQ(text(utc_time(c.at)), c.utc);
    EXPECT_EQ(text(local_time(c.at)), c.local);
  }
  _putenv_s("TZ", "");
  _tzset();
}

// Folders chosen by the player are kept as UTF-8 text (the settings file, the page) and must
// name the same folder when read back, whatever letters they hold.
TEST(Folders, Utf8TextNamesTheSameFolder) {
  TempDir dir;
  fs::path game = dir / L"Spiele \u0141\u00f3d\u017a \u0416" / "_classic_";
  fs::create_directories(game / "Interface" / "AddOns");
  std::string text = game.string();
  EXPECT_NE(text.find("\xc5\x81\xc3\xb3"
                      "d\xc5\xba \xd0\x96"),
            std::string::npos)
      << "not UTF-8";
  EXPECT_EQ(utf8_path(text), game);
  EXPECT_TRUE(fs::is_directory(utf8_path(text) / "Interface" / "AddOns"));
}

TEST(Folders, HomeFallsBackToTheShellsProfileFolder) {
  TempDir dir;
  Dirs dirs = dirs_of_child(test_program(), {{L"USERPROFILE", std::nullopt}}, dir / "dirs.txt");
  EXPECT_TRUE(dirs.home.is_absolute()) << utf8(dirs.home);
  EXPECT_TRUE(fs::is_directory(dirs.home)) << utf8(dirs.home);
  EXPECT_EQ(dirs.home, fs::path(L"C:\\users") / dirs.home.filename())
      << "the profile folder lies under C:\\users in a Wine prefix";
}

TEST(Folders, ExecutablePathNamesTheRunningProgramInAnyFolder) {
  EXPECT_EQ(executable_path(), test_program());
  // A copy in a folder whose name is outside every ANSI code page reports its own path.
  TempDir dir;
  fs::path copy = dir / L"Pr\u00f6gram \u0416\u4e2d" / "copy.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(test_program(), copy);
  Dirs dirs = dirs_of_child(copy, {}, dir / "dirs.txt");
  EXPECT_EQ(dirs.exe, copy);
}

// ---- File writers ----

class Files : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(Files, WriteAtomicMakesFoldersAndWritesExactBytes) {
  fs::path target = dir / L"d\u00e9ep \u0416" / "nested" / "companion.json";
  std::string bytes("{\r\n \"a\": 1\n}\0tail\xff", 18);
  write_atomic(target, bytes);
  EXPECT_EQ(read_bytes(target), bytes);
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_FALSE(fs::exists(fs::path(target) += ".tmp"));
}

TEST_F(Files, WriteAtomicReplacesAnEarlierFileAndLeavesNoTemporary) {
  fs::path target = dir / "uploads.json";
  write_bytes(target, std::string(100000, 'x'));
  write_atomic(target, "short", ".part");
  EXPECT_EQ(read_file(target), "short");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Files, WriteAtomicLeavesTheTargetWhenItCannotBeReplaced) {
  // A file open without delete sharing cannot be replaced on Windows; the writer must fail
  // with the target whole and its temporary file gone.
  fs::path target = dir / "catalog.json";
  write_bytes(target, "old");
  HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_THROW(write_atomic(target, "new"), fs::filesystem_error);
  CloseHandle(held);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(fs::path(target) += ".tmp"));
}

TEST_F(Files, WriteAtomicOverAFolderFailsAndCleansUp) {
  fs::path target = dir / "taken";
  fs::create_directories(target / "inside");
  try {
    write_atomic(target, "data");
    ADD_FAILURE() << "a folder must not be replaced by a file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path2(), target);
  }
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(fs::exists(fs::path(target) += ".tmp"));
}

TEST_F(Files, ReplaceFileMovesOverTheTarget) {
  write_bytes(dir / "new", "fresh");
  write_bytes(dir / "old", "stale");
  replace_file(dir / "new", dir / "old");
  EXPECT_EQ(read_file(dir / "old"), "fresh");
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST_F(Files, ReplaceFileFailureNamesBothPathsAndKeepsTheTarget) {
  write_bytes(dir / "old", "stale");
  try {
    replace_file(dir / "missing", dir / "old");
    ADD_FAILURE() << "a missing source must fail";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), dir / "missing");
    EXPECT_EQ(e.path2(), dir / "old");
    EXPECT_EQ(e.code(), std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  }
  EXPECT_EQ(read_file(dir / "old"), "stale");
}

TEST_F(Files, ReadFileFailsOnMissingFilesAndFolders) {
  EXPECT_THROW(read_file(dir / "nothing.json"), fs::filesystem_error);
  EXPECT_THROW(read_file(dir.path()), fs::filesystem_error);
  write_bytes(dir / "empty", "");
  EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST_F(Files, ReadFileDoesNotLockOthersOut) {
  // A reader's handle shares everything: a writer may open the same file meanwhile.
  fs::path target = dir / "installed.json";
  write_bytes(target, std::string(200000, 'a'));
  HANDLE writer = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_file(target).size(), 200000u);
  CloseHandle(writer);
}

TEST_F(Files, SyncPathIsBestEffort) {
  write_bytes(dir / "file", "x");
  EXPECT_NO_THROW(sync_path(dir / "file"));
  EXPECT_NO_THROW(sync_path(dir.path()));
  EXPECT_NO_THROW(sync_path(dir / "missing"));
  EXPECT_EQ(read_file(dir / "file"), "x");
}

}  // namespace
}  // namespace trailvex
