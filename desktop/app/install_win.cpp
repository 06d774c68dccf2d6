// Windows file operations of the installer.
#include <windows.h>

#include <algorithm>

#include "install_disk.h"

namespace trailvex {

namespace {

// The default argument is evaluated at the call, so call this straight after the failing API
// function, before anything else can overwrite the thread's last error.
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
  // A copy would close the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

}  // namespace

void write_unflushed(const fs::path& path, std::string_view data) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) fail("cannot write", path);
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5. Empty data skips the loop and leaves an empty file.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), data.data() + done, chunk, &written, nullptr))
      fail("cannot write", path);
    done += written;
  }
}

void flush_written(const fs::path&, const std::vector<fs::path>& files) {
  for (const fs::path& path : files) {
    // FlushFileBuffers needs a handle with write access; OPEN_EXISTING keeps the contents and
    // fails if the file is gone.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok() || !FlushFileBuffers(file.get())) fail("cannot flush", path);
  }
}

void copy_keeping_attributes(const fs::path& from, const fs::path& to) {
  // CopyFileW keeps the last-write time and the file attributes.
  fs::path tmp = to;
  // Beside the target, the final move stays on one volume; clear_carry_leftovers finds leftovers
  // by this extension.
  tmp += ".tvx-copy";
  if (!CopyFileW(from.c_str(), tmp.c_str(), FALSE)) fail("cannot copy", from);
  {
    // Flushed before the move puts it in place. The block closes the handle first, since without
    // FILE_SHARE_DELETE it would block the rename.
    Handle file(CreateFileW(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.ok()) FlushFileBuffers(file.get());
  }
  if (!MoveFileExW(tmp.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Saved now because DeleteFileW can change the last error.
    DWORD error = GetLastError();
    DeleteFileW(tmp.c_str());
    fail("cannot replace", to, error);
  }
}

}  // namespace trailvex
