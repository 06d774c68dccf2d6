// Windows side of the platform facts: the platform flags, home folder, environment, calendar
// time, the executable's own path, the named-mutex lock and the quit request beside it,
// reading files, paths of any length.
//
// Paths go to Win32 as UTF-16 (fs::path's native form on Windows), never through the ANSI
// code page, so folders with any characters in their names work; and in the \\?\ form
// (system_path), so a game folder deep in a library, whose addon files pass 260 characters,
// works too.
#include <windows.h>
// after windows.h, which it needs
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "system.h"
#include "system_testing.h"

namespace trailvex {

bool WINDOWS = true;
bool MAC = false;

namespace {

// Named mutexes this process holds. Never closed: the system drops them when the process
// ends, which is what frees the lock for the next copy.
std::mutex held_mutex;
std::vector<HANDLE> held_handles;

constexpr wchar_t LOCK_NAME[] = L"TolvaneCoachCompanion";
// The quit request: an auto-reset event in the lock's namespace. The setup opens it with
// EVENT_MODIFY_STATE and sets it; its name is part of the setup script too.
constexpr wchar_t QUIT_EVENT_NAME[] = L"TolvaneCoachCompanion.Quit";

[[noreturn]] void fail(const std::string& what, const fs::path& path, DWORD error) {
  throw fs::filesystem_error(what, path,
                             std::error_code(static_cast<int>(error), std::system_category()));
}

// An environment variable as UTF-16; empty when unset or empty.
std::wstring environment(const wchar_t* name) {
  std::wstring value(256, L'\0');
  while (true) {
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::wstring();
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating zero when the buffer was too small
  }
}

// Closes a file handle on every way out of a scope.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() { close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now; false when closing failed (a write-back error can show up here).
  bool close() {
    if (!valid()) return true;
    bool ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

}  // namespace

fs::path home_dir() {
  std::wstring profile = environment(L"USERPROFILE");
  if (!profile.empty()) return fs::path(profile);
  PWSTR shell_profile = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &shell_profile);
  fs::path home = SUCCEEDED(hr) && shell_profile ? fs::path(shell_profile) : fs::path();
  CoTaskMemFree(shell_profile);
  if (!home.empty()) return home;
  std::wstring drive = environment(L"SystemDrive");
  return fs::path((drive.empty() ? std::wstring(L"C:") : drive) + L"\\");
}

std::optional<fs::path> environment_path(const char* name) {
  // The C runtime's wide copy of the environment, read as the narrow name's UTF-16 form.
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

std::tm utc_time(std::time_t at) {
  std::tm fields{};
  gmtime_s(&fields, &at);
  return fields;
}

std::tm local_time(std::time_t at) {
  std::tm fields{};
  localtime_s(&fields, &at);
  return fields;
}

std::optional<std::string> packed_file(const std::string& name) {
  std::wstring id;
  for (char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    id += keep ? static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(c))) : L'_';
  }
  // The resources of this process's own program; the handles need no freeing.
  HRSRC found = FindResourceW(nullptr, id.c_str(), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (!found) return std::nullopt;
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes) return std::nullopt;
  return std::string(static_cast<const char*>(bytes), SizeofResource(nullptr, found));
}

fs::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fs::path();
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: the name filled the whole buffer
  }
}

void make_private(const fs::path&) {
  // %LOCALAPPDATA% inherits the profile's access list (the user, SYSTEM, the administrators):
  // the data folder is private already and nothing is changed.
}

bool _try_lock() {
  // No security attributes: the handle is not inheritable, so a child (the relaunched copy
  // among them) never keeps the lock alive after this process ends.
  SetLastError(ERROR_SUCCESS);
  HANDLE handle = CreateMutexW(nullptr, FALSE, LOCK_NAME);
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    if (handle) CloseHandle(handle);
    return false;
  }
  // Any other outcome counts as holding the lock: only a mutex that already exists means
  // another copy runs, and a copy that cannot make one must still start.
  if (handle) {
    std::lock_guard lock(held_mutex);
    held_handles.push_back(handle);
  }
  return true;
}

void listen_for_quit(std::function<void()> on_quit) {
  // Not inheritable, like the lock: a child never keeps the request alive. An event that
  // exists already (a setup that opened it a moment ago) is the same request.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, QUIT_EVENT_NAME);
  if (!event) return;  // nothing can ask then; the setup tells the player to quit by hand
  std::thread([event, on_quit = std::move(on_quit)] {
    // The handle stays open until the process ends, so the name keeps naming this copy.
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return;
    try {
      on_quit();
    } catch (...) {
      // Quitting must not throw; if it did, the app runs on and the setup asks the player.
    }
  }).detach();
}

bool ask_to_quit() {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, QUIT_EVENT_NAME);
  if (!event) return false;
  bool set = SetEvent(event) != 0;
  CloseHandle(event);
  return set;
}

std::string read_file(const fs::path& path) {
  // Opened with every sharing right, so a reader never locks a writer out of the file.
  FileHandle file(CreateFileW(system_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail("cannot read", path, GetLastError());
  std::string data;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0)
    data.reserve(static_cast<size_t>(size.QuadPart));
  char buffer[65536];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
      fail("cannot read", path, GetLastError());
    if (got == 0) break;
    data.append(buffer, got);
  }
  return data;
}

// ---- Paths of any length ----

fs::path system_path(const fs::path& path) {
  const std::wstring& text = path.native();
  // Already final: the \\?\ form, or a device (\\.\).
  if (text.empty() || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return path;
  // The \\?\ form is taken as it stands, so the path is made absolute and plain first: "/"
  // becomes "\", and "." and ".." parts are resolved, as Win32 would have done.
  std::wstring full(std::max<size_t>(text.size() + 1, MAX_PATH), L'\0');
  while (true) {
    DWORD n = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // n counts the terminating zero when the buffer was too small
  }
  if (full.starts_with(L"\\\\")) return fs::path(L"\\\\?\\UNC\\" + full.substr(2));
  return fs::path(L"\\\\?\\" + full);
}

namespace {

DWORD attributes(const fs::path& path) { return GetFileAttributesW(system_path(path).c_str()); }

// Closes a search handle on every way out.
class Search {
 public:
  explicit Search(HANDLE handle) : handle_(handle) {}
  ~Search() {
    if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  HANDLE get() const { return handle_; }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

void list_below(const fs::path& shown, const std::wstring& full, std::vector<fs::path>& found) {
  WIN32_FIND_DATAW entry{};
  Search search(FindFirstFileExW((full + L"\\*").c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0));
  if (!search.ok()) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return;  // an empty folder (no "." in some file systems)
    fail("cannot list", shown, error);
  }
  do {
    std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    bool folder = entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    bool link = entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (folder && !link)
      list_below(shown / name, full + L"\\" + name, found);
    else if (!folder)
      found.push_back(shown / name);
  } while (FindNextFileW(search.get(), &entry));
  DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) fail("cannot list", shown, error);
}

}  // namespace

bool files::present(const fs::path& path) { return attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool files::folder(const fs::path& path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool files::file(const fs::path& path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

std::vector<fs::path> files::below(const fs::path& folder) {
  std::vector<fs::path> found;
  list_below(folder, system_path(folder).native(), found);
  return found;
}

}  // namespace trailvex
