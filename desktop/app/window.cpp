// The page, age texts and text helpers of the window.
#include "window.h"
#include "disk.h"

#include <cmath>

#include "shell.h"

namespace trailvex {

// Whole minutes are rounded down, then whole hours: 119 seconds give "1 min ago", and 7199 seconds
// are 119 minutes, so "1 h ago". Hours have no upper limit: two days read "48 h ago".
std::string window::ago(double seconds) {
  if (!(seconds >= 60)) return "just now";  // also negative ages and NaN
  auto minutes = static_cast<long long>(std::floor(seconds / 60));
  if (minutes < 60) return std::to_string(minutes) + " min ago";
  return std::to_string(minutes / 60) + " h ago";
}

fs::path page_path() {
  return bundled("app/ui.html", source_dir() / "desktop" / "app" / "ui.html");
}

std::string window::page() {
  return bundled_bytes("app/ui.html", source_dir() / "desktop" / "app" / "ui.html");
}

fs::path window_place_file() { return data_dir() / "window.json"; }

namespace {

// Beyond these the file was not written by this program for any screen there is.
constexpr int MAX_SIDE = 16384, MAX_OFFSET = 65536;

// Text and fractions, even 800.0, give nothing, like an absent key. The range is checked on the
// long long, before the cast, so a number too large for int is refused and not cut.
std::optional<int> whole_in(const ordered_json& object, const char* key, int low, int high) {
  if (!object.contains(key) || !object[key].is_number_integer()) return std::nullopt;
  const auto value = object[key].get<long long>();
  if (value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::optional<WindowPlace> load_window_place(const fs::path& file) {
  std::optional<ordered_json> saved;
  try {
    saved = parse_json(read_file(file));
  } catch (...) {
    return std::nullopt;
  }
  if (!saved || !saved->is_object()) return std::nullopt;
  auto x = whole_in(*saved, "x", -MAX_OFFSET, MAX_OFFSET);
  auto y = whole_in(*saved, "y", -MAX_OFFSET, MAX_OFFSET);
  auto width = whole_in(*saved, "width", 360, MAX_SIDE);
  auto height = whole_in(*saved, "height", 420, MAX_SIDE);
  // All or nothing: a width of 359 also discards a good position.
  if (!x || !y || !width || !height) return std::nullopt;
  return WindowPlace{*x, *y, *width, *height};
}

void save_window_place(const fs::path& file, const WindowPlace& place) {
  ordered_json saved = {
      {"x", place.x}, {"y", place.y}, {"width", place.width}, {"height", place.height}};
  // No limits are checked here: a place outside those of load_window_place is written but not
  // loaded again.
  write_atomic(file, json_line(saved) + "\n");
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9, where only C3
  // counts.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace trailvex
