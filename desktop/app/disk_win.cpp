// The real disk operations on Windows. Every path reaches Win32 in its \\?\ form
// (system_path), so files past 260 characters (an addon's deep files in the state folder's
// staging/ and previous/) are written, moved and removed like any other; errors name the
// path as the caller gave it.
#include <windows.h>

#include <algorithm>

#include "disk.h"
#include "disk_testing.h"

namespace trailvex {

namespace {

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
  bool close() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

// Where the folders of a \\?\ path begin: past "\\?\C:\" or "\\?\UNC\server\share\".
size_t root_length(const std::wstring& full) {
  const std::wstring unc = L"\\\\?\\UNC\\";
  if (!full.starts_with(unc)) return std::min<size_t>(full.size(), 7);
  size_t server = full.find(L'\\', unc.size());
  if (server == std::wstring::npos) return full.size();
  size_t share = full.find(L'\\', server + 1);
  return share == std::wstring::npos ? full.size() : share + 1;
}

bool is_folder(const std::wstring& full) {
  DWORD a = GetFileAttributesW(full.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The path shown for a name met below a folder the caller gave.
fs::path shown_below(const fs::path& shown, const std::wstring& full, const std::wstring& top) {
  return full.size() > top.size() ? shown / full.substr(top.size() + 1) : shown;
}

// Removes `full` (a file, a folder with all it holds, or a link, not what it points at).
// `shown` and `top` turn the name of what failed back into the caller's form.
void remove_tree(const std::wstring& full, const fs::path& shown, const std::wstring& top) {
  DWORD a = GetFileAttributesW(full.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    fail("cannot remove", shown_below(shown, full, top), error);
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    if (DeleteFileW(full.c_str())) return;
    DWORD error = GetLastError();
    fail("cannot remove", shown_below(shown, full, top), error);
  }
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileExW((full + L"\\*").c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
      std::vector<std::wstring> names;
      do {
        std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") names.push_back(std::move(name));
      } while (FindNextFileW(search, &entry));
      FindClose(search);
      for (const std::wstring& name : names) remove_tree(full + L"\\" + name, shown, top);
    }
  }
  if (RemoveDirectoryW(full.c_str())) return;
  DWORD error = GetLastError();
  fail("cannot remove", shown_below(shown, full, top), error);
}

}  // namespace

Error::Kind disk_kind(const std::error_code& error) {
  const bool win32 = error.category() == std::system_category();
  const int code = error.value();
  if (error == std::errc::no_space_on_device ||
      (win32 && (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL)))
    return Error::Kind::disk_full;
  if (error == std::errc::permission_denied || error == std::errc::read_only_file_system ||
      (win32 && (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT)))
    return Error::Kind::no_permission;
  if (error == std::errc::device_or_resource_busy ||
      (win32 && (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                 code == ERROR_USER_MAPPED_FILE)))
    return Error::Kind::file_in_use;
  return Error::Kind::disk;
}

namespace {

// Writes all of `data` through an opened file (`path` names it in a failure), then closes it.
void write_whole(Handle& file, std::string_view data, const fs::path& path) {
  if (!file.ok()) fail("cannot write", path);
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), data.data() + done, chunk, &written, nullptr))
      fail("cannot write", path);
    done += written;
  }
  if (!file.close()) fail("cannot write", path);
}

class WindowsDisk : public Disk {
 public:
  void make_folder(const fs::path& path) override {
    // The missing folders from the deepest existing one down. A folder that exists is no
    // error, even where Windows refuses to make it again (a drive's root).
    const std::wstring full = system_path(path).native();
    if (is_folder(full)) return;
    size_t root = root_length(full);
    std::vector<std::wstring> missing;
    for (std::wstring at = full; at.size() > root && !is_folder(at);) {
      missing.push_back(at);
      size_t cut = at.find_last_of(L'\\');
      if (cut == std::wstring::npos || cut < root) break;
      at.resize(cut);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (CreateDirectoryW(it->c_str(), nullptr)) continue;
      DWORD error = GetLastError();
      if (error == ERROR_ALREADY_EXISTS && is_folder(*it)) continue;
      fail("cannot make the folder", path, error);
    }
  }

  void write(const fs::path& path, std::string_view data) override {
    // Not shared while written: nobody reads a half-written file.
    Handle file(CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    write_whole(file, data, path);
  }

  void append(const fs::path& path, std::string_view data) override {
    // Shared for reading, so the player can open the log while the app writes it.
    Handle file(CreateFileW(system_path(path).c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    write_whole(file, data, path);
  }

  void sync(const fs::path& path) override {
    // Backup semantics let a folder be opened too; flushing one is best effort.
    const fs::path full = system_path(path);
    bool folder = is_folder(full.native());
    Handle file(CreateFileW(full.c_str(), GENERIC_WRITE,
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
    if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DWORD error = GetLastError();
      throw fs::filesystem_error("cannot rename", from, to,
                                 std::error_code(static_cast<int>(error), std::system_category()));
    }
  }

  void remove(const fs::path& path) override {
    const std::wstring full = system_path(path).native();
    remove_tree(full, path, full);
  }

  void copy(const fs::path& from, const fs::path& to) override {
    // CopyFileW keeps the last-write time and the file attributes.
    if (!CopyFileW(system_path(from).c_str(), system_path(to).c_str(), FALSE))
      fail("cannot copy", from);
    sync(to);
  }
};

}  // namespace

Disk& real_disk() {
  static WindowsDisk disk;
  return disk;
}

FileLock::~FileLock() {
  // Closing the handle drops its lock.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<FileLock> try_lock_file(const fs::path& file) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("cannot open", file);
  FileLock lock(reinterpret_cast<std::intptr_t>(handle));
  OVERLAPPED whole{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &whole)) {
    DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
    fail("cannot lock", file, error);
  }
  return lock;
}

}  // namespace trailvex
