// Crash consistency of the installer: installs run in a child process that is killed with
// SIGKILL at random moments (random times, and between or just after random renames of the
// swap). After every kill no folder of the package in AddOns is a mix of two builds and no
// folder of the player's copy is lost; once the interrupted swap is finished (as the next
// installer call does first) AddOns is wholly the old build or wholly the new one; and the
// next install succeeds and leaves no staging/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "install.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "disk_testing.h"

namespace trailvex {
namespace {

using testing::Build;
using testing::FaultDisk;
using testing::GameClient;
using testing::make_build;
using testing::read_text;
using testing::TempDir;
using testing::tree_hash;
using testing::write_text;

const std::map<std::string, std::string> OLD_FILES = {
    {"Trailvex/Trailvex.toc", "## Title: Trailvex\n"},
    {"Trailvex/core.lua", "core 1"},
    {"Trailvex/guides/elwynn.lua", "elwynn 1"},
    {"Trailvex_Mail/Trailvex_Mail.toc", "## Title: Trailvex Mail\n"},
    {"Trailvex_Mail/mail.lua", "mail 1"},
    {"TolvaneCoachNext/TolvaneCoachNext.toc", "## Title: Tolvane Coach\n"},
};
const std::map<std::string, std::string> OTHERS = {{"OtherAddon/OtherAddon.toc", "other"},
                                                   {"OtherAddon/libs/lib.lua", "lib"}};

std::map<std::string, std::string> new_files() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    files["Trailvex/guides/zone" + std::to_string(i) + ".lua"] = std::string(3000, 'a' + i % 26);
    files["Trailvex_Guild/data" + std::to_string(i) + ".lua"] = std::string(2000, 'A' + i % 26);
  }
  files["Trailvex/Trailvex.toc"] = "## Title: Trailvex\n## Version: 2\n";
  files["Trailvex/core.lua"] = "core 2";
  files["Trailvex_Mail/Trailvex_Mail.toc"] = "## Title: Trailvex Mail\n";
  files["Trailvex_Mail/mail.lua"] = "mail 2";
  files["Trailvex_Guild/Trailvex_Guild.toc"] = "## Title: Trailvex Guild\n";
  return files;
}

enum class Kill { AtRandomTime, BeforeRename, AfterRename };

struct Crash : ::testing::Test {
  Build b1 = make_build("b1", OLD_FILES, "2026-10-01T00:00:00Z",
                        std::vector<std::string>{"Trailvex", "Trailvex_Mail"});
  Build b2 = make_build("b2", new_files(), "2026-10-18T01:36:42Z");
  std::vector<std::string> owned = folders("tolvane-coach");
  std::map<std::string, std::string> old_hash, new_hash;  // folder -> tree hash
  std::string others_hash;

  // The old build recorded in the client, the old-name folder beside it, another addon.
  static void prepare(const GameClient& client, const Build& b1) {
    client.add(OTHERS);
    client.add(OLD_FILES);
    write_text(client.state() / "installed.json", json_indented(b1.manifest));
  }

  void SetUp() override {
    TempDir dir;
    GameClient client(dir.path());
    prepare(client, b1);
    for (const std::string& folder : owned) old_hash[folder] = tree_hash(client.addons() / folder);
    others_hash = tree_hash(client.addons() / "OtherAddon");
    installer::install(client.game(), b2.typed(), b2.files);
    for (const std::string& folder : owned) new_hash[folder] = tree_hash(client.addons() / folder);
    ASSERT_EQ(new_hash["TolvaneCoachNext"], "absent");
    ASSERT_NE(old_hash["TolvaneCoachNext"], "absent");
  }

  // Runs an install of b2 in a child. The child reports 'S' as it starts, and the number of
  // every rename it reaches; with `stop_at` it stops for good before (or just after) that
  // rename. Returns the child's pid and the read end of its report pipe.
  std::pair<pid_t, int> start(const GameClient& client, Kill kill, int stop_at) {
    int report[2];
    if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::close(report[0]);
      int out = report[1];
      auto tell = [out](char c) { (void)!::write(out, &c, 1); };
      // Folder renames are counted; the journal's own file renames are not.
      struct Pausing : FaultDisk {
        std::function<void(bool after)> at_rename;
        void rename(const fs::path& from, const fs::path& to) override {
          bool folder = fs::is_directory(from);
          if (folder) at_rename(false);
          real_disk().rename(from, to);
          if (folder) at_rename(true);
        }
      } disk;
      int count = 0;
      disk.at_rename = [&](bool after) {
        if (!after) ++count;
        if (count == stop_at && kill == (after ? Kill::AfterRename : Kill::BeforeRename)) {
          tell(static_cast<char>(count));
          for (;;) ::pause();
        }
      };
      DiskOverride use(disk);
      tell('S');
      try {
        installer::install(client.game(), b2.typed(), b2.files);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(report[1]);
    return {pid, report[0]};
  }

  static char next_report(int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : '\0';
  }
};

TEST_F(Crash, KilledInstallsLeaveWholeCopies) {
  // How long one install takes here, to spread the random kills over it.
  double took = 0;
  {
    TempDir dir;
    GameClient client(dir.path());
    prepare(client, b1);
    auto [pid, fd] = start(client, Kill::AtRandomTime, 0);
    ASSERT_EQ(next_report(fd), 'S');
    auto begun = std::chrono::steady_clock::now();
    int status = 0;
    ::waitpid(pid, &status, 0);
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ::close(fd);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const int RUNS = 51;
  const int RENAMES = 6;  // three folders aside, three in place
  std::mt19937 random(20261215);
  int cut_swaps = 0, ended_old = 0, ended_new = 0;
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir dir;
    GameClient client(dir.path());
    prepare(client, b1);
    Kill kill = static_cast<Kill>(run % 3);
    int stop_at = std::uniform_int_distribution<int>(1, RENAMES)(random);
    auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, static_cast<long>(took * 1.3e6))(random));

    auto [pid, fd] = start(client, kill, stop_at);
    ASSERT_EQ(next_report(fd), 'S');
    if (kill == Kill::AtRandomTime)
      std::this_thread::sleep_for(delay);
    else
      ASSERT_EQ(next_report(fd), static_cast<char>(stop_at));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fd);

    // Right after the kill: each owned folder in AddOns is one whole copy; an old folder
    // that is not in AddOns lies whole in previous/.
    fs::path previous = client.state() / "previous";
    bool journal = fs::exists(client.state() / "swap.json");
    for (const std::string& folder : owned) {
      std::string hash = tree_hash(client.addons() / folder);
      if (hash != "absent") {
        EXPECT_TRUE(hash == old_hash[folder] || hash == new_hash[folder]) << folder << " is mixed";
      } else if (old_hash[folder] != "absent" && new_hash[folder] != "absent") {
        EXPECT_TRUE(journal) << folder << " left AddOns outside a swap";
        EXPECT_EQ(tree_hash(previous / folder), old_hash[folder]) << folder << " is lost";
      }
    }
    if (kill != Kill::AtRandomTime) {
      EXPECT_TRUE(journal) << "stopped inside the swap";
    }
    cut_swaps += journal;

    // Finishing the swap gives wholly the old build or wholly the new one.
    EXPECT_EQ(installer::recover(client.game(), "tolvane-coach"), journal);
    std::string record = read_text(client.state() / "installed.json");
    bool is_new = record == json_indented(b2.manifest);
    EXPECT_TRUE(is_new || record == json_indented(b1.manifest));
    for (const std::string& folder : owned)
      EXPECT_EQ(tree_hash(client.addons() / folder), is_new ? new_hash[folder] : old_hash[folder])
          << folder;
    (is_new ? ended_new : ended_old) += 1;

    // The next install succeeds and cleans up.
    installer::Result result = installer::install(client.game(), b2.typed(), b2.files);
    EXPECT_EQ(result.build, "b2");
    for (const std::string& folder : owned)
      EXPECT_EQ(tree_hash(client.addons() / folder), new_hash[folder]) << folder;
    EXPECT_EQ(read_text(client.state() / "installed.json"), json_indented(b2.manifest));
    EXPECT_FALSE(fs::exists(client.state() / "staging"));
    EXPECT_FALSE(fs::exists(client.state() / "swap.json"));
    EXPECT_EQ(tree_hash(client.addons() / "OtherAddon"), others_hash);
    if (HasFailure()) break;
  }
  std::cout << "one install took " << took << " s; of " << RUNS << " kills " << cut_swaps
            << " cut a swap; afterwards " << ended_old << " old, " << ended_new << " new\n";
  EXPECT_GE(cut_swaps, 2 * RUNS / 3);
}

}  // namespace
}  // namespace trailvex
