// Child processes on Windows: CreateProcessW with an argument list, without a console window.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>
#include <memory>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "process.h"
#include "process_win.h"

namespace trailvex {

namespace win {

void fail(DWORD code, const std::string& what) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) fail(GetLastError(), "text is not UTF-8");
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace win

namespace {

using win::fail;
using win::narrow;
using win::wide;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// One argument as the C runtime's command-line parser reads it back: quoted when it holds
// white space or quotes, with backslashes doubled before a quote and before the closing quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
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

Handle null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail(GetLastError(), "cannot open NUL");
  return Handle(h);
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
  Handle in = null_device(GENERIC_READ);
  Handle err = null_device(GENERIC_WRITE);
  Handle out_null;
  if (!out) {
    out_null = null_device(GENERIC_WRITE);
    out = out_null.get();
  }
  HANDLE handles[3] = {in.get(), out, err.get()};

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> buffer(new char[size]);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.get());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    fail(GetLastError(), "cannot start " + argv[0]);
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                  decltype(&DeleteProcThreadAttributeList)>
      attrs_guard(attrs, &DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                 sizeof handles, nullptr, nullptr))
    fail(GetLastError(), "cannot start " + argv[0]);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in.get();
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err.get();
  info.lpAttributeList = attrs;

  std::wstring line = command_line(argv);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                      environment, nullptr, &info.StartupInfo, &pi))
    fail(GetLastError(), "cannot start " + argv[0]);
  CloseHandle(pi.hThread);
  return Handle(pi.hProcess);
}

std::string read_all(HANDLE from) {
  std::string out;
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

}  // namespace

// A Windows process leaves nothing to reap: closing the handle is all a child not waited for
// needs.
Spawned spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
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
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  Handle process = start(argv, write_end.get(), environment);
  write_end.reset();  // the child holds the only write end now, so EOF means it is done
  result.out = read_all(read_end.get());
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  result.pid = static_cast<long>(GetProcessId(process.get()));
  result.status = GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
  return result;
}

Environment process_environment() {
  Environment env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    size_t eq = text.find(L'=', 1);  // names such as "=C:" begin with '='
    if (eq == std::wstring_view::npos) continue;
    env.emplace(narrow(text.substr(0, eq)), narrow(text.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace trailvex
