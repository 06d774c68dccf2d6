// The real disk operations on Windows.
#include <windows.h>

#include <algorithm>

#include "system_disk.h"
#include "system_disk_testing.h"

namespace trailvex {

namespace {

// Carries out the disk operations with Win32 calls and std::filesystem, and takes file locks that
// last as long as their handle. Callers reach the operations through real_disk(), which disk()
// returns when no override is set. A failed Win32 call becomes a filesystem_error holding the
// system's error code. The default argument reads GetLastError() at each call of fail, so no other
// Win32 call may come between the failure and it.
[[noreturn]] void fail(const std::string& what, const fs::path& path,
                       DWORD error = GetLastError()) {
  throw fs::filesystem_error(what, path,
                             std::error_code(static_cast<int>(error), std::system_category()));
}

// Closes the handle on every path out.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Forgets the handle before closing it, so the destructor cannot close it a second time even
  // when CloseHandle fails.
  bool close() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

// Leaves exchange() to the base class, so a swap throws not_supported here.
class WindowsDisk : public Disk {
 public:
  void make_folder(const fs::path& path) override { fs::create_directories(path); }

  void write(const fs::path& path, std::string_view data) override {
    // Not shared while written: nobody reads a half-written file.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) fail("cannot write", path);
    size_t done = 0;
    while (done < data.size()) {
      // WriteFile takes a 32-bit count, so the size is capped before the cast: 2.5 GiB goes out as
      // 1, 1 and 0.5 GiB. Empty data skips the loop and leaves an empty file.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file.get(), data.data() + done, chunk, &written, nullptr))
        fail("cannot write", path);
      done += written;
    }
    // Closed by hand because the destructor would drop a close error.
    if (!file.close()) fail("cannot write", path);
  }

  void sync(const fs::path& path) override {
    // Backup semantics let a folder be opened too; flushing one is best effort.
    bool folder = fs::is_directory(path);
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.ok()) {
      if (folder) return;
      fail("cannot open", path);
    }
    if (!FlushFileBuffers(file.get()) && !folder) fail("cannot flush", path);
  }

  void sync_below(const fs::path&, const std::vector<fs::path>& files) override {
    for (const fs::path& path : files) sync(path);
  }

  void rename(const fs::path& from, const fs::path& to) override {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // Saved before the exception is built, since building it could change the thread's last
      // error.
      DWORD error = GetLastError();
      throw fs::filesystem_error("cannot rename", from, to,
                                 std::error_code(static_cast<int>(error), std::system_category()));
    }
  }

  void remove(const fs::path& path) override {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) throw fs::filesystem_error("cannot remove", path, error);
  }

  void copy(const fs::path& from, const fs::path& to) override {
    // CopyFileW keeps the last-write time and the file attributes.
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) fail("cannot copy", from);
    sync(to);
  }
};

}  // namespace

// Built once on first use, even when several threads call at the same time.
Disk& real_disk() {
  static WindowsDisk disk;
  return disk;
}

FileLock::~FileLock() {
  // Closing the handle drops its lock.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<FileLock> try_lock_file(const fs::path& file) {
  // Sharing everything lets a second process open the file and meet the lock itself instead of a
  // sharing error.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("cannot open", file);
  // Owns the handle from here, so each later return or throw closes it.
  FileLock lock(reinterpret_cast<std::intptr_t>(handle));
  OVERLAPPED whole{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &whole)) {
    DWORD error = GetLastError();
    // Held elsewhere is an ordinary answer, not an error; other failures throw.
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
    fail("cannot lock", file, error);
  }
  return lock;
}

}  // namespace trailvex
