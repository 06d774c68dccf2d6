// Starting the updated program on Windows: CreateProcessW with its own Unicode environment
// block and no inherited handles.
#include <windows.h>

#include <system_error>

#include "selfupdate.h"

namespace trailvex {

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first only measures, the second fills. The length is
// passed explicitly, so no terminator is counted in `n`. Empty text returns early because the API
// treats a zero length as an error.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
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

// One argument quoted for the C runtime's command-line parser.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special to the parser only before a quote, so a run is held until the next
    // character is known: a\"b becomes "a\\\"b", while the one in C:\dir stays single.
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

Environment _process_environment() {
  Environment env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  // The block is a run of null-terminated entries ended by an empty one.
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // For "=C:=C:\dir" the search from 1 finds the second '=', giving the name "=C:".
    size_t eq = text.find(L'=', 1);  // names such as "=C:" begin with '='
    if (eq == std::wstring_view::npos) continue;
    env.emplace(narrow(text.substr(0, eq)), narrow(text.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

void _start_detached(const fs::path& program, const std::vector<std::string>& args,
                     const Environment& env) {
  std::wstring command = quoted(program.wstring());
  for (const std::string& arg : args) command += L" " + quoted(wide(arg));
  std::wstring block;
  for (const auto& [name, value] : env) block += wide(name) + L"=" + wide(value) + L'\0';
  // The extra null ends the whole block.
  block += L'\0';
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No handle of this process is inherited: the old copy's files stay its own.
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot start " + program.string());
  // Closing these handles does not end the child; it runs on unwatched.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace trailvex
