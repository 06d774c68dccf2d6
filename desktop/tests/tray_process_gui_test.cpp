// The built program as a player starts it: one copy at a time, the self-test beside a running
// copy, and the flags' exit statuses. Needs a display (label gui).
#include "trailvex_paths.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kit/temp_dir.h"
#include "system.h"

namespace trailvex {
namespace {

using namespace std::chrono_literals;

const std::string APP_PATH = std::string(TRAILVEX_BINARY_DIR) + "/desktop/trailvex";

pid_t start(const std::vector<std::string>& args, const fs::path& home) {
  pid_t pid = fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(APP_PATH.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(APP_PATH.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Exit status, or -1 when it has not ended within `seconds`.
int wait_for(pid_t pid, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

TEST(Program, OneCopyAtATimeAndTheSelfTestBesideIt) {
  ASSERT_TRUE(fs::exists(APP_PATH));
  testing::TempDir home;
  testing::write_text(home / ".tolvane-coach-app/companion.json",
                      R"({"source": "", "skipped_signin": true})");
  pid_t first = start({"--background"}, home.path());
  // Wait until the first copy holds its lock (the lock file is locked by someone).
  fs::path lock_file = home / ".tolvane-coach-app/companion.lock";
  auto held = [&] {
    int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
  };
  for (int i = 0; i < 600 && !held(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(held());
  for (int i = 0; i < 2; ++i) {
    pid_t second = start({"--background"}, home.path());
    EXPECT_EQ(wait_for(second, 20), 0) << "a second copy ends at once with status 0";
  }
  ASSERT_EQ(wait_for(first, 0), -1) << "the first copy keeps running";

  // The self-test runs beside it and writes its report.
  pid_t selftest =
      start({"dropped-file.txt", "--selftest", (home / "report.json").string()}, home.path());
  EXPECT_EQ(wait_for(selftest, 30), 0);
  std::string report = testing::read_text(home / "report.json");
  EXPECT_EQ(report.rfind("{\"build\": null, \"page\": ", 0), 0u) << report;
  EXPECT_EQ(wait_for(first, 0), -1) << "the running copy is not disturbed";

  pid_t no_path = start({"--selftest"}, home.path());
  EXPECT_EQ(wait_for(no_path, 30), 2);

  kill(first, SIGTERM);
  wait_for(first, 30);
  // The lock of a copy that ended is free again.
  pid_t again = start({"--selftest", (home / "again.json").string()}, home.path());
  EXPECT_EQ(wait_for(again, 30), 0);
}

}  // namespace
}  // namespace trailvex
