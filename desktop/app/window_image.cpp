// Images for the tray and the page: decode, draw, scale, encode.
#include <openssl/evp.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "window.h"

namespace trailvex {

std::optional<Image> load_image(const fs::path& path) {
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  int w = 0, h = 0, channels = 0;
  // The closing 4 asks for RGBA whatever the file holds; `channels` only receives the file's own
  // count. stb_image allocates the pixels, so they are released with stbi_image_free, on the early
  // return too.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &w, &h, &channels, 4),
      &stbi_image_free);
  if (!pixels || w <= 0 || h <= 0) return std::nullopt;
  Image image{w, h, {}};
  // The cast widens the product before it can overflow int: 30000 x 30000 x 4 is 3.6 billion.
  image.rgba.assign(pixels.get(), pixels.get() + static_cast<size_t>(w) * h * 4);
  return image;
}

Image disc_image(int width, int height, int x0, int y0, int x1, int y1,
                 std::array<std::uint8_t, 4> colour) {
  Image image{width, height, std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 4, 0)};
  // A pixel belongs to the ellipse when its centre lies inside the box's inscribed ellipse.
  double cx = (x0 + x1) / 2.0, cy = (y0 + y1) / 2.0;
  double rx = (x1 - x0) / 2.0, ry = (y1 - y0) / 2.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Distances are measured in radii from the pixel's centre, hence the 0.5. For a 4 x 4 box at
      // the origin, pixel (0,1) gives 0.5625 + 0.0625 and is filled; the corner (0,0) gives 1.125
      // and stays clear.
      double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
      if (dx * dx + dy * dy > 1.0) continue;
      std::uint8_t* p = &image.rgba[(static_cast<size_t>(y) * width + x) * 4];
      for (int i = 0; i < 4; ++i) p[i] = colour[i];
    }
  }
  return image;
}

namespace {

// Paints a filled ellipse over `image`, inside the box (x0,y0)-(x1,y1).
void paint_disc(Image& image, double x0, double y0, double x1, double y1,
                std::array<std::uint8_t, 4> colour) {
  double cx = (x0 + x1) / 2.0, cy = (y0 + y1) / 2.0;
  double rx = (x1 - x0) / 2.0, ry = (y1 - y0) / 2.0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
      if (dx * dx + dy * dy > 1.0) continue;
      // A hit replaces colour and alpha without blending, so the disc has hard edges.
      std::uint8_t* p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
      for (int i = 0; i < 4; ++i) p[i] = colour[i];
    }
  }
}

}  // namespace

Image with_badge(const Image& logo) {
  Image badged = logo;
  const double w = logo.width, h = logo.height;
  // A dark ring keeps the dot apart from the logo on any panel colour.
  paint_disc(badged, w * 0.50, h * 0.50, w, h, BADGE_RING);
  // Painted after the ring, which would otherwise cover it. On a logo 128 pixels wide the ring
  // spans 64 to 128 and the dot about 73 to 119, both centred on 96.
  paint_disc(badged, w * 0.57, h * 0.57, w * 0.93, h * 0.93, BADGE_DOT);
  return badged;
}

std::string encode_png(const Image& image) {
  std::string out;
  // Captures nothing, so that it converts to the plain function pointer stb_image_write takes;
  // `out` arrives as the context.
  auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<size_t>(size));
  };
  if (!stbi_write_png_to_func(append, &out, image.width, image.height, 4, image.rgba.data(),
                              image.width * 4))
    throw std::runtime_error("the image could not be encoded as PNG");
  return out;
}

std::string data_uri(const Image& image) {
  Image scaled{128, 128, std::vector<std::uint8_t>(128 * 128 * 4)};
  // Width and height are scaled independently, so a logo that is not square is distorted.
  if (!stbir_resize_uint8(image.rgba.data(), image.width, image.height, 0, scaled.rgba.data(), 128,
                          128, 0, 4))
    throw std::runtime_error("the image could not be scaled");
  std::string png = encode_png(scaled);
  // Base64 turns every 3 bytes, or a shorter rest, into 4 characters, and EVP_EncodeBlock adds a
  // NUL: 10 bytes need 17 here, and the resize to the returned 16 drops the NUL.
  std::string b64(4 * ((png.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(png.data()),
                          static_cast<int>(png.size()));
  b64.resize(static_cast<size_t>(n));
  return "data:image/png;base64," + b64;
}

namespace {

std::string sha256_hex(std::string_view text, std::size_t digits) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  // Each byte adds two digits, high half first, so an odd `digits` would yield one more; 32 digits
  // use 16 of the digest's 32 bytes.
  for (unsigned int i = 0; i < size && out.size() < digits; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string image_ref(std::string_view data_uri) { return "image:" + sha256_hex(data_uri, 32); }

std::string text_tag(std::string_view text) { return sha256_hex(text, 16); }

}  // namespace trailvex
