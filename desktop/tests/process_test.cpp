// The one way the app starts a program (spawn): arguments passed as given with no shell, the
// exit status, only the standard streams inherited, no zombie left, the environment chosen.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "kit/checks.h"
#include "kit/temp_dir.h"

namespace trailvex {
namespace {

namespace fs = std::filesystem;

using testing::eventually;
using testing::TempDir;

TEST(Spawn, ArgumentsReachTheProgramUnchanged) {
  TempDir dir;
  std::string trap = "$(touch " + (dir / "ran").string() + "); `touch x` | rm -rf /; \"'\\";
  Spawned run = spawn({"printf", "%s|%s", trap, "two words"}, {.wait = true});
  EXPECT_EQ(run.out, trap + "|two words");
  EXPECT_EQ(run.status, 0);
  EXPECT_GT(run.pid, 0);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(Spawn, ExitStatusAndMissingProgram) {
  Spawned run = spawn({"false"}, {.wait = true});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(spawn({"sh", "-c", "kill -9 $$"}, {.wait = true}).status, -1) << "killed, no exit";
  for (bool wait : {true, false}) {
    EXPECT_THROW(spawn({"trailvex-no-such-program-here"}, {.wait = wait}), std::system_error);
    EXPECT_THROW(spawn({}, {.wait = wait}), std::system_error);
    EXPECT_THROW(spawn({"/nonexistent/trailvex"}, {.wait = wait}), std::system_error);
  }
}

TEST(Spawn, ChildGetsOnlyItsStandardStreams) {
  TempDir dir;
  int fd = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0600);  // no close-on-exec
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 100), 100);
  std::string fds = spawn({"ls", "/proc/self/fd"}, {.wait = true}).out;
  // A child not waited for: its list goes to a file, since its standard output is discarded.
  fs::path report = dir / "detached";
  spawn({"sh", "-c",
         "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
         "{ ls /proc/$$/fd; echo \"$in\"; echo \"$out\"; } > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
         report.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
  ::close(100);
  ::close(fd);
  EXPECT_EQ(fds.find("100"), std::string::npos) << fds;
  std::string detached = testing::read_text(report);
  EXPECT_EQ(detached.find("100"), std::string::npos) << detached;
  EXPECT_NE(detached.find("/dev/null\n/dev/null\n"), std::string::npos) << detached;
  EXPECT_EQ(spawn({"readlink", "/proc/self/fd/0"}, {.wait = true}).out, "/dev/null\n");
  // Standard input is empty, never this process's own.
  EXPECT_EQ(spawn({"cat"}, {.wait = true}).out, "");
}

TEST(Spawn, RunsWithoutWaitingAndLeavesNoZombie) {
  TempDir dir;
  fs::path marker = dir / "a file; with $(odd) name";
  Spawned run = spawn({"touch", marker.string()});
  ASSERT_GT(run.pid, 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(run.pid)); }))
      << "the finished child was not reaped";
}

TEST(Spawn, TheEnvironmentIsThisProcesssOrExactlyTheGivenOne) {
  testing::EnvOverride mark("TRAILVEX_SPAWN_MARK", "inherited");
  std::string own = spawn({"env"}, {.wait = true}).out;
  EXPECT_NE(own.find("TRAILVEX_SPAWN_MARK=inherited\n"), std::string::npos) << own;
  Environment own_map = process_environment();
  EXPECT_EQ(own_map.at("TRAILVEX_SPAWN_MARK"), "inherited");

  // /usr/bin/env by its path: the given environment has no PATH to search.
  Environment given{{"A", "1"}, {"SPACES", "two words=and equals"}, {"EMPTY", ""}};
  EXPECT_EQ(spawn({"/usr/bin/env"}, {.wait = true, .environment = given}).out,
            "A=1\nEMPTY=\nSPACES=two words=and equals\n");
  EXPECT_EQ(spawn({"/usr/bin/env"}, {.wait = true, .environment = Environment{}}).out, "")
      << "an empty environment is given as empty, not inherited";
}

}  // namespace
}  // namespace trailvex
