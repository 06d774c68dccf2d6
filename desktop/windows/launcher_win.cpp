// trailvex.exe, the launcher: what the player starts (the shortcut, the start-at-login entry).
// It starts the app of the build versions\current names (system_layout.h) with the
// arguments it was given, waits for it and ends with its exit status, so scripts see the
// app's own status. The app's updates never replace this file, and it changes none: it only
// reads `current` and, when that names no whole program (a file a kill left empty or cut
// short is not one), starts the newest whole program there is.
//
// It uses Win32 and the standard library alone and holds no state, so there is nothing in it
// that an update would have to change.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "system_image.h"
#include "system_layout.h"

namespace {

namespace layout = trailvex::layout;

std::wstring widen(std::string_view text) {
  std::wstring out;
  for (char c : text) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;  // ASCII only: the layout's names and valid build ids
}

std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::wstring own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L".";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? L"." : path.substr(0, cut);
}

// `current`'s first bytes; empty when it cannot be read.
std::string read_current(const std::wstring& versions) {
  std::wstring file = versions + L"\\" + widen(layout::CURRENT);
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  char buffer[256];
  DWORD got = 0;
  if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) got = 0;
  CloseHandle(handle);
  return std::string(buffer, got);
}

// Whether the program file holds every byte its headers name: its first bytes and its length.
bool whole(const std::wstring& program) {
  HANDLE handle = CreateFileW(program.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::string head(64 * 1024, '\0');
  DWORD got = 0;
  LARGE_INTEGER size{};
  bool read = ReadFile(handle, head.data(), static_cast<DWORD>(head.size()), &got, nullptr) &&
              GetFileSizeEx(handle, &size);
  CloseHandle(handle);
  if (!read) return false;
  head.resize(got);
  return trailvex::image::whole_windows_program(head, static_cast<std::uint64_t>(size.QuadPart));
}

// The build folders that hold a program, with its last write time and whether it is whole.
std::vector<layout::Present> present_programs(const std::wstring& versions) {
  std::vector<layout::Present> found;
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW((versions + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    std::string build = narrow(entry.cFileName);
    if (!layout::valid_build(build)) continue;
    std::wstring program = versions + L"\\" + entry.cFileName + L"\\" + widen(layout::PROGRAM);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(program.c_str(), GetFileExInfoStandard, &data)) continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    ULARGE_INTEGER written{};
    written.LowPart = data.ftLastWriteTime.dwLowDateTime;
    written.HighPart = data.ftLastWriteTime.dwHighDateTime;
    found.push_back({build, static_cast<std::int64_t>(written.QuadPart), whole(program)});
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return found;
}

// The arguments as they stand on this program's command line, after its own name.
std::wstring arguments() {
  const wchar_t* line = GetCommandLineW();
  // The program name ends at the closing quote when quoted, else at the first blank.
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

// A player who started the program sees why nothing opened; a script (a self-test) gets the
// reason on its error output instead of a box nobody can press.
void tell(const std::wstring& folder, const std::wstring& args) {
  std::wstring text = L"Trailvex cannot start: its program is missing from " + folder +
                      L"\\versions. Reinstall Trailvex to put it back; your settings are kept.";
  if (args.find(L"--selftest") != std::wstring::npos) {
    std::fwprintf(stderr, L"trailvex: %ls\n", text.c_str());
    return;
  }
  MessageBoxW(nullptr, text.c_str(), L"Trailvex", MB_OK | MB_ICONERROR);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring folder = own_folder();
  const std::wstring versions = folder + L"\\" + widen(layout::VERSIONS);
  const std::wstring args = arguments();
  std::optional<std::string> build =
      layout::pick(layout::named(read_current(versions)), present_programs(versions));
  if (!build) {
    tell(folder, args);
    return 1;
  }
  std::wstring program = versions + L"\\" + widen(*build) + L"\\" + widen(layout::PROGRAM);
  std::wstring line = L"\"" + program + L"\"" + (args.empty() ? L"" : L" " + args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No handles are passed on; the app gets this program's environment and current folder.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    tell(folder, args);
    return 1;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
