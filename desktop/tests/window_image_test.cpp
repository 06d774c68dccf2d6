#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kit/temp_dir.h"
#include "window.h"
#include "release_codec.h"
#include "trailvex_paths.h"

namespace trailvex {
namespace {

TEST(Ago, Table) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "just now"},      {59.9, "just now"}, {60, "1 min ago"},
               {3599, "59 min ago"}, {3600, "1 h ago"},  {7199, "1 h ago"},
               {86400, "24 h ago"},  {-30, "just now"},  {119.99, "1 min ago"}};
  for (const auto& c : cases) EXPECT_EQ(window::ago(c.seconds), c.text) << c.seconds;
}

TEST(Images, DrawnDiscIsGoldOnTransparent) {
  Image disc = disc_image(64, 64, 4, 4, 60, 60, {212, 175, 55, 255});
  ASSERT_EQ(disc.rgba.size(), 64u * 64u * 4u);
  auto pixel = [&](int x, int y) { return &disc.rgba[(y * 64 + x) * 4]; };
  EXPECT_EQ(pixel(32, 32)[0], 212);
  EXPECT_EQ(pixel(32, 32)[3], 255);
  EXPECT_EQ(pixel(4, 32)[3], 255);  // left edge of the box, middle row
  EXPECT_EQ(pixel(2, 32)[3], 0);    // outside the box
  EXPECT_EQ(pixel(5, 5)[3], 0);     // corner of the box, outside the ellipse
  EXPECT_EQ(pixel(63, 63)[3], 0);
}

// The tray's badge sits on the logo's lower right quarter, a dot in a dark ring, and leaves
// the rest of the logo as it was; the real logo gets it too.
TEST(Images, TheBadgeMarksTheLowerRightQuarterOnly) {
  const std::array<std::uint8_t, 4> gold = {212, 175, 55, 255};
  Image logo = disc_image(64, 64, 0, 0, 64, 64, gold);
  Image badged = with_badge(logo);
  ASSERT_EQ(badged.width, 64);
  ASSERT_EQ(badged.height, 64);
  auto pixel = [&](const Image& image, int x, int y) {
    const std::uint8_t* p = &image.rgba[(y * image.width + x) * 4];
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  struct Case {
    int x, y;
    std::array<std::uint8_t, 4> colour;
  } cases[] = {
      {48, 48, BADGE_DOT},   // the dot's middle
      {34, 48, BADGE_RING},  // its ring, left of the dot
      {48, 34, BADGE_RING},  // above it
      {16, 16, gold},        // the logo elsewhere
      {48, 16, gold},       {16, 48, gold},
  };
  for (const auto& c : cases) EXPECT_EQ(pixel(badged, c.x, c.y), c.colour) << c.x << "," << c.y;
  // Pixels outside the badge's box are the logo's, every one.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if (x < 32 || y < 32) {
        ASSERT_EQ(pixel(badged, x, y), pixel(logo, x, y)) << x << "," << y;
      }
  std::optional<Image> real =
      load_image(fs::path(TRAILVEX_SOURCE_DIR) / "assets/branding/TrailvexLogo-256.png");
  ASSERT_TRUE(real);
  EXPECT_EQ(pixel(with_badge(*real), real->width * 3 / 4, real->height * 3 / 4), BADGE_DOT);
}

std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  size_t pad = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

TEST(Images, DataUriIsA128SquarePngThatDecodesBack) {
  Image wide = disc_image(300, 50, 0, 0, 300, 50, {10, 20, 30, 255});
  std::string uri = data_uri(wide);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(uri.rfind(prefix, 0), 0u);
  std::string png = decode_base64(uri.substr(prefix.size()));
  testing::TempDir dir;
  testing::write_text(dir / "x.png", png);
  auto back = load_image(dir / "x.png");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 128);
  EXPECT_EQ(back->height, 128);
  EXPECT_EQ(back->rgba[(64 * 128 + 64) * 4 + 2], 30);
}

TEST(Images, DamagedOrMissingFileGivesNothing) {
  testing::TempDir dir;
  testing::write_text(dir / "bad.png", "\x89PNG\r\n\x1a\nnot really");
  EXPECT_FALSE(load_image(dir / "bad.png").has_value());
  EXPECT_FALSE(load_image(dir / "missing.png").has_value());
}

TEST(Text, Utf8LengthCountsCharacters) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("abc"), 3u);
  EXPECT_EQ(utf8_length("Checking for updates\u2026"), 21u);
  EXPECT_EQ(utf8_length("\xF0\x9F\x98\x80x"), 2u);
}

}  // namespace
}  // namespace trailvex
