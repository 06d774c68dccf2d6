// The built program when it cannot start: it tells the player why and ends with status 1,
// never with an abort, also where no window can be shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kit/temp_dir.h"
#include "system.h"
#include "tray.h"
#include "trailvex_paths.h"

namespace trailvex {
namespace {

using namespace std::chrono_literals;

const std::string APP_PATH = std::string(TRAILVEX_BINARY_DIR) + "/desktop/trailvex";

struct Ended {
  int status = -1;     // the exit status; -1 when it did not exit normally in time
  int signal = 0;      // the signal that ended it, if one did
  std::string errors;  // what it wrote on standard error
  std::string output;  // what it wrote on standard output
};

// Reads a pipe to its end into `to`.
std::thread drain(int fd, std::string& to) {
  return std::thread([fd, &to] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) to.append(buffer, n);
  });
}

// Starts the program with `home` as HOME and no display or session bus, and waits up to 60 s.
Ended run_without_display(const fs::path& home, const std::vector<std::string>& args) {
  int err[2], out[2];
  if (::pipe(err) != 0) return {};
  if (::pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::dup2(out[1], 1);
    for (int fd : {err[0], err[1], out[0], out[1]}) ::close(fd);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
      ::unsetenv(name);
    std::vector<char*> argv{const_cast<char*>(APP_PATH.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(APP_PATH.c_str(), argv.data());
    _exit(127);
  }
  ::close(err[1]);
  ::close(out[1]);
  Ended ended;
  std::thread reader = drain(err[0], ended.errors), writer = drain(out[0], ended.output);
  auto until = std::chrono::steady_clock::now() + 60s;
  int raw = 0;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < until) {
    done = waitpid(pid, &raw, WNOHANG) == pid;
    if (!done) std::this_thread::sleep_for(50ms);
  }
  if (!done) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &raw, 0);
  }
  reader.join();
  writer.join();
  ::close(err[0]);
  ::close(out[0]);
  if (done && WIFEXITED(raw)) ended.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) ended.signal = WTERMSIG(raw);
  return ended;
}

// --help and --version answer on standard output and end with status 0 before the app takes
// its lock: no data folder is made, and they answer while another copy holds the lock.
TEST(Start, HelpAndVersionPrintAndEndBeforeTheLock) {
  ASSERT_TRUE(fs::exists(APP_PATH));
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  } cases[] = {
      {{"--help"}, "Usage: trailvex"},
      {{"dropped-file.txt", "--background", "--help"}, "Usage: trailvex"},
      {{"--version"}, "Trailvex dev\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing::TempDir home;
    Ended ended = run_without_display(home.path(), c.args);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.status, 0) << ended.errors;
    EXPECT_EQ(ended.output.rfind(c.starts, 0), 0u) << ended.output;
    EXPECT_EQ(ended.errors, "");
    EXPECT_FALSE(fs::exists(home / ".tolvane-coach-app")) << "the lock was taken";
  }
  // Beside a copy that holds the lock (this process, standing in for it).
  testing::TempDir home;
  fs::create_directories(home / ".tolvane-coach-app");
  int fd = ::open((home / ".tolvane-coach-app/companion.lock").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Ended ended = run_without_display(home.path(), {"--help"});
  ::close(fd);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.output, usage_text());
}

TEST(Start, ADataFolderThatCannotBeMadeEndsWithStatusOneAndSaysWhy) {
  ASSERT_TRUE(fs::exists(APP_PATH));
  testing::TempDir dir;
  // HOME is a file: no folder can be made inside it.
  testing::write_text(dir / "home", "not a folder");
  Ended ended = run_without_display(dir / "home", {"--background"});
  EXPECT_EQ(ended.signal, 0) << "ended by signal " << ended.signal;
  EXPECT_EQ(ended.status, 1);
  EXPECT_NE(ended.errors.find("Trailvex cannot start: its data folder"), std::string::npos)
      << ended.errors;
}

TEST(Start, AControllerThatCannotBeBuiltEndsWithStatusOneAndSaysWhy) {
  ASSERT_TRUE(fs::exists(APP_PATH));
  testing::TempDir home;
  // The settings file is a folder: it cannot be read.
  fs::create_directories(home / ".tolvane-coach-app" / "companion.json");
  Ended ended = run_without_display(home.path(), {"--background"});
  EXPECT_EQ(ended.signal, 0) << "ended by signal " << ended.signal;
  EXPECT_EQ(ended.status, 1);
  EXPECT_NE(ended.errors.find("Trailvex cannot start: "), std::string::npos) << ended.errors;
}

// An install made before keeps its data folder readable by everyone: the next start makes it
// and everything in it the player's alone. (The start then ends early on a settings file
// that is a folder; the folder was fixed before that.)
TEST(Start, AnExistingDataFolderIsMadePrivateAtStart) {
  ASSERT_TRUE(fs::exists(APP_PATH));
  testing::TempDir home;
  const fs::path data = home / ".tolvane-coach-app";
  testing::write_text(data / "uploads.json", "{}");
  testing::write_text(data / "backups" / "Trailvex 2026-01-01 00-00-00.000.lua", "Rows = {}\n");
  fs::create_directories(data / "companion.json");
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read;
  for (const fs::path& folder : {data, data / "backups"}) fs::permissions(folder, open);
  fs::permissions(data / "uploads.json", readable);
  Ended ended = run_without_display(home.path(), {"--background"});
  EXPECT_EQ(ended.status, 1) << ended.errors;
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(data), fs::perms::owner_all);
  EXPECT_EQ(mode(data / "backups"), fs::perms::owner_all);
  EXPECT_EQ(mode(data / "uploads.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(data / "backups" / "Trailvex 2026-01-01 00-00-00.000.lua"),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(data / "companion.lock"), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace trailvex
