// The installer against faults that are not kills, on real file systems: a disk that is
// full or fills while staging (a tmpfs of a chosen size), AddOns on another disk than the
// state folder, folders in the app's own copies that the player made read-only or that
// another user owns (the install runs as the user `nobody`, as a player's copy runs), a
// leftover staging folder, a file the build does not hold, a damaged swap journal, and two
// copies of the app on one game client (real processes). After each, the player keeps a
// whole copy in AddOns and nothing is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "install.h"
#include "install_testing.h"
#include "kit/checks.h"
#include "kit/child.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/small_disk.h"
#include "kit/temp_dir.h"
#include "disk.h"
#include "disk_testing.h"
#include "system_testing.h"

namespace trailvex {
namespace {

using testing::Build;
using testing::DiskOp;
using testing::FaultDisk;
using testing::GameClient;
using testing::KILLED;
using testing::make_build;
using testing::read_text;
using testing::SmallDisk;
using testing::TempDir;
using testing::tree_hash;
using testing::tree_list;
using testing::wait_for;
using testing::write_text;

const std::map<std::string, std::string> B1 = {
    {"Trailvex/Trailvex.toc", "## Title: Trailvex\n"},
    {"Trailvex/core.lua", "core 1"},
    {"Trailvex/guides/elwynn.lua", "elwynn 1"},
    {"Trailvex_Mail/Trailvex_Mail.toc", "## Title: Trailvex Mail\n"},
};
const std::map<std::string, std::string> B2 = {
    {"Trailvex/Trailvex.toc", "## Title: Trailvex\n"},
    {"Trailvex/core.lua", "core 2"},
    {"Trailvex/guides/westfall.lua", "westfall 2"},
    {"Trailvex_Mail/Trailvex_Mail.toc", "## Title: Trailvex Mail\n"},
    {"Trailvex_Guild/Trailvex_Guild.toc", "## Title: Trailvex Guild\n"},
};
// Folders the player installed by hand before the app recorded anything.
const std::map<std::string, std::string> BY_HAND = {{"Trailvex/Trailvex.toc", "by hand"},
                                                    {"Trailvex/mine.lua", "my own file"}};

const auto error_of = testing::message_of<Error>;

// What a failed write path may never leave: staging/, a journal, temporary files.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& name : tree_list(root)) {
    fs::path path(name);
    std::string file = path.filename().string();
    if (file == "staging" || file == "swap.json" || file.ends_with(".tmp") ||
        file.ends_with(".tvx-copy") || file.ends_with(".tvx-tmp"))
      out.push_back(name);
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A client on `root` with b1 installed by the app.
struct Client {
  GameClient client;
  Build b1 = make_build("b1", B1, "2026-10-01T00:00:00Z");
  Build b2 = make_build("b2", B2, "2026-10-02T00:00:00Z");
  explicit Client(const fs::path& root) : client(root) {
    installer::install(client.game(), b1.typed(), b1.files);
  }
  std::string record() const { return read_text(client.state() / "installed.json"); }
};

// ---- A full disk ----

TEST(FullDisk, AnInstallThatWouldEatTheGamesRoomIsRefusedBeforeStaging) {
  TempDir dir;
  SmallDisk small(dir / "disk", GAME_RESERVE + 8'000'000);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  Client c(small.path());
  std::map<std::string, std::string> big = B2;
  big["Trailvex/guides/big.lua"] = std::string(3'000'000, 'x');
  Build b2 = make_build("b2", big, "2026-10-02T00:00:00Z");
  small.fill_to(GAME_RESERVE + 2'000'000);
  const std::uintmax_t free = small.available();
  const std::string addons = tree_hash(c.client.addons()), record = c.record();
  std::string error = error_of([&] { installer::install(c.client.game(), b2.typed(), b2.files); });
  EXPECT_TRUE(
      error.starts_with("there is not enough free space on the disk that holds the game "
                        "for 1.0 b2 (about 4 MB, and Trailvex leaves 64 MB free"))
      << error;
  EXPECT_EQ(small.available(), free) << "nothing was written";
  EXPECT_EQ(tree_hash(c.client.addons()), addons);
  EXPECT_EQ(c.record(), record);
  EXPECT_EQ(leftovers(c.client.game()), std::vector<std::string>{});
  small.unfill();
  installer::install(c.client.game(), b2.typed(), b2.files);
  EXPECT_EQ(package_files(c.client), big);
}

// The game (or anything else) fills the disk while the build is being staged: the write
// fails for real, and the install takes back everything it wrote.
TEST(FullDisk, ADiskThatFillsWhileStagingGetsItsRoomBack) {
  TempDir dir;
  SmallDisk small(dir / "disk", GAME_RESERVE + 8'000'000);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  Client c(small.path());
  const std::string addons = tree_hash(c.client.addons()), record = c.record();
  for (int at : {1, 2, 4}) {
    SCOPED_TRACE("filled before staging write " + std::to_string(at));
    const std::uintmax_t free = small.available();
    int writes = 0;
    FaultDisk filling([&](DiskOp op, int, int, const fs::path& path, const fs::path&) {
      if (op == DiskOp::write && contains(path.string(), "staging") && ++writes == at)
        small.fill_to(0);
    });
    {
      DiskOverride use(filling);
      EXPECT_EQ(error_of([&] { installer::install(c.client.game(), c.b2.typed(), c.b2.files); }),
                "the disk that holds the game is full. Free some space on it; Trailvex tries "
                "again at the next check.");
    }
    small.unfill();
    EXPECT_EQ(leftovers(c.client.game()), std::vector<std::string>{});
    EXPECT_GE(small.available() + 64 * 1024, free) << "the room it took is given back";
    EXPECT_EQ(tree_hash(c.client.addons()), addons);
    EXPECT_EQ(c.record(), record);
  }
}

// ---- A swap the system refuses, as the player reads it ----

// Each refusal of a folder rename says its next step once: the player's words of its kind
// are not added after a sentence that already says what to do.
TEST(SwapRefused, EachSaysWhatToDoOnce) {
  struct Case {
    std::errc error;
    const char* step;
  } cases[] = {
      {std::errc::no_space_on_device,
       "Free some space on it; Trailvex tries again at the next check."},
      {std::errc::read_only_file_system,
       "Make it writable; Trailvex tries again at the next check."},
      {std::errc::io_error, "Close anything that has a Trailvex file open and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir;
    Client client(dir.path());
    const std::string addons = tree_hash(client.client.addons());
    FaultDisk refusing([&](DiskOp op, int, int, const fs::path& from, const fs::path&) {
      if (op == DiskOp::rename && fs::is_directory(from))
        throw fs::filesystem_error("rename", from, std::make_error_code(c.error));
    });
    std::string said;
    {
      DiskOverride use(refusing);
      try {
        installer::install(client.client.game(), client.b2.typed(), client.b2.files);
      } catch (const Error& e) {
        said = player_text(e);
      }
    }
    EXPECT_NE(said.find(c.step), std::string::npos) << said;
    EXPECT_EQ(said.find("15 minutes"), std::string::npos) << "a second next step: " << said;
    EXPECT_EQ(tree_hash(client.client.addons()), addons);
  }
  // Taking the folders out of AddOns, refused the same way.
  TempDir dir;
  Client client(dir.path());
  FaultDisk refusing([&](DiskOp op, int, int, const fs::path& from, const fs::path&) {
    if (op == DiskOp::rename && fs::is_directory(from))
      throw fs::filesystem_error("rename", from, std::make_error_code(std::errc::io_error));
  });
  DiskOverride use(refusing);
  try {
    installer::remove(client.client.game(), "tolvane-coach");
    ADD_FAILURE() << "removed through a refused rename";
  } catch (const Error& e) {
    EXPECT_EQ(player_text(e),
              "The addon's folders were not moved out of AddOns; they are all still in place. "
              "Close anything that has one of its files open, then try again.");
  }
}

// ---- A rename across two disks ----

TEST(OtherDisk, AddOnsOnAnotherDiskIsNamedAsTheCause) {
  TempDir dir;
  GameClient client(dir.path());
  SmallDisk addons_disk(client.addons(), 4'000'000);
  if (!addons_disk.mounted()) GTEST_SKIP() << addons_disk.why_not();
  Build b1 = make_build("b1", B1, "2026-10-01T00:00:00Z");
  client.add(B1);
  write_text(client.state() / "installed.json", json_indented(b1.manifest));
  const std::string addons = tree_hash(client.addons());
  Build b2 = make_build("b2", B2, "2026-10-02T00:00:00Z");
  std::string error = error_of([&] { installer::install(client.game(), b2.typed(), b2.files); });
  EXPECT_TRUE(error.starts_with("could not replace the addon folders: " + client.addons().string() +
                                " and " + (client.state() / "previous").string() +
                                " are on different disks"))
      << error;
  EXPECT_FALSE(contains(error, "Close anything")) << error;
  EXPECT_EQ(tree_hash(client.addons()), addons);
  EXPECT_EQ(leftovers(client.game()), std::vector<std::string>{});
}

// ---- Folders the player or another user locked, inside the app's own copies ----

// A game client in a folder the user `nobody` owns, with b1 then b2 installed, so previous/
// holds b1; `lock` then changes a folder below the state folder as root.
struct AsPlayer : ::testing::Test {
  TempDir dir;
  fs::path root = dir / "home";
  GameClient client{root};
  Build b1 = make_build("b1", B1, "2026-10-01T00:00:00Z");
  Build b2 = make_build("b2", B2, "2026-10-02T00:00:00Z");
  Build b3 = make_build("b3", B1, "2026-10-03T00:00:00Z");
  fs::path result = root / "result.txt";

  void SetUp() override {
    installer::install(client.game(), b1.typed(), b1.files);
    installer::install(client.game(), b2.typed(), b2.files);
    ::chmod(dir.path().c_str(), 0755);
    testing::give_to_player(root);
  }
  // Installs `build` as the player; the refusal's message, or "(no error)".
  std::string install_as_player(const Build& build) {
    int status = testing::run_as_player([&] {
      std::string message =
          error_of([&] { installer::install(client.game(), build.typed(), build.files); });
      std::ofstream(result) << message;
    });
    EXPECT_EQ(status, 0) << "the player's copy ended otherwise";
    return read_text(result);
  }
};

TEST_F(AsPlayer, AReadOnlyFolderInTheOldCopyIsMadeWritableAndRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  const fs::path locked = client.state() / "previous" / "Trailvex" / "guides";
  ASSERT_TRUE(fs::is_directory(locked));
  ::chmod(locked.c_str(), 0555);
  ::chmod((client.state() / "previous" / "Trailvex").c_str(), 0555);
  EXPECT_EQ(install_as_player(b3), "(no error)");
  EXPECT_EQ(package_files(client), B1);
  EXPECT_EQ(previous_files(client), B2) << "the old copy is b2 now, nothing of b1 stays";
}

TEST_F(AsPlayer, AFolderOfAnotherUserNamesItselfAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  struct Case {
    const char* what;
    fs::path folder;
    std::string copy;
  } cases[] = {
      {"in the old copy", client.state() / "previous" / "Trailvex" / "guides",
       "Trailvex's old copy"},
      {"in a leftover staging folder", client.state() / "staging" / "Trailvex" / "guides",
       "Trailvex's unfinished copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(c.folder / "held.lua", "another user's");
    testing::give_to_player(root);
    ::lchown(c.folder.c_str(), 0, 0);
    ::chmod(c.folder.c_str(), 0755);
    const std::string addons = tree_hash(client.addons());
    const std::string record = read_text(client.state() / "installed.json");
    EXPECT_EQ(install_as_player(b3),
              "could not remove " + c.copy + " in " + c.folder.string() +
                  ": this user may not change that folder. Give your user the right to change "
                  "it, or delete it yourself; Trailvex tries again at the next check.");
    EXPECT_EQ(tree_hash(client.addons()), addons) << "AddOns is untouched";
    EXPECT_EQ(read_text(client.state() / "installed.json"), record);
    fs::remove_all(c.folder);
    if (std::string(c.what).ends_with("staging folder")) fs::remove_all(client.state() / "staging");
  }
  EXPECT_EQ(install_as_player(b3), "(no error)") << "once the folder is gone, it installs";
  EXPECT_EQ(package_files(client), B1);
}

// ---- The installed copy against its build ----

// The refusal names the build by its version label, as the player knows it, and the file as
// the player's system writes paths.
TEST(Compared, AFileTheBuildDoesNotHoldPutsTheOldCopyBack) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& staging)> spoil;
    std::string path;
  } cases[] = {
      {"a file of an older build",
       [](const fs::path& s) { write_text(s / "Trailvex/old.lua", "b0"); }, "Trailvex/old.lua"},
      {"a file of another size",
       [](const fs::path& s) { write_text(s / "Trailvex/core.lua", "core 2, longer"); },
       "Trailvex/core.lua"},
      {"a file missing",
       [](const fs::path& s) { fs::remove(s / "Trailvex_Guild/Trailvex_Guild.toc"); },
       "Trailvex_Guild/Trailvex_Guild.toc"},
  };
  for (const bool windows : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (windows ? " (Windows)" : ""));
      PlatformOverride platform(windows, false);
      std::string shown_path = c.path;
      if (windows) std::replace(shown_path.begin(), shown_path.end(), '/', '\\');
      TempDir dir;
      Client client(dir.path());
      const std::string addons = tree_hash(client.client.addons()), record = client.record();
      const fs::path staging = client.client.state() / "staging";
      bool spoiled = false;
      FaultDisk spoiling([&](DiskOp op, int, int, const fs::path& from, const fs::path&) {
        if (op == DiskOp::rename && fs::is_directory(from) && !spoiled) {
          spoiled = true;
          c.spoil(staging);
        }
      });
      {
        DiskOverride use(spoiling);
        EXPECT_EQ(error_of([&] {
                    installer::install(client.client.game(), client.b2.typed(), client.b2.files);
                  }),
                  "the installed copy did not match 1.0 b2 (" + shown_path +
                      "), so the old copy was put back. Trailvex tries again at the next check.");
      }
      EXPECT_EQ(tree_hash(client.client.addons()), addons);
      EXPECT_EQ(client.record(), record);
      EXPECT_EQ(leftovers(client.client.game()), std::vector<std::string>{});
      installer::install(client.client.game(), client.b2.typed(), client.b2.files);
      EXPECT_EQ(package_files(client.client), B2);
    }
}

// ---- A damaged journal that the folders cannot explain ----

TEST(DamagedJournal, WhenTheFoldersCannotTellNothingMovesUntilThePlayerChooses) {
  TempDir dir;
  Client c(dir.path());
  c.client.add({{"Trailvex/notes.txt", "my notes"}});
  // Killed at the second folder rename of b2's swap: Trailvex is in previous/, Trailvex_Mail
  // still in AddOns.
  int renames = 0;
  int status = testing::run_killed_at(0, false, [&] {
    FaultDisk disk([&](DiskOp op, int, int, const fs::path& from, const fs::path&) {
      if (op == DiskOp::rename && fs::is_directory(from) && ++renames == 2) ::_exit(KILLED);
    });
    DiskOverride use(disk);
    installer::install(c.client.game(), c.b2.typed(), c.b2.files);
  });
  ASSERT_EQ(status, KILLED);
  const fs::path journal = c.client.state() / "swap.json";
  ASSERT_TRUE(fs::exists(journal));
  write_text(journal, std::string(read_text(journal).size(), '\0'));
  // The build written beside the staged folders is damaged too: nothing says which swap ran.
  write_text(c.client.state() / "staging" / "build.json", "{\"garbled");
  const std::string before = tree_hash(c.client.game());
  for (int pass = 0; pass < 2; ++pass) {
    try {
      installer::recover(c.client.game(), "tolvane-coach");
      ADD_FAILURE() << "recover guessed";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::blocked);
      EXPECT_TRUE(contains(e.what(), "Nothing was moved or deleted")) << e.what();
    }
    EXPECT_EQ(recover_all(c.client.game()), std::vector<std::string>{});
    EXPECT_EQ(error_of([&] {
                installer::install(c.client.game(), c.b2.typed(), c.b2.files);
              }).substr(0, 31),
              "an update was interrupted and i");
    EXPECT_EQ(tree_hash(c.client.game()), before) << "nothing moved, nothing deleted";
  }
  // The player puts their copy back and removes the journal: installs go on.
  fs::rename(c.client.state() / "previous" / "Trailvex", c.client.addons() / "Trailvex");
  fs::remove(journal);
  installer::install(c.client.game(), c.b2.typed(), c.b2.files);
  EXPECT_EQ(package_files(c.client), B2);
  EXPECT_EQ(previous_files(c.client).at("Trailvex/notes.txt"), "my notes");
}

// ---- Two copies of the app on one game client ----

// Starts a child that installs `build` and stops inside its swap (before its first folder
// rename) until told to go on; returns its pid and the two pipe ends (stopped, go).
struct Paused {
  pid_t pid;
  int stopped, go;
};
Paused install_paused(const fs::path& game, const Build& build) {
  int stopped[2], go[2];
  if (::pipe(stopped) != 0 || ::pipe(go) != 0) std::abort();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(stopped[0]);
    ::close(go[1]);
    bool paused = false;
    FaultDisk disk([&](DiskOp op, int, int, const fs::path& from, const fs::path&) {
      if (op != DiskOp::rename || !fs::is_directory(from) || paused) return;
      paused = true;
      char c = 'S';
      (void)!::write(stopped[1], &c, 1);
      (void)!::read(go[0], &c, 1);
    });
    DiskOverride use(disk);
    try {
      installer::install(game, build.typed(), build.files);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(stopped[1]);
  ::close(go[0]);
  return {pid, stopped[0], go[1]};
}

TEST(TwoCopies, TheSecondWaitsForTheNextPassAndSaysSo) {
  TempDir dir;
  Client c(dir.path());
  Paused first = install_paused(c.client.game(), c.b2);
  char seen = 0;
  ASSERT_EQ(::read(first.stopped, &seen, 1), 1);
  const std::string during = tree_hash(c.client.game());
  // The second copy is another process: it finds the client held and changes nothing.
  const fs::path said = dir / "said.txt";
  int second = testing::run_killed_at(0, false, [&] {
    std::string message;
    try {
      installer::install(c.client.game(), c.b1.typed(), c.b1.files);
      message = "(installed)";
    } catch (const Error& e) {
      message = std::string(e.kind() == Error::Kind::busy ? "busy: " : "") + e.what();
    }
    std::ofstream(said) << message;
  });
  EXPECT_EQ(second, 0);
  EXPECT_EQ(read_text(said), std::string("busy: ") + CLIENT_BUSY);
  EXPECT_EQ(tree_hash(c.client.game()), during) << "the second copy changed nothing";
  char go = 'G';
  ASSERT_EQ(::write(first.go, &go, 1), 1);
  EXPECT_EQ(wait_for(first.pid), 0);
  EXPECT_EQ(package_files(c.client), B2);
  // At its next pass the second copy goes ahead.
  installer::install(c.client.game(), c.b1.typed(), c.b1.files, true);
  EXPECT_EQ(package_files(c.client), B1);
  ::close(first.stopped);
  ::close(first.go);
}

TEST(TwoCopies, AKilledHolderLeavesTheClientToTheOther) {
  TempDir dir;
  Client c(dir.path());
  Paused first = install_paused(c.client.game(), c.b2);
  char seen = 0;
  ASSERT_EQ(::read(first.stopped, &seen, 1), 1);
  ::kill(first.pid, SIGKILL);
  EXPECT_EQ(wait_for(first.pid), 128 + SIGKILL);
  // The system dropped the dead copy's lock; the other one finishes what it left and installs.
  installer::install(c.client.game(), c.b2.typed(), c.b2.files);
  EXPECT_EQ(package_files(c.client), B2);
  EXPECT_EQ(leftovers(c.client.game()), std::vector<std::string>{});
  ::close(first.stopped);
  ::close(first.go);
}

// Two copies install the same build over a hand-installed copy at once, again and again,
// their renames slowed to mix them: the player's folder always ends up kept in previous/.
TEST(TwoCopies, RacingInstallsNeverLoseTheHandInstalledCopy) {
  Build b1 = make_build("b1", B1, "2026-10-01T00:00:00Z");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    GameClient client(dir.path());
    client.add(BY_HAND);
    std::vector<pid_t> copies;
    for (int copy = 0; copy < 2; ++copy) {
      std::fflush(nullptr);
      pid_t pid = ::fork();
      if (pid == 0) {
        FaultDisk slow([&](DiskOp op, int, int, const fs::path&, const fs::path&) {
          if (op == DiskOp::rename || op == DiskOp::remove)
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + (round + copy) % 3));
        });
        DiskOverride use(slow);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
          try {
            installer::install(client.game(), b1.typed(), b1.files);
            ::_exit(0);
          } catch (const Error& e) {
            if (e.kind() != Error::Kind::busy) ::_exit(2);
          } catch (...) {
            ::_exit(3);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::_exit(4);
      }
      copies.push_back(pid);
    }
    for (pid_t pid : copies) EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(package_files(client), B1);
    EXPECT_EQ(previous_files(client), BY_HAND) << "the hand-installed copy is kept";
    EXPECT_EQ(leftovers(client.game()), std::vector<std::string>{});
  }
}

// ---- The settings carry-over ----

const long long T = 1'760'000'000;

void saved_at(const fs::path& path, const std::string& text, long long seconds) {
  write_text(path, text);
  testing::set_mtime(path, seconds);
}

TEST(CarryOver, ASavedFileThatIsALinkStaysALink) {
  TempDir dir;
  testing::EnvOverride home("HOME", dir.path().string());
  GameClient client(dir / "clients");
  const fs::path saved = client.character_saved();
  const fs::path shared = dir / "shared" / "Trailvex.lua";
  saved_at(shared, "TrailvexDB = { shared = true }\n", T - 100);
  fs::create_symlink(shared, saved / "Trailvex.lua");
  saved_at(saved / "TolvaneCoachNext.lua", "TolvaneCoachNextDB = { newer = true }\n", T);
  EXPECT_EQ(move_saved_settings(client.game()), std::vector<fs::path>{saved / "Trailvex.lua"});
  ASSERT_TRUE(fs::is_symlink(saved / "Trailvex.lua")) << "the link stays a link";
  EXPECT_EQ(read_text(shared), "TolvaneCoachNextDB = { newer = true }\n");
  EXPECT_EQ(testing::mtime(shared).first, T);
  std::vector<std::string> kept = tree_list(backups_dir());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(backups_dir() / kept[0]), "TrailvexDB = { shared = true }\n");
  EXPECT_TRUE(move_saved_settings(client.game()).empty()) << "equal times now";
}

// Two old names carried onto one file in one pass, within a millisecond: the player's
// original and the first copy are both kept.
TEST(CarryOver, TwoOldNamesOntoOneFileKeepThePlayersOriginal) {
  TempDir dir;
  testing::EnvOverride home("HOME", dir.path().string());
  SmallDisk small(dir / "disk", GAME_RESERVE + 8'000'000);
  GameClient client(small.mounted() ? small.path() : dir.path());
  const fs::path saved = client.account_saved();
  saved_at(saved / "Trailvex_Mail.lua", "original", T - 100);
  saved_at(saved / "TolvaneCoachMail.lua", "from TolvaneCoachMail", T - 50);
  saved_at(saved / "Trailvex_BankMail.lua", "from Trailvex_BankMail", T);
  move_saved_settings(client.game());
  EXPECT_EQ(read_text(saved / "Trailvex_Mail.lua"), "from Trailvex_BankMail");
  std::vector<std::string> kept;
  for (const std::string& name : tree_list(backups_dir()))
    kept.push_back(read_text(backups_dir() / name));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"from TolvaneCoachMail", "original"}));
}

TEST(CarryOver, AFullDiskCopiesNothing) {
  TempDir dir;
  testing::EnvOverride home("HOME", dir.path().string());
  SmallDisk small(dir / "disk", GAME_RESERVE + 8'000'000);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  GameClient client(small.path());
  const fs::path saved = client.account_saved();
  saved_at(saved / "Trailvex.lua", "mine", T - 100);
  saved_at(saved / "TolvaneCoachNext.lua", std::string(2'000'000, 'n'), T);
  small.fill_to(GAME_RESERVE + 1'000'000);
  const std::string before = tree_hash(client.game() / "WTF");
  EXPECT_EQ(error_of([&] { move_saved_settings(client.game()); }),
            "there is not enough free space on the disk that holds the game to carry saved "
            "settings over to Trailvex. Free some space on it; Trailvex tries again at the next "
            "check.");
  EXPECT_EQ(tree_hash(client.game() / "WTF"), before);
  small.unfill();
  EXPECT_EQ(move_saved_settings(client.game()).size(), 1u);
  EXPECT_EQ(read_text(saved / "Trailvex.lua"), std::string(2'000'000, 'n'));
}

}  // namespace
}  // namespace trailvex
