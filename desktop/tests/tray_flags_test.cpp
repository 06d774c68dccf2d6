#include <gtest/gtest.h>

#include "tray.h"

namespace trailvex {
namespace {

TEST(Flags, WholeArgumentsAnywhereOthersIgnored) {
  Flags f = parse_flags({"C:/dropped file.txt", "--background", "--selftest", "a.json",
                         "--selftest", "b.json", "--after-update", "--background=1"});
  EXPECT_TRUE(f.background);
  EXPECT_TRUE(f.after_update);
  EXPECT_TRUE(f.selftest);
  EXPECT_EQ(f.selftest_path, "a.json");

  Flags none = parse_flags({"--BACKGROUND", "-background", "selftest"});
  EXPECT_FALSE(none.background);
  EXPECT_FALSE(none.selftest);
  EXPECT_FALSE(none.after_update);

  Flags last = parse_flags({"--selftest"});
  EXPECT_TRUE(last.selftest);
  EXPECT_FALSE(last.selftest_path.has_value());
}

}  // namespace
}  // namespace trailvex
