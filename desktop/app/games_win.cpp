// The game's install path as the Blizzard installer records it under HKEY_LOCAL_MACHINE.
#include <windows.h>

#include <string>
#include <vector>

#include "games.h"
#include "games_testing.h"

namespace trailvex {

namespace {

// Closes the key on every path out.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (handle_) RegCloseKey(handle_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &handle_; }
  HKEY get() const { return handle_; }

 private:
  HKEY handle_ = nullptr;
};

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// The string value `InstallPath` of one key, or empty when the key or value is missing,
// unreadable or not a string.
std::string install_path(const wchar_t* subkey) {
  Key key;
  // The 64-bit view, so the WOW6432Node key is read by its own name from any process.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.out()) !=
      ERROR_SUCCESS)
    return {};
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key.get(), L"InstallPath", nullptr, &type, nullptr, &bytes) !=
        ERROR_SUCCESS)
      return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    LONG status = RegQueryValueExW(key.get(), L"InstallPath", nullptr, &type,
                                   reinterpret_cast<BYTE*>(value.data()), &size);
    if (status == ERROR_MORE_DATA) continue;  // the value grew between the two reads
    if (status != ERROR_SUCCESS) return {};
    value.resize(size / sizeof(wchar_t));
    // The stored text may or may not carry its terminating zero.
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return utf8(value);
  }
  return {};
}

}  // namespace

std::vector<std::string> registry_install_paths() {
  static const wchar_t* const PLACES[] = {
      L"SOFTWARE\\WOW6432Node\\Blizzard Entertainment\\World of Warcraft",
      L"SOFTWARE\\Blizzard Entertainment\\World of Warcraft",
  };
  std::vector<std::string> paths;
  for (const wchar_t* place : PLACES) {
    std::string path = install_path(place);
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

}  // namespace trailvex
