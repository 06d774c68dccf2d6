// A saved file's bytes on Windows: read whole into a string; the string's memory is handed on as
// any other. Large buffers take no hints here: the pages are left to fault in as on any file.
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "savedvars_file.h"
#include "savedvars_pages.h"

namespace trailvex::savedvars::file {

namespace {

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

[[noreturn]] void fail(const char* what, const std::string& path) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                          std::string(what) + " " + path);
}

}  // namespace

Bytes::Bytes(const std::string& path) {
  // Opened with every sharing right, so the read never locks the game out of its file.
  Handle file{CreateFileW(std::filesystem::u8path(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) fail("cannot open", path);
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.h, &size) && size.QuadPart > 0)
    held_.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.h, buffer, sizeof buffer, &got, nullptr)) fail("cannot read", path);
    if (got == 0) break;
    held_.append(buffer, got);
  }
  data_ = held_.data();
  size_ = held_.size();
}

Bytes::~Bytes() = default;

}  // namespace trailvex::savedvars::file

namespace trailvex::savedvars {

void ready_pages(char*, std::size_t) {}
void map_ahead(char*, std::size_t) {}

}  // namespace trailvex::savedvars
