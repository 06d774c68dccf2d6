/*
 * Checks how command-line arguments become Flags, and what the help and version texts say. The
 * parsing tests pass argument lists straight to parse_flags without starting the program. The
 * version text depends on the global STAMP, which the last test changes as it goes.
 */
#include <gtest/gtest.h>

#include "kit/stamp_override.h"
#include "tray.h"

namespace trailvex {
namespace {

TEST(Flags, WholeArgumentsAnywhereOthersIgnored) {
  Flags f = parse_flags({"C:/dropped file.txt", "--background", "--selftest", "a.json",
                         "--selftest", "b.json", "--after-update", "--background=1"});
  EXPECT_TRUE(f.background);
  EXPECT_TRUE(f.after_update);
  EXPECT_TRUE(f.selftest);
  // The first path wins: the later --selftest b.json does not replace a.json.
  EXPECT_EQ(f.selftest_path, "a.json");

  Flags none = parse_flags({"--BACKGROUND", "-background", "selftest"});
  EXPECT_FALSE(none.background);
  EXPECT_FALSE(none.selftest);
  EXPECT_FALSE(none.after_update);

  // With nothing after it, --selftest still sets the flag but leaves the path unset, so callers
  // can tell the two apart.
  Flags last = parse_flags({"--selftest"});
  EXPECT_TRUE(last.selftest);
  EXPECT_FALSE(last.selftest_path.has_value());
}

TEST(Flags, HelpAndVersionAreWholeArguments) {
  struct Case {
    std::vector<std::string> args;
    bool help, version;
  } cases[] = {
      {{"--help"}, true, false},
      {{"--version"}, false, true},
      {{"--background", "x", "--version", "--help"}, true, true},
      {{"-h", "--HELP", "help", "--help=1", "-v", "--versions"}, false, false},
  };
  for (const auto& c : cases) {
    Flags f = parse_flags(c.args);
    EXPECT_EQ(f.help, c.help) << c.args.front();
    EXPECT_EQ(f.version, c.version) << c.args.front();
  }
}

TEST(Flags, UsageNamesEveryFlagAPlayerGivesAndTheVersionTheBuild) {
  const std::string usage = usage_text();
  for (const char* flag : {"--background", "--help", "--version"})
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  // Searching back from position 0 can match only there, so this is a starts-with check.
  EXPECT_EQ(usage.rfind("Usage: trailvex", 0), 0u);
  EXPECT_EQ(usage.back(), '\n');

  testing::StampOverride stamp(std::nullopt);
  EXPECT_EQ(version_text(), "Trailvex dev\n");
  // Assigned only after the dev check above, which needs STAMP empty.
  STAMP = BuildStamp{"0a1b2c3d", "2026-12-01T09:30:00Z"};
  EXPECT_EQ(version_text(), "Trailvex 0a1b2c3d (published 2026-12-01T09:30:00Z)\n");
}

}  // namespace
}  // namespace trailvex
