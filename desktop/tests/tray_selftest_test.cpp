// The self-test report: its exact form for a developer copy and a stamped build, and no
// report when a value cannot be gathered.
#include <gtest/gtest.h>

#include "kit/stamp_override.h"
#include "kit/temp_dir.h"
#include "release.h"
#include "tray.h"
#include "tray_testing.h"

namespace trailvex {
namespace {

using testing::read_text;
using testing::StampOverride;
using testing::TempDir;
using testing::write_text;

TEST(SelfTest, DeveloperCopyReport) {
  StampOverride restore;
  // With no stamp set, the report gives a null build and frozen false.
  STAMP.reset();
  TempDir dir;
  selftest(dir / "report.json");
  // The expected count is taken in characters, not bytes, from the page in the source tree, so
  // editing the page does not break this test.
  size_t page_chars = utf8_length(read_text(source_dir() / "desktop/app/ui.html"));
  ASSERT_GT(page_chars, 0u);
  EXPECT_EQ(read_text(dir / "report.json"),
            "{\"build\": null, \"page\": " + std::to_string(page_chars) +
                ", \"logo\": true, \"keys\": " + std::to_string(TRUSTED_KEYS.size()) +
                ", \"frozen\": false}");
}

TEST(SelfTest, StampedBuildReadsItsResourceFolderAndReplacesTheReport) {
  StampOverride restore;
  STAMP = BuildStamp{"0a1b2c3d", "2026-12-01T09:30:00Z"};
  TempDir resources;
  RESOURCE_DIR = resources.path();
  // Counted as 3 for the opening tag, 5 for the word, 1 space, 1 emoji and 4 for the closing tag;
  // the same text is 18 bytes in UTF-8, so a byte count would fail.
  write_text(resources / "app/ui.html", "<p>h\u00e9llo \U0001F600</p>");  // 14 characters
  // No logo file in the resource folder: the drawn logo stands in and is 64 wide.
  TempDir dir;
  write_text(dir / "report.json", "an older, longer report that must not survive");
  selftest(dir / "report.json");
  EXPECT_EQ(read_text(dir / "report.json"),
            "{\"build\": {\"build\": \"0a1b2c3d\", \"published\": \"2026-12-01T09:30:00Z\"}, "
            "\"page\": 14, \"logo\": true, \"keys\": " +
                std::to_string(TRUSTED_KEYS.size()) + ", \"frozen\": true}");
}

TEST(SelfTest, MissingPageWritesNoReport) {
  StampOverride restore;
  STAMP = BuildStamp{"0a1b2c3d", "2026-12-01T09:30:00Z"};
  TempDir resources;
  // The folder is empty, so the page cannot be read. A missing logo alone would not throw, since
  // it is drawn.
  RESOURCE_DIR = resources.path();
  TempDir dir;
  EXPECT_THROW(selftest(dir / "report.json"), std::exception);
  EXPECT_FALSE(fs::exists(dir / "report.json"));
}

TEST(Images, MissingLogoAndCrestAreDrawn) {
  StampOverride restore;
  STAMP = BuildStamp{"0a1b2c3d", "2026-12-01T09:30:00Z"};
  TempDir resources;
  RESOURCE_DIR = resources.path();
  Image logo = icon_image();
  EXPECT_EQ(logo.width, 64);
  // Four bytes per pixel: row 32, column 32 starts at byte 8320, its red value.
  EXPECT_EQ(logo.rgba[(32 * 64 + 32) * 4 + 0], 212);
  // Alpha of the top left pixel: the corner is transparent.
  EXPECT_EQ(logo.rgba[3], 0);
  EXPECT_EQ(crest_image().width, 64);
  // RESOURCE_DIR still names the empty folder, so a width of 256 shows that it is ignored without
  // a stamp.
  STAMP.reset();
  EXPECT_EQ(icon_image().width, 256) << "the developer copy reads assets/branding";
  EXPECT_EQ(crest_image().width, 256);
}

}  // namespace
}  // namespace trailvex
