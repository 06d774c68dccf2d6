// Desktop integration on Windows: tasklist, the shell's open action, the Run value under
// HKEY_CURRENT_USER, the show request of a second start.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

#include "system.h"
#include "desktop.h"
#include "desktop_testing.h"
#include "process.h"
#include "process_win.h"

namespace trailvex {

namespace {

using win::fail;
using win::narrow;
using win::wide;

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

Key open_run_key(REGSAM access, LSTATUS& status) {
  HKEY key = nullptr;
  status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(RUN_KEY).c_str(), 0, access, &key);
  return Key(status == ERROR_SUCCESS ? key : nullptr);
}

}  // namespace

// Windows' own tasklist, named by its full path: a bare name would be looked for in the
// app's folder and the current folder first, where anyone could plant a program.
static std::string system_tool(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) fail(GetLastError(), "cannot find the system folder");
  return narrow(std::wstring(folder, n) + L"\\" + name);
}

std::vector<std::string> process_names() {
  return parse_process_list(
      spawn({system_tool(L"tasklist.exe"), "/FO", "CSV", "/NH"}, {.wait = true}).out);
}

void open_folder(const fs::path& path) {
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) fail(static_cast<DWORD>(result), "cannot open " + path.string());
}

void open_in_browser(const std::string& url) {
  const std::wstring address = wide(url);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "could not open the web browser");
  }
}

namespace {

// Edge's program as its App Paths entry names it (the player's own entry first, then the
// machine's); nothing when neither names a file that is there.
std::optional<std::wstring> edge_program() {
  static const wchar_t KEY[] =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t path[MAX_PATH * 2];
    DWORD size = sizeof path;
    if (RegGetValueW(root, KEY, nullptr, RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS)
      continue;
    std::wstring program = path;
    // An entry may quote its path.
    if (program.size() >= 2 && program.front() == L'"' && program.back() == L'"')
      program = program.substr(1, program.size() - 2);
    DWORD attributes = GetFileAttributesW(program.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return program;
  }
  return std::nullopt;
}

}  // namespace

// Another user cannot read a process's arguments on Windows (that takes the right to read its
// memory), so the address is handed to the browser as it is.
void open_secret_in_browser(const std::string& url, bool app_window) {
  if (app_window) {
    if (std::optional<std::wstring> edge = edge_program()) {
      spawn({narrow(*edge), "--app=" + url});
      return;
    }
  }
  open_in_browser(url);
}

void mac_notify(const std::string& title, const std::string& text) {
  spawn({"osascript", "-e", notification_script(title, text)});
}

// ---- The installed program's entry ----

namespace {

// A folder or file path made absolute and plain for comparing: no \\?\ prefix, no "." or
// ".." parts, no trailing separator, upper case (Windows compares names without case).
std::wstring comparable(const std::wstring& path) {
  std::wstring text = path;
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0)
    text = L"\\\\" + text.substr(8);
  else if (text.rfind(L"\\\\?\\", 0) == 0)
    text = text.substr(4);
  DWORD n = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (n > 0) {
    std::wstring full(n, L'\0');
    DWORD got = GetFullPathNameW(text.c_str(), n, full.data(), nullptr);
    if (got > 0 && got < n) {
      full.resize(got);
      text = full;
    }
  }
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  for (wchar_t& c : text) c = c == L'/' ? L'\\' : c;
  if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// Whether `program` lies in `folder` or below it.
bool lies_in(const std::wstring& folder, const std::wstring& program) {
  std::wstring dir = comparable(folder), file = comparable(program);
  if (dir.empty() || file.size() <= dir.size() || file.compare(0, dir.size(), dir) != 0)
    return false;
  return dir.back() == L'\\' || file[dir.size()] == L'\\';
}

// A REG_SZ value's text; nothing when it is missing or not text.
std::optional<std::wstring> text_value(HKEY key, const wchar_t* name) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || bytes > 65536)
    return std::nullopt;
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  text.resize(bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

}  // namespace

bool note_installed_version(const std::string& key_name, const fs::path& program,
                            const BuildStamp& stamp) {
  HKEY raw = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(key_name).c_str(), 0,
                                 KEY_QUERY_VALUE | KEY_SET_VALUE, &raw);
  if (status == ERROR_FILE_NOT_FOUND) return false;  // not installed by the setup
  if (status != ERROR_SUCCESS) fail(static_cast<DWORD>(status), "cannot open the uninstall entry");
  Key key(raw);
  std::optional<std::wstring> location = text_value(key.get(), L"InstallLocation");
  if (!location || !lies_in(*location, program.wstring())) return false;
  std::wstring version = wide(display_version(stamp));
  if (text_value(key.get(), L"DisplayVersion") == version) return false;
  status = RegSetValueExW(key.get(), L"DisplayVersion", 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(version.c_str()),
                          static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) fail(static_cast<DWORD>(status), "cannot write DisplayVersion");
  return true;
}

void note_installed_version() {
  if (!STAMP) return;
  try {
    note_installed_version(UNINSTALL_KEY, entry_point(), *STAMP);
  } catch (...) {
    // The entry shows an older version until a later start manages it; nothing else depends
    // on it.
  }
}

bool starts_at_login() {
  LSTATUS status;
  Key key = open_run_key(KEY_QUERY_VALUE, status);
  if (!key) return false;
  return RegQueryValueExW(key.get(), wide(RUN_NAME).c_str(), nullptr, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

void set_start_at_login(bool on) {
  LSTATUS status;
  Key key = open_run_key(KEY_SET_VALUE, status);
  if (!key) fail(static_cast<DWORD>(status), "cannot open the Run key");
  std::wstring name = wide(RUN_NAME);
  if (on) {
    std::wstring data = wide(run_command_line(launch_args()));
    status = RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) fail(static_cast<DWORD>(status), "cannot write the Run value");
  } else {
    status = RegDeleteValueW(key.get(), name.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
      fail(static_cast<DWORD>(status), "cannot remove the Run value");
  }
}

// ---- Show request ----

namespace {

// The show request of a second start: an auto-reset event beside the single-instance lock,
// in the same namespace.
constexpr wchar_t SHOW_EVENT_NAME[] = L"TolvaneCoachCompanion.Show";

}  // namespace

void listen_for_show(std::function<void()> on_show) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, SHOW_EVENT_NAME);
  if (!event) return;  // nothing can ask then; a second start ends without showing
  std::thread([event, on_show = std::move(on_show)] {
    while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
      try {
        on_show();
      } catch (...) {
        // Dropped: the next request tries again, and nothing may leave this thread.
      }
    }
  }).detach();
}

bool ask_to_show() {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, SHOW_EVENT_NAME);
  if (!event) return false;
  bool set = SetEvent(event) != 0;
  CloseHandle(event);
  return set;
}

}  // namespace trailvex
