// Windows side of the refusal explanation: which codes mean a held file or missing rights, a
// look for the held file (an open that asks for the right to delete, which a program holding
// the file without sharing it blocks; nothing is changed), and the Restart Manager's answer to
// who holds it.
#include <windows.h>
// after windows.h, which it needs
#include <restartmanager.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "disk_refusal_testing.h"

namespace trailvex::refusal {

namespace {

// Files looked at below a folder before giving up: an addon folder holds a few hundred.
constexpr size_t MOST_FILES = 20000;

std::string utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

bool is_held(const fs::path& file) {
  HANDLE handle = CreateFileW(system_path(file).c_str(), DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return false;
  }
  DWORD error = GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

struct SessionEnd {
  void operator()(DWORD* session) const {
    RmEndSession(*session);
    delete session;
  }
};

}  // namespace

Code classify(const std::error_code& error) {
  if (error.category() == std::system_category()) {
    switch (error.value()) {
      case ERROR_ACCESS_DENIED: return Code::access;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
      case ERROR_USER_MAPPED_FILE: return Code::held;
      case ERROR_WRITE_PROTECT:
      case ERROR_PRIVILEGE_NOT_HELD: return Code::no_rights;
      default: return Code::other;
    }
  }
  // The C runtime's codes, which the standard library's file functions give.
  if (error.category() == std::generic_category()) {
    if (error.value() == EACCES || error.value() == EPERM) return Code::access;
    if (error.value() == EBUSY) return Code::held;
    if (error.value() == EROFS) return Code::no_rights;
  }
  return Code::other;
}

std::optional<fs::path> held_file(const fs::path& path) {
  if (!files::folder(path)) {
    if (is_held(path)) return path;
    return std::nullopt;
  }
  std::vector<fs::path> below;
  try {
    below = files::below(path);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  std::sort(below.begin(), below.end());
  if (below.size() > MOST_FILES) below.resize(MOST_FILES);
  for (const fs::path& file : below)
    if (is_held(file)) return file;
  return std::nullopt;
}

std::vector<std::string> holders(const fs::path& file) {
  std::unique_ptr<DWORD, SessionEnd> session(new DWORD(0));
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (RmStartSession(session.get(), 0, key) != ERROR_SUCCESS) {
    delete session.release();
    return {};
  }
  // The Restart Manager takes plain paths; the longest it takes is its own affair.
  std::wstring name = fs::absolute(file).native();
  LPCWSTR names[] = {name.c_str()};
  if (RmRegisterResources(*session, 1, names, 0, nullptr, 0, nullptr) != ERROR_SUCCESS) return {};
  std::vector<RM_PROCESS_INFO> found(4);
  UINT needed = 0, count = 0;
  DWORD reasons = 0, status = ERROR_MORE_DATA;
  for (int attempt = 0; attempt < 3 && status == ERROR_MORE_DATA; ++attempt) {
    count = static_cast<UINT>(found.size());
    status = RmGetList(*session, &needed, &count, found.data(), &reasons);
    if (status == ERROR_MORE_DATA) found.resize(needed + 4);
  }
  std::vector<std::string> names_out;
  if (status != ERROR_SUCCESS) return names_out;
  for (UINT i = 0; i < count && i < found.size(); ++i) {
    std::string program = utf8(found[i].strAppName);
    if (!program.empty() &&
        std::find(names_out.begin(), names_out.end(), program) == names_out.end())
      names_out.push_back(program);
  }
  return names_out;
}

}  // namespace trailvex::refusal
