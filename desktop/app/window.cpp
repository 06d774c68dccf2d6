// The page, age texts and text helpers of the window.
#include "window.h"

#include <cmath>

namespace trailvex {

std::string window::ago(double seconds) {
  if (!(seconds >= 60)) return "just now";  // also negative ages and NaN
  auto minutes = static_cast<long long>(std::floor(seconds / 60));
  if (minutes < 60) return std::to_string(minutes) + " min ago";
  return std::to_string(minutes / 60) + " h ago";
}

fs::path page_path() {
  return bundled("app/ui.html", source_dir() / "desktop" / "app" / "ui.html");
}

std::string window::page() { return read_file(page_path()); }

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace trailvex
