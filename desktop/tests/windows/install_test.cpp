// The real disk operations on Windows: writing staged files,
// flushing them, and copying a saved file over another with its times kept; and the lock two
// copies of the app take on one game client.
#include "disk.h"
#include "disk_testing.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "win_kit.h"

namespace trailvex {
namespace {

using namespace wintest;

FILETIME last_write(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  return data.ftLastWriteTime;
}

void set_last_write(const fs::path& path, FILETIME time) {
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
}

class InstallFiles : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(InstallFiles, StagedFilesAreWrittenWholeAndFlushed) {
  fs::path staging = dir / L"staging \u0416";
  fs::create_directories(staging / "Trailvex");
  fs::path toc = staging / "Trailvex" / "Trailvex.toc";
  fs::path lua = staging / "Trailvex" / L"K\u00f6rper.lua";
  write_bytes(toc, std::string(5000, 'z'));  // longer than what replaces it
  real_disk().write(toc, "## Interface: 110000\r\n");
  real_disk().write(lua, std::string("local x = 1\0\xff", 13));
  EXPECT_NO_THROW(real_disk().sync_below(staging, {toc, lua}));
  EXPECT_EQ(read_bytes(toc), "## Interface: 110000\r\n");
  EXPECT_EQ(read_bytes(lua), std::string("local x = 1\0\xff", 13));
}

TEST_F(InstallFiles, FailuresAreFileSystemErrors) {
  EXPECT_THROW(real_disk().write(dir / "missing-folder" / "file", "x"), fs::filesystem_error);
  EXPECT_THROW(real_disk().sync_below(dir.path(), {dir / "never-written"}), fs::filesystem_error);
  // A file someone holds without sharing cannot be written over.
  fs::path held = dir / "held.lua";
  write_bytes(held, "old");
  HANDLE handle = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_THROW(real_disk().write(held, "new"), fs::filesystem_error);
  CloseHandle(handle);
  EXPECT_EQ(read_bytes(held), "old");
}

// The log's append: lines add up at the end, also while a reader has the file open, and the
// file refused to every sharer is a file-system error; the disk's kinds follow Win32's codes.
TEST_F(InstallFiles, AppendAddsAtTheEndWhileTheFileIsReadAndRefusalsHaveTheirKind) {
  fs::path log = dir / L"trailvex Ж.log";
  real_disk().append(log, "one\n");
  HANDLE reader =
      CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  real_disk().append(log, "two\n");
  CloseHandle(reader);
  EXPECT_EQ(read_bytes(log), "one\ntwo\n");
  HANDLE held = CreateFileW(log.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  try {
    real_disk().append(log, "three\n");
    ADD_FAILURE() << "a file held without sharing took the line";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(disk_kind(e.code()), Error::Kind::file_in_use) << e.code().value();
  }
  CloseHandle(held);
  EXPECT_EQ(read_bytes(log), "one\ntwo\n");
  EXPECT_EQ(disk_kind(std::error_code(ERROR_DISK_FULL, std::system_category())),
            Error::Kind::disk_full);
  EXPECT_EQ(disk_kind(std::error_code(ERROR_ACCESS_DENIED, std::system_category())),
            Error::Kind::no_permission);
  EXPECT_EQ(disk_kind(std::error_code(ERROR_LOCK_VIOLATION, std::system_category())),
            Error::Kind::file_in_use);
}

TEST_F(InstallFiles, CopyKeepsTheSourcesTimeAndReplacesTheTarget) {
  fs::path from = dir / "Old" / L"Tolvane\u00e9.lua";
  fs::path to = dir / "New" / "Trailvex.lua";
  write_bytes(from, "Saved = { 1, 2 }\n");
  write_bytes(to, "stale and longer than the source\n");
  FILETIME then{};
  SYSTEMTIME when{2021, 3, 0, 14, 9, 26, 53, 0};
  ASSERT_TRUE(SystemTimeToFileTime(&when, &then));
  set_last_write(from, then);

  copy_keeping_attributes(from, to);
  EXPECT_EQ(read_bytes(to), "Saved = { 1, 2 }\n");
  FILETIME kept = last_write(to);
  EXPECT_EQ(kept.dwHighDateTime, then.dwHighDateTime);
  EXPECT_EQ(kept.dwLowDateTime, then.dwLowDateTime);
  EXPECT_EQ(read_bytes(from), "Saved = { 1, 2 }\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "New"), fs::directory_iterator()), 1)
      << "no temporary copy may be left beside the target";
}

TEST_F(InstallFiles, ACopyThatCannotReplaceLeavesTheTargetWhole) {
  fs::path from = dir / "from.lua";
  fs::path to = dir / "to.lua";
  write_bytes(from, "new");
  write_bytes(to, "old");
  EXPECT_THROW(copy_keeping_attributes(dir / "missing.lua", to), fs::filesystem_error);
  // The game holding the target without delete sharing: the rename over it fails.
  HANDLE handle = CreateFileW(to.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_THROW(copy_keeping_attributes(from, to), fs::filesystem_error);
  CloseHandle(handle);
  EXPECT_EQ(read_bytes(to), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
      << "no temporary copy may be left beside the target";
}

// LockFileEx holds the lock for the handle that took it: another handle (as a second copy of
// the app has) is refused at once, and is let in once the first is closed.
TEST_F(InstallFiles, AClientLockRefusesASecondHolderUntilTheFirstLetsGo) {
  const fs::path file = dir.path() / "client.lock";
  std::optional<FileLock> first = try_lock_file(file);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(try_lock_file(file).has_value());
  first.reset();
  EXPECT_TRUE(try_lock_file(file).has_value());
}

}  // namespace
}  // namespace trailvex
