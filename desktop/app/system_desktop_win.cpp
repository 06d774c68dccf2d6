// Desktop integration and child processes on Windows: tasklist, the shell's open action,
// the Run value under HKEY_CURRENT_USER, CreateProcessW without a console window.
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
#include <type_traits>

#include "system.h"
#include "system_desktop.h"
#include "system_desktop_testing.h"

namespace trailvex {

namespace {

// Takes a code from GetLastError or a registry status; the system category then gives the
// exception Windows' own text for it. Since it never returns, callers go straight on after a
// failed check without a return of their own.
[[noreturn]] void fail(DWORD code, const std::string& what) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

// Converts in two passes, the first only to learn the length. Both pass the size explicitly, so no
// terminator is counted and a zero inside the text would be kept. Empty text returns early because
// the API reports a length of zero as an error.
std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) fail(GetLastError(), "text is not UTF-8");
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// CreateFileW signals failure with INVALID_HANDLE_VALUE rather than null, so the closer must turn
// away both.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// One argument as the C runtime's command-line parser reads it back: quoted when it holds
// white space or quotes, with backslashes doubled before a quote and before the closing quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  // An empty argument also gets here: without its pair of quotes it would vanish from the line and
  // shift the arguments after it.
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special to the parser only in front of a quote, so the run is held back
    // until the next character is known. Before a quote it is doubled, plus one to escape the
    // quote: say "hi" becomes "say \"hi\"". Before anything else it is written as it stands.
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, wide(arg));
  }
  return line;
}

// The handle is opened as inheritable because start() puts it in the child's handle list, which
// accepts no other kind.
Handle null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail(GetLastError(), "cannot open NUL");
  return Handle(h);
}

// The reverse of wide(), with the same two passes and the same early return for empty text.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// A Unicode environment block: NAME=value entries, each ended by a zero, then one more zero.
std::wstring environment_block(const Environment& env) {
  std::wstring block;
  for (const auto& [name, value] : env) block += wide(name) + L"=" + wide(value) + L'\0';
  block += L'\0';
  return block;
}

// Starts a child without a console window. Only the three standard handles are inherited,
// listed explicitly so that no other handle of this process reaches the child.
Handle start(const std::vector<std::string>& argv, HANDLE out, wchar_t* environment) {
  if (argv.empty()) fail(ERROR_INVALID_PARAMETER, "empty command");
  // These handles belong to this function and close when it returns; the child holds its own
  // inherited copies by then. Without an `out` from the caller, the child's output goes to NUL as
  // well.
  Handle in = null_device(GENERIC_READ);
  Handle err = null_device(GENERIC_WRITE);
  Handle out_null;
  if (!out) {
    out_null = null_device(GENERIC_WRITE);
    out = out_null.get();
  }
  HANDLE handles[3] = {in.get(), out, err.get()};

  // This first call is expected to fail: it only reports in `size` how many bytes a list with one
  // attribute takes.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> buffer(new char[size]);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.get());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    fail(GetLastError(), "cannot start " + argv[0]);
  // Declared after `buffer` and `handles` so that it is destroyed before them: the list lives
  // inside the buffer and refers to the array, which must stay valid until the list is deleted.
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                  decltype(&DeleteProcThreadAttributeList)>
      attrs_guard(attrs, &DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                 sizeof handles, nullptr, nullptr))
    fail(GetLastError(), "cannot start " + argv[0]);

  STARTUPINFOEXW info{};
  // The size is that of the extended structure, which EXTENDED_STARTUPINFO_PRESENT below
  // announces; with the plain STARTUPINFOW size the attribute list would not be accepted.
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in.get();
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err.get();
  info.lpAttributeList = attrs;

  // CreateProcessW may write into the command line it is given, hence a local, modifiable string.
  // Inheritance must be on (TRUE) for the handle list to work, and the list then narrows it to the
  // three handles. A null `environment` gives the child this process's own.
  std::wstring line = command_line(argv);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                      environment, nullptr, &info.StartupInfo, &pi))
    fail(GetLastError(), "cannot start " + argv[0]);
  // Only the process handle is of use to callers; closing the thread's handle does not affect the
  // running child.
  CloseHandle(pi.hThread);
  return Handle(pi.hProcess);
}

// Reads until the pipe breaks, which ReadFile reports as a failure once every write end is closed.
// Any other read error ends the loop in the same way, and the text read so far is returned.
std::string read_all(HANDLE from) {
  std::string out;
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

// Opens the key only if it exists and never creates it. On failure the returned Key is empty and
// `status` says why, so a caller can treat that as "off" or throw.
Key open_run_key(REGSAM access, LSTATUS& status) {
  HKEY key = nullptr;
  status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(RUN_KEY).c_str(), 0, access, &key);
  return Key(status == ERROR_SUCCESS ? key : nullptr);
}

}  // namespace

// A Windows process leaves nothing to reap: closing the handle is all a child not waited for
// needs.
Spawned spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // `environment` points into `block`, so the block has to live until start() has returned.
  std::wstring block;
  if (options.environment) block = environment_block(*options.environment);
  wchar_t* environment = options.environment ? block.data() : nullptr;

  Spawned result;
  if (!options.wait) {
    Handle process = start(argv, nullptr, environment);
    result.pid = static_cast<long>(GetProcessId(process.get()));
    return result;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) fail(GetLastError(), "pipe");
  Handle read_end(read_raw), write_end(write_raw);
  // The pipe was made with both ends inheritable, but only the write end is meant for the child.
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  Handle process = start(argv, write_end.get(), environment);
  write_end.reset();  // the child holds the only write end now, so EOF means it is done
  // Read first, wait after: a child that has filled the pipe stops until someone reads, so waiting
  // first could block both sides for good.
  result.out = read_all(read_end.get());
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  result.pid = static_cast<long>(GetProcessId(process.get()));
  // The exit code is unsigned in Windows, so large codes turn negative here: 0xC0000005, an access
  // violation, becomes -1073741819. -1 also stands for a code that could not be read.
  result.status = GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
  return result;
}

Environment process_environment() {
  Environment env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Searching from index 1 skips such a leading sign: "=C:=C:\dir" splits at index 3 into the
    // name "=C:" and the value "C:\dir".
    size_t eq = text.find(L'=', 1);  // names such as "=C:" begin with '='
    if (eq == std::wstring_view::npos) continue;
    env.emplace(narrow(text.substr(0, eq)), narrow(text.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

// Windows' own tasklist, named by its full path: a bare name would be looked for in the
// app's folder and the current folder first, where anyone could plant a program.
static std::string system_tool(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  // On success the result is the length without the terminator; a result of MAX_PATH or more is
  // the size a larger buffer would need, and `folder` then holds no usable path.
  if (n == 0 || n >= MAX_PATH) fail(GetLastError(), "cannot find the system folder");
  std::wstring path = std::wstring(folder, n) + L"\\" + name;
  int size = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::vector<std::string> process_names() {
  return parse_process_list(
      spawn({system_tool(L"tasklist.exe"), "/FO", "CSV", "/NH"}, {.wait = true}).out);
}

void open_folder(const fs::path& path) {
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a number above 32 on success and a small error code otherwise, such as 2
  // for a file not found.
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
  // The longer prefix is tested first because the shorter one matches it too: \\?\UNC\server\share
  // must become \\server\share, not UNC\server\share.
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
  // A shared beginning is not enough, the match must end at a separator: for the folder C:\APP,
  // the file C:\APPS\X.EXE has "S" at index 6 and is refused. A drive root already ends with one.
  return dir.back() == L'\\' || file[dir.size()] == L'\\';
}

// A REG_SZ value's text; nothing when it is missing or not text.
std::optional<std::wstring> text_value(HKEY key, const wchar_t* name) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || bytes > 65536)
    return std::nullopt;
  // One spare character keeps room for a value of an odd number of bytes. A value that grows
  // between the two queries makes the second fail and counts as missing.
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // Registry text may be stored with or without its terminator, so trailing zeros are dropped:
  // C:\A stored in 10 bytes gives five characters, then four.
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
  // Keeps a copy that runs from another folder, such as a developer's, from changing the installed
  // program's entry.
  if (!location || !lies_in(*location, program.wstring())) return false;
  std::wstring version = wide(display_version(stamp));
  // A missing DisplayVersion compares unequal to any text, so it is written too.
  if (text_value(key.get(), L"DisplayVersion") == version) return false;
  status = RegSetValueExW(key.get(), L"DisplayVersion", 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(version.c_str()),
                          static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) fail(static_cast<DWORD>(status), "cannot write DisplayVersion");
  return true;
}

void note_installed_version() {
  // A build without a stamp has no version to show, so the entry stays as it is.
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
  // Asks only whether the value exists; its command is not compared with the current one. Every
  // failure, here or in opening the key, reads as "off".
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
    // Overwrites a value already there, so switching on again renews the command. The size is in
    // bytes and counts the terminator.
    status = RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) fail(static_cast<DWORD>(status), "cannot write the Run value");
  } else {
    status = RegDeleteValueW(key.get(), name.c_str());
    // Switching off what is already off succeeds.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
      fail(static_cast<DWORD>(status), "cannot remove the Run value");
  }
}

}  // namespace trailvex
