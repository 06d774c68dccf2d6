// Reliability of the uploader with real parts: a soak against a fake companion server that
// fails at random while a simulated game starts, records, reloads and stops; and SIGKILL of a
// child in the middle of clearing a saved file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "kit/child.h"
#include "kit/companion_server.h"
#include "kit/temp_dir.h"
#include "kit/upload_server.h"
#include "uploads.h"

namespace trailvex {
namespace {

using savedvars::decode_saved;
using savedvars::List;
using savedvars::read_saved;
using savedvars::Saved;
using savedvars::Value;

// Under ThreadSanitizer everything runs many times slower and a forked child of a threaded
// process crawls: the soak rounds would end before the random failures, refreshes and kills
// they rely on had come up. These tests run in the plain and ASan builds.
using testing::UNDER_TSAN;

using testing::read_text;
using testing::write_text;

std::string records_text(const std::vector<std::int64_t>& ids) {
  std::string s =
      "TrailvexRecords = {\n\t[\"chars\"] = {\n\t\t\"Aerin\", -- [1]\n\t},\n\t[\"rows\"] = {\n";
  for (std::size_t i = 0; i < ids.size(); ++i)
    s += "\t\t{\n\t\t\t[\"id\"] = " + std::to_string(ids[i]) + ",\n\t\t\t[\"note\"] = \"row \\\"" +
         std::to_string(ids[i]) + "\\\"\",\n\t\t}, -- [" + std::to_string(i + 1) + "]\n";
  return s + "\t},\n}\nTrailvexOptions = { scale = 1.5 } -- kept\n";
}

std::string feedback_text(std::int64_t upto) {
  std::string s =
      "TolvaneCoachNextDB = {\n\t[\"feedback\"] = {\n\t\t[\"epoch\"] = \"e1\",\n\t\t[\"items\"] = "
      "{\n";
  for (std::int64_t i = 1; i <= upto; ++i) s += "\t\t\t{ [\"id\"] = " + std::to_string(i) + " },\n";
  return s + "\t\t},\n\t},\n}\n";
}

std::vector<std::int64_t> ids_in(const fs::path& file) {
  Saved s = read_saved(decode_saved(read_text(file)));  // throws when the file does not parse
  std::vector<std::int64_t> out;
  const Value* rows = s.values.at(uploads::RECORDS).as_map().find("rows");
  if (rows && rows->is_list())
    for (const auto& r : rows->as_list()) out.push_back(r.as_map().find("id")->as_int());
  return out;
}

// Each write gets a later modification time, as the game's writes minutes apart would.
void write_game_file(const fs::path& file, const std::string& text) {
  static auto stamp = fs::file_time_type::clock::now();
  write_text(file, text);
  stamp += std::chrono::seconds(1);
  fs::last_write_time(file, stamp);
}

TEST(UploadsSoak, EveryRowArrivesOnceAndNothingIsRemovedBeforeItIsHeld) {
  if (UNDER_TSAN) GTEST_SKIP() << "too slow under ThreadSanitizer to reach its random cases";
  testing::TempDir dir;
  testing::EnvOverride home("HOME", dir.path().string());  // the backups go below it
  testing::CompanionServer server;
  testing::UploadServer uploads(server);
  Settings settings;
  settings.server = server.url();
  settings.path = dir / "data" / "companion.json";
  SharedSettings shared(settings);
  std::string token = server.add_token("soak-token");
  Account account(server.url(),
                  std::make_shared<MemoryStore>(ordered_json{
                      {"token", token},
                      {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                             .count() +
                                         30 * 86400}}));
  std::atomic<bool> running{false};
  Uploader up(shared, &account, [&] { return running.load(); });

  const fs::path game = dir / "game";
  const std::vector<std::string> accounts = {"ONE", "TWO"};
  auto account_file = [&](const std::string& a) {
    return game / "WTF/Account" / a / "SavedVariables" / ADDON_FILE;
  };
  auto char_file = [&](const std::string& a) {
    return game / "WTF/Account" / a / "Realm/Hero/SavedVariables" / ADDON_FILE;
  };
  std::map<std::string, std::vector<std::int64_t>> memory;  // what the running game holds
  std::map<std::string, std::set<std::int64_t>> written;    // ids ever written to the file
  std::map<std::string, std::int64_t> items;                // feedback items recorded
  std::int64_t next_id = 1;
  for (const auto& a : accounts) {
    write_game_file(account_file(a), records_text({}));
    write_game_file(char_file(a), feedback_text(0));
  }

  std::mt19937 rng(424242);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto game_writes = [&](const std::string& a) {
    write_game_file(account_file(a), records_text(memory[a]));
    written[a].insert(memory[a].begin(), memory[a].end());
    write_game_file(char_file(a), feedback_text(items[a]));
  };
  auto record = [&](const std::string& a) {
    int n = std::uniform_int_distribution<int>(0, 2500)(rng);
    for (int i = 0; i < n; ++i) memory[a].push_back(next_id++);
    items[a] += std::uniform_int_distribution<int>(0, 30)(rng);
  };
  uploads.fail_randomly(0.3, 99);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  int looks = 0;
  while (std::chrono::steady_clock::now() < until && looks < 150) {
    for (const auto& a : accounts) {
      if (running) {
        record(a);
        if (chance(0.3)) game_writes(a);  // /reload or logout
      } else if (chance(0.3)) {
        // A short session between looks: the game loads the file, records, and exits.
        memory[a] = ids_in(account_file(a));
        record(a);
        game_writes(a);
      }
    }
    if (chance(0.25)) {
      if (running) {
        for (const auto& a : accounts) game_writes(a);  // exit writes what it holds
        running = false;
      } else {
        for (const auto& a : accounts) memory[a] = ids_in(account_file(a));
        running = true;
      }
    }
    up.look(game);
    ++looks;
    // Nothing written to a file ever left it unless the server holds it under its slot.
    auto held = uploads.rows();
    for (const auto& a : accounts) {
      auto in_file = ids_in(account_file(a));
      std::set<std::int64_t> present(in_file.begin(), in_file.end());
      std::string slot = up.state()->file(account_file(a))->slot;
      for (std::int64_t id : written[a])
        ASSERT_TRUE(present.count(id) || held[slot].count(id)) << "row " << id << " lost";
    }
  }
  // The game closes for good; the server stops failing; the last looks catch up.
  if (running) {
    for (const auto& a : accounts) game_writes(a);
    running = false;
  }
  uploads.fail_randomly(0, 1);
  for (int i = 0; i < 3; ++i) up.look(game);

  auto held = uploads.rows();
  auto feedback = uploads.feedback();
  for (const auto& a : accounts) {
    std::string slot = up.state()->file(account_file(a))->slot;
    for (std::int64_t id : written[a]) EXPECT_EQ(held[slot][id], 1) << "row " << id;
    EXPECT_EQ(held[slot].size(), written[a].size());
    EXPECT_TRUE(ids_in(account_file(a)).empty());
    std::string char_slot = up.state()->file(char_file(a))->slot;
    auto& got = feedback[char_slot]["e1"];
    EXPECT_EQ(static_cast<std::int64_t>(got.size()), items[a]);
    for (const auto& [id, n] : got) EXPECT_EQ(n, 1) << "item " << id;
    EXPECT_NE(read_text(account_file(a)).find("TrailvexOptions = { scale = 1.5 } -- kept"),
              std::string::npos);
  }
  EXPECT_GT(server.requests_to("/auth/refresh").size(), 0u);
  EXPECT_GT(looks, 10);
}

// A child clears a large saved file while the parent kills it at a random moment. The file is
// always the old text or the new text, never partial or empty.
TEST(UploadsSoak, KilledWhileClearingLeavesOldOrNewText) {
  if (UNDER_TSAN) GTEST_SKIP() << "too slow under ThreadSanitizer to reach its random cases";
  testing::TempDir dir;
  testing::EnvOverride home("HOME", dir.path().string());  // the backups go below it
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 10000; ++i) ids.push_back(i);
  const std::string old_text = records_text(ids);
  // The text a finished clearing gives, made once in this process.
  std::string new_text;
  const auto started = std::chrono::steady_clock::now();
  {
    const fs::path file = dir / "ref/WTF/Account/A/SavedVariables" / ADDON_FILE;
    write_text(file, old_text);
    Settings s;
    s.path = dir / "ref" / "companion.json";
    SharedSettings shared(s);
    Uploader::Send ack = [](const std::string&, const std::string&,
                            const std::optional<std::string>&, bool) {
      return Uploader::Answer{200, {{"upto", 10000}, {"stored", 2000}}};
    };
    Uploader up(
        shared, nullptr, [] { return false; }, std::nullopt, ack);
    up.look(dir / "ref");
    new_text = read_text(file);
    ASSERT_NE(new_text, old_text);
  }
  // Kills land anywhere from the child's start to a while after one clearing's time here.
  const auto one = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
  const int span = static_cast<int>(std::min<std::int64_t>(one * 2 + 20000, 3000000));

  std::mt19937 rng(1215);
  int saw_old = 0, saw_new = 0;
  for (int round = 0; round < 30; ++round) {
    const fs::path root = dir / ("g" + std::to_string(round));
    const fs::path file = root / "WTF/Account/A/SavedVariables" / ADDON_FILE;
    write_text(file, old_text);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Settings s;
      s.path = root / "companion.json";
      SharedSettings shared(s);
      Uploader::Send ack = [](const std::string&, const std::string&,
                              const std::optional<std::string>&, bool) {
        return Uploader::Answer{200, {{"upto", 10000}, {"stored", 2000}}};
      };
      Uploader up(
          shared, nullptr, [] { return false; }, std::nullopt, ack);
      up.look(root);
      _exit(0);
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, span)(rng)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::string now = read_text(file);
    ASSERT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size();
    (now == old_text ? saw_old : saw_new)++;
  }
  // Both outcomes came up, so the kills did land on both sides of the swap.
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
}

}  // namespace
}  // namespace trailvex
