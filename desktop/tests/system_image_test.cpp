// What a program file is, from its own headers: real ELF files (this test program, which
// carries a stamp section as the app does), Windows images laid out as the linker lays them
// out, and the launcher's choice of the build to start.
#include <gtest/gtest.h>

#include "kit/builds.h"
#include "kit/temp_dir.h"
#include "system.h"
#include "system_image.h"
#include "system_layout.h"

namespace trailvex {
namespace {

// This program carries a stamp in the section the app's entry point writes.
[[gnu::section(TRAILVEX_STAMP_SECTION), gnu::used]] const char TEST_STAMP[] =
    "TRAILVEX-APP-STAMP 1\nbuild=0a1b2c3d\npublished=2026-12-01T09:30:00Z\n";

TEST(ProgramImage, ARealElfProgramAndItsStampSection) {
  const std::string self = read_file("/proc/self/exe");
  const image::Facts facts = image::inspect(self);
  EXPECT_EQ(facts.kind, image::Kind::elf);
  EXPECT_TRUE(facts.x64);
  ASSERT_TRUE(facts.stamp.has_value()) << "the section was not found";
  const auto stamp = image::parse_stamp(*facts.stamp);
  ASSERT_TRUE(stamp.has_value()) << *facts.stamp;
  EXPECT_EQ(stamp->build, "0a1b2c3d");
  EXPECT_EQ(stamp->published, "2026-12-01T09:30:00Z");
  // A Linux program is never a whole Windows program.
  EXPECT_FALSE(image::whole_windows_program(self, self.size()));
  // Cut anywhere, it is read without a fault, and cut before its section table it has no stamp.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{64}, self.size() / 2, self.size() - 1}) {
    const image::Facts part = image::inspect(std::string_view(self).substr(0, cut));
    EXPECT_FALSE(part.stamp.has_value() && cut < self.size() / 2) << cut;
  }
}

TEST(ProgramImage, AWindowsImageIsWholeOnlyWithEveryByteItsHeadersName) {
  const std::string program = testing::windows_program(
      std::string(10000, 'x'), image::Stamp{"0a1b2c3d", "2026-12-01T09:30:00Z"});
  const image::Facts facts = image::inspect(program);
  EXPECT_EQ(facts.kind, image::Kind::windows);
  EXPECT_TRUE(facts.x64);
  EXPECT_EQ(facts.needed, program.size());
  ASSERT_TRUE(facts.stamp.has_value());
  EXPECT_EQ(image::parse_stamp(*facts.stamp)->build, "0a1b2c3d");

  const std::string_view head = std::string_view(program).substr(0, 4096);
  EXPECT_TRUE(image::whole_windows_program(head, program.size())) << "the headers alone tell";
  EXPECT_TRUE(
      image::whole_windows_program(program + "signature or other data", program.size() + 23));
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{64}, size_t{0x200}, program.size() / 2,
                     program.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::string_view part = std::string_view(program).substr(0, cut);
    EXPECT_FALSE(image::whole_windows_program(part, cut));
    EXPECT_FALSE(image::whole_windows_program(part.substr(0, std::min<size_t>(cut, 4096)), cut));
  }
  // Without the stamp section (the launcher, the publish tool) it is still whole, unstamped.
  const std::string launcher = testing::windows_program("launcher");
  EXPECT_TRUE(image::whole_windows_program(launcher, launcher.size()));
  EXPECT_FALSE(image::inspect(launcher).stamp.has_value());
  // Other kinds of file.
  EXPECT_EQ(image::inspect(std::string("\xcf\xfa\xed\xfe", 4)).kind, image::Kind::mac);
  EXPECT_EQ(image::inspect("PK\x03\x04").kind, image::Kind::zip);
  EXPECT_EQ(image::inspect("MZ but nothing more").kind, image::Kind::other);
  EXPECT_EQ(image::inspect("").kind, image::Kind::other);
}

TEST(ProgramImage, OnlyTheStampTheAppWritesIsRead) {
  const std::string good = image::stamp_text({"0a1b2c3d", "2026-12-01T09:30:00Z"});
  EXPECT_TRUE(image::parse_stamp(good).has_value());
  const std::string bad[] = {
      "",
      "TRAILVEX-APP-STAMP 2\nbuild=0a1b2c3d\npublished=2026-12-01T09:30:00Z\n",
      "TRAILVEX-APP-STAMP 1\nbuild=0A1B2C3D\npublished=2026-12-01T09:30:00Z\n",
      "TRAILVEX-APP-STAMP 1\nbuild=0a1b2c3\npublished=2026-12-01T09:30:00Z\n",
      "TRAILVEX-APP-STAMP 1\nbuild=0a1b2c3d\npublished=2026-12-01 09:30:00Z\n",
      "TRAILVEX-APP-STAMP 1\nbuild=0a1b2c3d\npublished=2026-12-01T09:30:00Z",
      "TRAILVEX-APP-STAMP 1\nbuild=0a1b2c3d\npublished=2026-12-01T09:30:00Z\nmore\n",
      "TRAILVEX-APP-STAMP 1\npublished=2026-12-01T09:30:00Z\nbuild=0a1b2c3d\n",
  };
  for (const std::string& text : bad) EXPECT_FALSE(image::parse_stamp(text).has_value()) << text;
}

TEST(LauncherChoice, TheBuildCurrentNamesWhenWholeElseTheNewestWholeOne) {
  using layout::Present;
  struct Case {
    const char* what;
    std::optional<std::string> current;
    std::vector<Present> present;
    std::optional<std::string> started;
  };
  const Case cases[] = {
      {"current whole", "b1", {{"b0", 1, true}, {"b1", 2, true}}, "b1"},
      {"current older but whole", "b0", {{"b0", 1, true}, {"b1", 2, true}}, "b0"},
      {"current cut short", "b1", {{"b0", 1, true}, {"b1", 2, false}}, "b0"},
      {"current missing", "b9", {{"b0", 1, true}, {"b1", 2, true}}, "b1"},
      {"no current, newest broken", std::nullopt, {{"b0", 1, true}, {"b1", 2, false}}, "b0"},
      {"nothing whole", "b1", {{"b0", 1, false}, {"b1", 2, false}}, std::nullopt},
      {"nothing there", "b1", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(layout::pick(c.current, c.present), c.started) << c.what;
  EXPECT_EQ(layout::named(layout::current_text("0a1b2c3d", "2026-12-01T09:30:00Z")), "0a1b2c3d");
  EXPECT_EQ(layout::current_text("0a1b2c3d", ""), "0a1b2c3d\n");
}

}  // namespace
}  // namespace trailvex
