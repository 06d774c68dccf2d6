// The main of every test program. Each test process gets a home of its own, made fresh and
// removed at the end, so that nothing a test leaves (the log, the backups, a data folder, an
// autostart entry) reaches the developer's home, a copy of Trailvex running there, or another
// test running at the same time. CTest names the folder the homes are made in
// (TRAILVEX_TEST_HOMES, in the build); a test program started by hand makes its home in the
// system's temporary folder. A test that needs another home still sets HOME itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::filesystem::path make_home() {
  const char* root = std::getenv("TRAILVEX_TEST_HOMES");
  std::filesystem::path base =
      root && *root ? std::filesystem::path(root) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(base);
  std::string pattern = (base / "home-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror(("cannot make a test home in " + base.string()).c_str());
    std::exit(2);
  }
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  const std::filesystem::path home = make_home();
  ::setenv("HOME", home.c_str(), 1);
  // The folders that follow HOME unless set: a developer's own settings must not win over the
  // test's home.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    ::unsetenv(name);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return result;
}
