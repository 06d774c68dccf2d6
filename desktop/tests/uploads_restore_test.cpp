// Putting a saved file back from its kept copies, against a fake companion server on loopback
// that counts every row and item it receives: the file is replaced whole, the version it
// replaces is kept, and the looks after it send no row or item twice and lose none the
// server had not confirmed.
#include <gtest/gtest.h>

#include "kit/checks.h"
#include "kit/companion_server.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "kit/upload_server.h"
#include "disk.h"
#include "disk_testing.h"
#include "uploads.h"

namespace trailvex {
namespace {

using testing::read_text;
using testing::write_text;

// An account file holding rows `ids` and the player's options `scale`.
std::string account_text(const std::vector<int>& ids, int scale) {
  std::string s = "TrailvexRecords = {\n\t[\"chars\"] = {\n\t\t\"Aerin\", -- [1]\n\t},\n";
  s += "\t[\"rows\"] = {\n";
  for (size_t i = 0; i < ids.size(); ++i)
    s += "\t\t{\n\t\t\t[\"id\"] = " + std::to_string(ids[i]) + ",\n\t\t}, -- [" +
         std::to_string(i + 1) + "]\n";
  return s + "\t},\n}\nTrailvexOptions = { scale = " + std::to_string(scale) + " }\n";
}

std::string character_text(const std::string& epoch, const std::vector<int>& ids, int keys) {
  std::string s = "TolvaneCoachNextDB = { feedback = { epoch = \"" + epoch + "\", items = {";
  for (int id : ids) s += " { id = " + std::to_string(id) + " },";
  return s + " } }, keybinds = " + std::to_string(keys) + " }\n";
}

struct Restore : ::testing::Test {
  testing::TempDir dir;
  testing::EnvOverride home{"HOME", dir.path().string()};
  testing::CompanionServer server;
  testing::UploadServer uploads{server};
  SharedSettings settings{[&] {
    Settings s;
    s.server = server.url();
    s.path = dir / "data" / "companion.json";
    return s;
  }()};
  std::atomic<bool> running{false};
  Uploader up{settings, nullptr, [this] { return running.load(); }};

  fs::path game() const { return dir / "game"; }
  fs::path account_file() const {
    return game() / "WTF" / "Account" / "ACC" / "SavedVariables" / ADDON_FILE;
  }
  fs::path char_file() const {
    return game() / "WTF" / "Account" / "ACC" / "Argent Dawn" / "Tessa" / "SavedVariables" /
           ADDON_FILE;
  }
  // How often each row id reached the server, over every slot.
  std::map<std::int64_t, int> arrived() const {
    std::map<std::int64_t, int> out;
    for (const auto& [slot, ids] : uploads.rows())
      for (const auto& [id, times] : ids) out[id] += times;
    return out;
  }
  std::map<std::int64_t, int> items_arrived(const std::string& epoch) const {
    std::map<std::int64_t, int> out;
    for (const auto& [slot, epochs] : uploads.feedback())
      if (epochs.count(epoch))
        for (const auto& [id, times] : epochs.at(epoch)) out[id] += times;
    return out;
  }
  // Makes a write visible as a change even on a coarse clock.
  void later(const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
  }
};

// Rows 1-3 sent and cleared (the clear kept that version), rows 4-5 the same; then rows 6-7
// recorded while the server could not be reached. The player puts the first version back:
// 1-3 are the server's and go no second time (its ids below the highest the server holds
// are no new numbering), 6-7 live on only in the kept copy of the replaced file and reach
// the server all the same.
TEST_F(Restore, NoRowGoesTwiceAndNoneTheServerLacksIsLost) {
  write_text(account_file(), account_text({1, 2, 3}, 1));
  up.look(game());
  write_text(account_file(), account_text({4, 5}, 2));
  later(account_file());
  up.look(game());
  ASSERT_EQ(arrived().size(), 5u);
  std::vector<KeptCopy> copies = kept_copies(account_file());
  ASSERT_EQ(copies.size(), 2u);
  ASSERT_EQ(read_text(copies[1].path), account_text({1, 2, 3}, 1));
  const fs::path first = copies[1].path;
  const std::string slot = up.state()->file(account_file())->slot;

  write_text(account_file(), account_text({6, 7}, 3));
  later(account_file());
  later(account_file());
  uploads.fail_next(testing::UploadServer::Fault::status_500);
  up.look(game());
  ASSERT_EQ(arrived().count(6), 0u);

  up.restore(game(), account_file(), first);
  EXPECT_EQ(read_text(account_file()), account_text({1, 2, 3}, 1));
  std::vector<KeptCopy> now = kept_copies(account_file());
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(read_text(now[0].path), account_text({6, 7}, 3)) << "the replaced file is kept";
  EXPECT_EQ(now[2].path, first);

  up.look(game());
  std::map<std::int64_t, int> once;
  for (int id = 1; id <= 7; ++id) once[id] = 1;
  EXPECT_EQ(arrived(), once);
  EXPECT_EQ(up.state()->file(account_file())->slot, slot) << "no new numbering";
  EXPECT_EQ(up.state()->file(account_file())->upto, 7);
  // The rows the server holds are cleared as usual; the player's settings are the restored ones.
  EXPECT_EQ(read_text(account_file()).find("[\"id\"]"), std::string::npos);
  EXPECT_NE(read_text(account_file()).find("scale = 1"), std::string::npos);
  EXPECT_FALSE(up.state()->file(account_file())->restored);
  EXPECT_TRUE(up.state()->file(account_file())->pending.empty());

  // Later looks send nothing more; new rows go as ever.
  up.look(game());
  EXPECT_EQ(arrived(), once);
  write_text(account_file(), account_text({8}, 1));
  later(account_file());
  up.look(game());
  EXPECT_EQ(arrived().at(8), 1);
  EXPECT_EQ(arrived().size(), 8u);
}

// A restore while sharing is off: nothing is sent, and the rows of the replaced version are
// still owed once sharing is on again, though the file does not change meanwhile.
TEST_F(Restore, RowsOfTheReplacedVersionWaitWhileSharingIsOff) {
  write_text(account_file(), account_text({1}, 1));
  up.look(game());
  const fs::path first = kept_copies(account_file()).at(0).path;
  settings.update([](Settings& s) { s.sharing = false; });
  write_text(account_file(), account_text({2, 3}, 2));
  later(account_file());
  up.look(game());
  up.restore(game(), account_file(), first);
  up.look(game());
  up.look(game());
  EXPECT_EQ(arrived().count(2), 0u);
  settings.update([](Settings& s) { s.sharing = true; });
  up.look(game());
  EXPECT_EQ(arrived(), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

TEST_F(Restore, WaitsWhileTheGameRunsAndChangesNothing) {
  write_text(account_file(), account_text({1}, 1));
  up.look(game());
  const fs::path first = kept_copies(account_file()).at(0).path;
  write_text(account_file(), account_text({}, 2));
  const std::string before = testing::tree_hash(dir.path());
  running = true;
  EXPECT_EQ(testing::message_of<Error>([&] { up.restore(game(), account_file(), first); }),
            "Trailvex puts your saved file back when you close the game: the game would write "
            "over it.");
  EXPECT_EQ(testing::tree_hash(dir.path()), before);
}

// A disk without room for the copy: the player reads what to do once, and nothing changes.
TEST_F(Restore, AFullDiskSaysWhatToDoOnceAndChangesNothing) {
  write_text(account_file(), account_text({1}, 1));
  up.look(game());
  const fs::path first = kept_copies(account_file()).at(0).path;
  write_text(account_file(), account_text({}, 2));
  const std::string before = testing::tree_hash(dir.path());
  testing::FaultDisk full = testing::FaultDisk::full_from(1);
  DiskOverride use(full);
  try {
    up.restore(game(), account_file(), first);
    ADD_FAILURE() << "put back on a full disk";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::disk_full);
    EXPECT_EQ(player_text(e),
              "There is not enough free space on the disk that holds the game to put the saved "
              "file back. Free some space on it, then try again.");
  }
  EXPECT_EQ(testing::tree_hash(dir.path()), before);
}

// A character's file: the feedback items the server holds go no second time, and the items of
// the replaced version that it lacks reach it.
TEST_F(Restore, FeedbackOfACharactersFileGoesOnce) {
  write_text(account_file(), account_text({}, 1));
  write_text(char_file(), character_text("e1", {1, 2}, 10));
  up.look(game());
  ASSERT_EQ(items_arrived("e1"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}}));
  // A copy of the character's file, as the carry-over or an earlier restore keeps them.
  const fs::path copy = *keep_backup(char_file());
  write_text(char_file(), character_text("e1", {1, 2, 3, 4}, 20));
  later(char_file());
  uploads.fail_next(testing::UploadServer::Fault::status_500);
  up.look(game());
  ASSERT_EQ(items_arrived("e1").count(3), 0u);

  up.restore(game(), char_file(), copy);
  EXPECT_EQ(read_text(char_file()), character_text("e1", {1, 2}, 10));
  up.look(game());
  EXPECT_EQ(items_arrived("e1"), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
  up.look(game());
  EXPECT_EQ(items_arrived("e1").size(), 4u);
}

TEST_F(Restore, TheListNamesTheFilesInThePlayersWords) {
  write_text(account_file(), account_text({}, 1));
  write_text(char_file(), character_text("e1", {}, 1));
  write_text(char_file().parent_path() / "Other.lua", "Other = 1\n");
  EXPECT_TRUE(uploads::saved_backups(game()).empty()) << "no copies kept yet";
  keep_backup(account_file());
  keep_backup(char_file());
  keep_backup(char_file().parent_path() / "Other.lua");
  std::vector<uploads::SavedBackups> listed = uploads::saved_backups(game());
  std::vector<std::string> names;
  for (const auto& f : listed) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Account settings", "Tessa \u2013 Argent Dawn (Other)",
                                             "Tessa \u2013 Argent Dawn"}));
  // A second account: each name says which.
  const fs::path second = game() / "WTF" / "Account" / "ZED" / "SavedVariables" / ADDON_FILE;
  write_text(second, account_text({}, 1));
  keep_backup(second);
  names.clear();
  for (const auto& f : uploads::saved_backups(game())) names.push_back(f.name);
  EXPECT_EQ(names.front(), "Account settings (ACC)");
  EXPECT_EQ(names.at(1), "Account settings (ZED)");
}

}  // namespace
}  // namespace trailvex
