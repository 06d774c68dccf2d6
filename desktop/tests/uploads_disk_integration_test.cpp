// The uploader's rewrite of a saved file against faults that are not kills: a saved file that
// is a link (shared between clients) or read-only, a full disk (a tmpfs filled to the byte),
// a second copy of the app holding the game client, a file the game keeps refusing, and a
// damaged state file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install.h"
#include "kit/child.h"
#include "kit/companion_server.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/small_disk.h"
#include "kit/temp_dir.h"
#include "kit/upload_server.h"
#include "disk.h"
#include "disk_testing.h"
#include "uploads.h"

namespace trailvex {
namespace {

using testing::UNDER_TSAN;

using testing::read_text;
using testing::write_text;

using testing::rows_text;

// Matches by suffix through the whole tree, so a leftover is found beside the link as well as
// beside the file it names. The tests expect an empty result after a clear that worked and after
// one that failed.
std::vector<std::string> temporary_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& name : testing::tree_list(root))
    if (name.ends_with(".tvx-tmp") || name.ends_with(".tvx-copy") || name.ends_with(".tmp"))
      out.push_back(name);
  return out;
}

class UploadsDisk : public ::testing::Test {
 protected:
  UploadsDisk() : settings_(make_settings()), uploads_(server_) {}
  Settings make_settings() {
    Settings s;
    s.server = server_.url();
    s.path = dir_ / "data" / "companion.json";
    return s;
  }
  fs::path game() const { return game_root_ / "game"; }
  fs::path account_file() const {
    return game() / "WTF" / "Account" / "ACC" / "SavedVariables" / ADDON_FILE;
  }
  std::unique_ptr<Uploader> make() {
    return std::make_unique<Uploader>(settings_, nullptr, [] { return false; });
  }
  std::string last_text(const Uploader& up) {
    const std::optional<uploads::Last> last = up.last();
    return last ? last->text : "";
  }

  // Members are initialized in the order they are declared. The game root, the HOME override and
  // the settings path are all built from dir_, so it stays first.
  testing::TempDir dir_;
  // Kept apart from dir_ so that one test can move the game folder to a small disk while the
  // settings and the state stay on the normal one.
  fs::path game_root_ = dir_.path();
  testing::EnvOverride home_{"HOME", dir_.path().string()};
  testing::CompanionServer server_;
  SharedSettings settings_;
  testing::UploadServer uploads_;
};

// Players share saved files between clients with a link: the clear rewrites the file the link
// names, keeps the link, and keeps the file's mode (read-only here).
TEST_F(UploadsDisk, TheClearKeepsALinkAndTheFilesMode) {
  const fs::path shared = dir_ / "shared" / "Trailvex.lua";
  write_text(shared, rows_text(1, 3));
  ::chmod(shared.c_str(), 0444);
  fs::create_directories(account_file().parent_path());
  // The target is relative to the folder of the link: five steps up from
  // game/WTF/Account/ACC/SavedVariables lead to the temp folder, then down into shared.
  fs::create_symlink("../../../../../shared/Trailvex.lua", account_file());
  ASSERT_EQ(read_text(account_file()), rows_text(1, 3));
  auto up = make();
  EXPECT_EQ(up->look(game()), 3);
  ASSERT_TRUE(fs::is_symlink(account_file())) << "the link stays a link";
  EXPECT_EQ(fs::read_symlink(account_file()), "../../../../../shared/Trailvex.lua");
  EXPECT_EQ(read_text(shared).find("[\"id\"]"), std::string::npos) << "the rows left the file";
  struct stat info {};
  ASSERT_EQ(::stat(shared.c_str(), &info), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(info.st_mode & 07777, 0444u) << "the file keeps its mode";
  EXPECT_EQ(temporary_files(dir_.path()), std::vector<std::string>{});
}

TEST_F(UploadsDisk, AFullDiskKeepsTheRowsUntilThereIsRoom) {
  testing::SmallDisk small(dir_ / "disk", GAME_RESERVE + 4'000'000);
  // Mounting a tmpfs needs rights the test run may not have; the test is then skipped with the
  // reason instead of failing.
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  // From here game() and account_file() lead to the small disk, so this has to come before the
  // saved file is written.
  game_root_ = small.path();
  write_text(account_file(), rows_text(1, 50));
  small.fill_to(GAME_RESERVE - 1'000'000);
  auto up = make();
  EXPECT_EQ(up->look(game()), 50) << "the rows are sent";
  EXPECT_EQ(read_text(account_file()), rows_text(1, 50)) << "but stay in the file";
  EXPECT_EQ(last_text(*up),
            "Could not remove sent rows from a saved file: the disk is full. Free some space on "
            "it; Trailvex tries again in a minute.");
  EXPECT_EQ(temporary_files(small.path()), std::vector<std::string>{});
  small.unfill();
  up->look(game());
  EXPECT_EQ(read_text(account_file()).find("[\"id\"]"), std::string::npos);
  // The count is still 1 after the second look, so the rows were removed on the strength of the
  // answer the first look got.
  EXPECT_EQ(uploads_.uploads(), 1) << "nothing was sent twice";
}

// A real second process takes the lock. Two pipes fix the order: a byte on ready says the lock is
// held, a byte on done lets the child end.
TEST_F(UploadsDisk, ASecondCopyHoldingTheClientMakesTheClearWait) {
  if (UNDER_TSAN) GTEST_SKIP() << "forks of a threaded process are not run under ThreadSanitizer";
  write_text(account_file(), rows_text(1, 5));
  fs::create_directories(game() / "Interface" / "AddOns");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // Empties the stdio buffers first, so that the child does not start with a copy of pending test
  // output that could be printed twice.
  std::fflush(nullptr);
  pid_t other = ::fork();
  if (other == 0) {
    // The child leaves through _exit, which runs no destructors, so the lock is held until the
    // process itself ends.
    ClientLock held = lock_client(game());
    char c = 'L';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has the lock; without it the look could run first and clear the file.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto up = make();
  EXPECT_EQ(up->look(game()), 5);
  EXPECT_EQ(read_text(account_file()), rows_text(1, 5)) << "the other copy holds the client";
  EXPECT_EQ(last_text(*up),
            std::string("Could not remove sent rows from a saved file: ") + CLIENT_BUSY);
  // Releases the child; the wait that follows makes sure it is gone before the next look tries the
  // client again.
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  int status = 0;
  ::waitpid(other, &status, 0);
  up->look(game());
  EXPECT_EQ(read_text(account_file()).find("[\"id\"]"), std::string::npos);
}

// A file the game holds (its rename refused, as Windows refuses it) is kept once, not once
// per failed clear, so the kept copies are not pushed out one a minute.
TEST_F(UploadsDisk, AClearRefusedAgainAndAgainKeepsOneCopy) {
  write_text(account_file(), rows_text(1, 5));
  auto up = make();
  testing::FaultDisk held([&](testing::DiskOp op, int, int, const fs::path&, const fs::path& to) {
    // Refuses just the rename onto the saved file; other disk work, such as saving the state, goes
    // on as usual.
    if (op == testing::DiskOp::rename && to == account_file())
      throw fs::filesystem_error("held", to, std::make_error_code(std::errc::permission_denied));
  });
  {
    DiskOverride use(held);
    for (int look = 0; look < 4; ++look) EXPECT_THROW(up->look(game()), fs::filesystem_error);
  }
  std::vector<std::string> copies = testing::tree_list(backups_dir());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_text(backups_dir() / copies[0]), rows_text(1, 5));
  up->look(game());
  EXPECT_EQ(read_text(account_file()).find("[\"id\"]"), std::string::npos);
}

TEST_F(UploadsDisk, ADamagedStateFileIsKeptAside) {
  const fs::path state = dir_ / "data" / "uploads.json";
  // The text breaks off inside a string, as a half-written file would, so it does not parse.
  write_text(state, "{\"install\": \"0123");
  auto up = make();
  // Checked without a look: loading the state in the constructor is what sets the damaged text
  // aside.
  EXPECT_EQ(read_text(dir_ / "data" / "uploads.json.bad"), "{\"install\": \"0123");
  EXPECT_TRUE(parse_json(read_text(state)).has_value()) << "a new state replaces it";
}

}  // namespace
}  // namespace trailvex
