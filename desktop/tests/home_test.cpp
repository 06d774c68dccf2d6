// The test programs' main gives each process a fresh home of its own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

TEST(TestHome, EachTestProcessStartsInAFreshHomeOfItsOwn) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(fs::is_directory(home)) << home;
  // Made for this process: nothing in it that this test did not put there.
  EXPECT_TRUE(fs::is_empty(home)) << home;
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_NE(fs::canonical(home), fs::weakly_canonical(account->pw_dir));
  if (const char* root = std::getenv("TRAILVEX_TEST_HOMES")) {
    EXPECT_EQ(fs::canonical(home).parent_path(), fs::canonical(root));
  }
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;
}
