// Saved-settings carry-over on a real WTF folder: what is copied, when, and with which times.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install.h"
#include "install_testing.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"

namespace trailvex {
namespace {

using testing::GameClient;
using testing::mtime;
using testing::read_text;
using testing::set_mtime;
using testing::TempDir;
using testing::tree_hash;
using testing::tree_list;
using testing::write_text;

// Plants saved-settings files with exact modification times in a temporary game client, runs
// move_saved_settings over it and compares the returned paths, texts and times with what is
// expected. The outcome turns on comparing source and target times down to the nanosecond. A copy
// takes over its source's time, so a second pass finds nothing left to do. Where several old names
// lead to one new name, the order of rename_map decides which is tried first.
const long long T = 1'760'000'000;  // a time in 2025

// The time is set after the text because writing the file would move its modification time to now.
void saved(const fs::path& path, const std::string& text, long long seconds, long nanos = 0) {
  write_text(path, text);
  set_mtime(path, seconds, nanos);
}

// Member order matters: client is built on dir's path, and both folder paths come from client, so
// each must be declared after what it uses.
struct Carry : ::testing::Test {
  TempDir dir;
  GameClient client{dir.path()};
  fs::path account = client.account_saved();
  fs::path character = client.character_saved();
  std::vector<fs::path> carry() { return move_saved_settings(client.game()); }
};

// The order is part of the contract. Two old names end in Trailvex_Mail, and on equal times the
// earlier entry wins.
TEST(RenameMap, IsTheRegistrysRenamesInOrder) {
  EXPECT_EQ(rename_map(), (std::vector<std::pair<std::string, std::string>>{
                              {"TolvaneCoachNext", "Trailvex"},
                              {"TolvaneCoachVK", "Trailvex_HordeGuides"},
                              {"TolvaneCoachMail", "Trailvex_Mail"},
                              {"Trailvex_BankMail", "Trailvex_Mail"},
                          }));
}

TEST(CarryWithoutWtf, NothingIsCopied) {
  TempDir dir;
  GameClient client(dir.path());
  EXPECT_TRUE(move_saved_settings(client.game()).empty());
  // With Account as a plain file the pass must still return an empty list; an exception would fail
  // the test.
  write_text(client.game() / "WTF" / "Account", "a file, not a folder");
  EXPECT_TRUE(move_saved_settings(client.game()).empty());
}

TEST_F(Carry, CopiesAnOldNameWithItsTimeOnce) {
  fs::path old_file = character / "TolvaneCoachNext.lua";
  // The odd nanoseconds show that the fraction survives. A copy cut to whole seconds would be
  // older than its source and be copied again on every pass.
  saved(old_file, "TolvaneCoachNextDB = {}\n", T, 123'456'789);
  ::chmod(old_file.c_str(), 0640);
  std::string old_hash = tree_hash(client.game() / "WTF");
  // Taken right before the pass, after the tree hash, so that nothing the test does in between can
  // move the access time.
  struct stat before {};
  ::stat(old_file.c_str(), &before);
  EXPECT_EQ(carry(), (std::vector<fs::path>{character / "Trailvex.lua"}));
  fs::path copy = character / "Trailvex.lua";
  struct stat source_info {
  }, copy_info{};
  ::stat(old_file.c_str(), &source_info);
  ::stat(copy.c_str(), &copy_info);
  EXPECT_EQ(read_text(copy), "TolvaneCoachNextDB = {}\n");
  EXPECT_EQ(mtime(copy), (std::pair<long long, long>{T, 123'456'789}));
  EXPECT_EQ(copy_info.st_mode, source_info.st_mode);
  EXPECT_EQ(copy_info.st_uid, source_info.st_uid);
  EXPECT_EQ(copy_info.st_gid, source_info.st_gid);
  // The access time the source had when it was copied (reading it may move the source's).
  EXPECT_EQ(copy_info.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(copy_info.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EXPECT_EQ(mtime(old_file), (std::pair<long long, long>{T, 123'456'789})) << "old file unchanged";
  EXPECT_EQ(read_text(old_file), "TolvaneCoachNextDB = {}\n");
  EXPECT_EQ(tree_list(character),
            (std::vector<std::string>{"TolvaneCoachNext.lua", "Trailvex.lua"}))
      << "no temporary file left";

  std::string after = tree_hash(client.game() / "WTF");
  EXPECT_TRUE(carry().empty()) << "equal times: nothing to copy again";
  EXPECT_EQ(tree_hash(client.game() / "WTF"), after);
  // Guards the check above: the hash does change when a copy appears, so two equal hashes mean
  // something.
  EXPECT_NE(after, old_hash);
}

TEST_F(Carry, ANewerTargetIsKeptAnOlderOneReplaced) {
  // The source is always at T and 500 ns. A target at 499 ns is older and gets replaced, while 500
  // and 501 ns are kept.
  struct Case {
    const char* what;
    long long target_time;
    long target_nanos;
    bool copied;
  } cases[] = {
      {"newer by a second", T + 1, 0, false},  {"newer by a nanosecond", T, 501, false},
      {"the same time", T, 500, false},        {"older by a nanosecond", T, 499, true},
      {"older by a day", T - 86'400, 0, true},
  };
  for (const Case& c : cases) {
    // Both files are written anew for each case, since an earlier case may have replaced the
    // target's text and time.
    saved(character / "TolvaneCoachNext.lua", "old name", T, 500);
    saved(character / "Trailvex.lua", "new name", c.target_time, c.target_nanos);
    std::vector<fs::path> written = carry();
    EXPECT_EQ(written.size(), c.copied ? 1u : 0u) << c.what;
    EXPECT_EQ(read_text(character / "Trailvex.lua"), c.copied ? "old name" : "new name") << c.what;
    std::pair<long long, long> expected = {T, 500};
    if (!c.copied) expected = {c.target_time, c.target_nanos};
    EXPECT_EQ(mtime(character / "Trailvex.lua"), expected) << c.what;
  }
}

TEST_F(Carry, TheBackupIsCarriedByItself) {
  saved(character / "TolvaneCoachNext.lua", "lua", T);
  // This target is 10 seconds newer than its source, so the .lua stays. The .bak has no target and
  // is copied, although its time is older than both.
  saved(character / "Trailvex.lua", "newer lua", T + 10);
  saved(character / "TolvaneCoachNext.lua.bak", "bak", T - 5);
  EXPECT_EQ(carry(), (std::vector<fs::path>{character / "Trailvex.lua.bak"}));
  EXPECT_EQ(read_text(character / "Trailvex.lua.bak"), "bak");
  EXPECT_EQ(read_text(character / "Trailvex.lua"), "newer lua");
}

TEST_F(Carry, TwoOldNamesForOneNewNameGiveTheNewerOne) {
  struct Case {
    long long mail_time, bank_time;
    std::string expected;
    size_t writes;
  } cases[] = {
      {T, T + 5, "bank", 2},  // both copied in map order; the newer one last
      {T + 5, T, "mail", 1},
      {T, T, "mail", 1},  // same time: the first of the map stays
  };
  for (const Case& c : cases) {
    // A fresh client for each case, hiding the fixture's. With the target of the first case left
    // at T + 5, the second case would find equal times and write nothing.
    TempDir dir;
    GameClient client(dir.path());
    fs::path folder = client.account_saved();
    saved(folder / "TolvaneCoachMail.lua", "mail", c.mail_time);
    saved(folder / "Trailvex_BankMail.lua", "bank", c.bank_time);
    std::vector<fs::path> written = move_saved_settings(client.game());
    // Both writes go to the same path, so the list counts copies made, not distinct files.
    EXPECT_EQ(written.size(), c.writes) << c.expected;
    EXPECT_EQ(read_text(folder / "Trailvex_Mail.lua"), c.expected);
    EXPECT_EQ(mtime(folder / "Trailvex_Mail.lua").first, std::max(c.mail_time, c.bank_time));
  }
}

TEST_F(Carry, AccountAndCharacterFoldersAloneAreLookedAt) {
  fs::path second = client.character_saved("ACCOUNT", "Velkarn", "Ardent");
  fs::path other_account = client.account_saved("SECOND");
  // One level too high: directly under the realm, with no character folder between.
  fs::path realm_level = client.game() / "WTF/Account/ACCOUNT/Velkarn/SavedVariables";
  // One level too deep: inside a folder below the character.
  fs::path deeper = client.game() / "WTF/Account/ACCOUNT/Velkarn/Tolva/Extra/SavedVariables";
  for (const fs::path& folder : {account, character, second, other_account, realm_level, deeper})
    saved(folder / "TolvaneCoachVK.lua", "vk", T);
  // The comparison includes order: the folders of both accounts come before those of the
  // characters.
  std::vector<fs::path> expected = {
      account / "Trailvex_HordeGuides.lua", other_account / "Trailvex_HordeGuides.lua",
      second / "Trailvex_HordeGuides.lua", character / "Trailvex_HordeGuides.lua"};
  EXPECT_EQ(carry(), expected);
  EXPECT_FALSE(fs::exists(realm_level / "Trailvex_HordeGuides.lua"));
  EXPECT_FALSE(fs::exists(deeper / "Trailvex_HordeGuides.lua"));
}

TEST_F(Carry, OtherFilesAreNeverTouched) {
  // Near misses of the old names: another extension, an added suffix, different letter case, a
  // longer name, and a new name that no rename leads to.
  const char* others[] = {"OtherAddon.lua",       "OtherAddon.lua.bak",
                          "TolvaneCoachNext.txt", "TolvaneCoachNext.lua.old",
                          "TolvaneCoachNext.LUA", "TolvaneCoachNextX.lua",
                          "Trailvex_Guild.lua",   "tolvanecoachnext.lua"};
  for (const char* name : others) saved(character / name, name, T);
  // One second older than the files above, so a near miss wrongly taken for TolvaneCoachNext.lua
  // would overwrite it and change the hash.
  saved(character / "Trailvex.lua", "kept", T - 1);
  fs::create_directories(character / "TolvaneCoachMail.lua");  // a folder, not a file
  std::string before = tree_hash(character);
  EXPECT_TRUE(carry().empty());
  EXPECT_EQ(tree_hash(character), before);
}

TEST_F(Carry, AFailedCopyReachesTheCallerAndEarlierCopiesStay) {
  // This rename comes first in the map, so its copy is already in place when the next one fails.
  saved(account / "TolvaneCoachNext.lua", "next", T);
  saved(account / "TolvaneCoachVK.lua", "vk", T);
  fs::create_directories(account / "Trailvex_HordeGuides.lua" / "inside");  // cannot be replaced
  // Set after the inner folder is made, which would move this time. Being older than the source,
  // the target is due for replacement; a newer one would be skipped and nothing would throw.
  set_mtime(account / "Trailvex_HordeGuides.lua", T - 10);
  EXPECT_THROW(carry(), fs::filesystem_error);
  EXPECT_EQ(read_text(account / "Trailvex.lua"), "next");
  EXPECT_TRUE(fs::is_directory(account / "Trailvex_HordeGuides.lua" / "inside"));
  // The failed copy must also take its temporary file away.
  EXPECT_FALSE(fs::exists(account / "Trailvex_HordeGuides.lua.tvx-copy"));
}

}  // namespace
}  // namespace trailvex
