// The window's half of the app shell that needs no window system: the page, images as data
// URIs, age texts. The shell's interfaces (shell.h, shell_gtk.h) are this unit's too. The
// state document and the bridge's method table are the controller's (tray.h, tray_state.cpp):
// they are made from the controller's own state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "system.h"

namespace trailvex {

// An RGBA image, 4 bytes a pixel, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG (or any format stb_image reads) file to RGBA; nothing when it cannot.
std::optional<Image> load_image(const fs::path& path);
// A fully transparent image with a filled ellipse in the box (x0,y0)-(x1,y1).
Image disc_image(int width, int height, int x0, int y0, int x1, int y1,
                 std::array<std::uint8_t, 4> colour);
// PNG bytes of an image.
std::string encode_png(const Image& image);
// The image scaled to 128 x 128, as "data:image/png;base64,...".
std::string data_uri(const Image& image);

// "just now", "{m} min ago", "{h} h ago".
namespace window {
std::string ago(double seconds);
}  // namespace window

// The page's HTML, read afresh on each call: ui.html in the resource folder's "app"
// sub-folder of the packaged app, beside the sources in a developer copy. Throws
// std::filesystem::filesystem_error when it cannot be read.
namespace window {
std::string page();
}  // namespace window
fs::path page_path();

// Number of characters (code points) of UTF-8 text; a stray byte counts as one.
std::size_t utf8_length(std::string_view text);

}  // namespace trailvex
