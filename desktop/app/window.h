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

#include "shell.h"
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
// The tray's badge: a dot in the page's warning colour in a dark ring, over the lower right
// quarter of the logo, for a build that waits for the game or a pass that failed.
inline constexpr std::array<std::uint8_t, 4> BADGE_DOT = {0xf2, 0xc4, 0x6b, 0xff};
inline constexpr std::array<std::uint8_t, 4> BADGE_RING = {0x14, 0x11, 0x0d, 0xff};
Image with_badge(const Image& logo);
// PNG bytes of an image.
std::string encode_png(const Image& image);
// The image scaled to 128 x 128, as "data:image/png;base64,...".
std::string data_uri(const Image& image);
// The short name by which the page's documents refer to an image the page fetches once:
// "image:" and the first 32 hex digits of the SHA-256 of its data URI, so that another image
// has another name.
std::string image_ref(std::string_view data_uri);
// A short tag of a text (the first 16 hex digits of its SHA-256): equal texts, equal tags.
std::string text_tag(std::string_view text);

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

// ---- The window's place, kept between runs ----
// window.json in the data folder.
fs::path window_place_file();
// The place saved last; nothing when there is no file or it holds no sane place (then the
// window opens at its default size). Never throws.
std::optional<WindowPlace> load_window_place(const fs::path& file);
// Replaces the file whole (write_atomic, through the disk seam); throws when it cannot.
void save_window_place(const fs::path& file, const WindowPlace& place);

// Number of characters (code points) of UTF-8 text; a stray byte counts as one.
std::size_t utf8_length(std::string_view text);

}  // namespace trailvex
