// Crash consistency of the uploader's writes: a look runs in a child process that ends (as a
// kill or a power cut would) just before its k-th disk operation, for every k from the first
// to the last, once with the files written but not yet flushed kept and once with them lost.
// Then a fresh uploader looks again, as the next start would, and nothing recorded is lost:
// every row is in the saved file or held by the server, no row or item reached the server
// under two slots, uploads.json and the saved files still parse, and the backups hold the
// version of the saved file that the clear replaced.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "kit/child.h"
#include "kit/companion_server.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "kit/upload_server.h"
#include "install.h"
#include "disk.h"
#include "disk_testing.h"
#include "uploads.h"

namespace trailvex {
namespace {

using testing::UNDER_TSAN;

using savedvars::decode_saved;
using savedvars::read_saved;
using savedvars::Saved;
using savedvars::Value;
using testing::count_disk_ops;
using testing::KILLED;
using testing::read_text;
using testing::run_killed_at;
using testing::write_text;

// Two batches of rows: the state is saved before the first and after each.
constexpr int ROWS = static_cast<int>(uploads::BATCH) + 100;
constexpr int ITEMS = 3;

std::string records_text() {
  std::string s =
      "TrailvexRecords = {\n\t[\"chars\"] = {\n\t\t\"Aerin\", -- [1]\n\t},\n\t[\"rows\"] = {\n";
  for (int id = 1; id <= ROWS; ++id)
    s += "\t\t{\n\t\t\t[\"id\"] = " + std::to_string(id) + ",\n\t\t}, -- [" + std::to_string(id) +
         "]\n";
  return s + "\t},\n}\nTrailvexOptions = { scale = 1.5 } -- kept\n";
}

std::string feedback_text() {
  std::string s = "TolvaneCoachNextDB = { feedback = { epoch = \"e1\", items = {";
  for (int id = 1; id <= ITEMS; ++id) s += " { id = " + std::to_string(id) + " },";
  return s + " } } }\n";
}

// The ids of the rows in a saved file; throws when it does not parse.
std::set<std::int64_t> ids_in(const fs::path& file) {
  Saved saved = read_saved(decode_saved(read_text(file)));
  std::set<std::int64_t> out;
  const Value* rows = saved.values.at(uploads::RECORDS).as_map().find("rows");
  if (rows && rows->is_list())
    for (const Value& row : rows->as_list()) out.insert(row.as_map().find("id")->as_int());
  return out;
}

// One game client with its own fake companion server, data folder and backups label (the
// game folder's name starts it).
struct Client {
  fs::path root, game, file, character, state;
  std::unique_ptr<testing::CompanionServer> server = std::make_unique<testing::CompanionServer>();
  std::unique_ptr<testing::UploadServer> uploads = std::make_unique<testing::UploadServer>(*server);
  std::unique_ptr<SharedSettings> settings;

  // `sent_first`: the rows were sent while the game ran, so the look under test only clears.
  Client(const fs::path& folder, const std::string& name, bool sent_first)
      : root(folder / name), game(root / ("game-" + name)) {
    file = game / "WTF/Account/ACC/SavedVariables" / ADDON_FILE;
    character = game / "WTF/Account/ACC/Realm/Aerin/SavedVariables" / ADDON_FILE;
    state = root / "data" / "uploads.json";
    Settings s;
    s.server = server->url();
    s.path = root / "data" / "companion.json";
    settings = std::make_unique<SharedSettings>(s);
    write_text(file, records_text());
    write_text(character, feedback_text());
    if (sent_first) {
      Uploader up(*settings, nullptr, [] { return true; });
      up.look(game);
    }
  }

  // A look with the game closed, as the app makes it at a start.
  void look() const {
    Uploader up(*settings, nullptr, [] { return false; });
    up.look(game);
  }

  std::string slot_of(const fs::path& path) const {
    auto saved = parse_json(read_text(state));
    return (*saved)["files"][path.string()]["slot"].get<std::string>();
  }

  // The copies of the saved file in the backups folder.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    const std::string label = backup_label(file) + " ";
    std::error_code ec;
    for (fs::directory_iterator it(backups_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.rfind(label, 0) == 0 && name.ends_with(".lua")) out.push_back(read_text(it->path()));
    }
    return out;
  }
};

// Right after the kill: what the app wrote still parses, and no recorded row is gone.
void check_after_kill(const Client& c) {
  std::error_code ec;
  if (fs::exists(c.state, ec)) {
    auto state = parse_json(read_text(c.state));
    ASSERT_TRUE(state && state->is_object()) << "uploads.json does not parse";
  }
  std::set<std::int64_t> in_file;
  ASSERT_NO_THROW(in_file = ids_in(c.file)) << "the saved file does not parse";
  ASSERT_NO_THROW(read_saved(decode_saved(read_text(c.character))));
  std::set<std::int64_t> held;
  for (const auto& [slot, ids] : c.uploads->rows())
    for (const auto& [id, n] : ids) held.insert(id);
  for (std::int64_t id = 1; id <= ROWS; ++id)
    ASSERT_TRUE(in_file.count(id) || held.count(id)) << "row " << id << " lost";
}

// After the next look: everything arrived under one slot and the file was cleared.
void check_after_next_look(const Client& c, const std::string& original) {
  EXPECT_TRUE(ids_in(c.file).empty());
  EXPECT_NE(read_text(c.file).find("TrailvexOptions = { scale = 1.5 } -- kept"), std::string::npos);
  EXPECT_FALSE(fs::exists(c.file.string() + ".tvx-tmp"));
  auto rows = c.uploads->rows();
  const std::string slot = c.slot_of(c.file);
  EXPECT_EQ(static_cast<int>(rows[slot].size()), ROWS);
  for (const auto& [other, ids] : rows)
    if (other != slot) {
      EXPECT_TRUE(ids.empty()) << ids.size() << " rows under a second slot";
    }
  auto feedback = c.uploads->feedback();
  const std::string char_slot = c.slot_of(c.character);
  EXPECT_EQ(static_cast<int>(feedback[char_slot]["e1"].size()), ITEMS);
  for (const auto& [other, epochs] : feedback)
    if (other != char_slot) {
      EXPECT_TRUE(epochs.empty()) << "items under a second slot";
    }
  auto backups = c.backups();
  EXPECT_TRUE(std::find(backups.begin(), backups.end(), original) != backups.end())
      << "no backup holds the replaced version (" << backups.size() << " copies)";
}

struct Path {
  const char* name;
  bool sent_first;
};
void PrintTo(const Path& path, std::ostream* out) { *out << path.name; }

// The power cut is simulated (FaultDisk cuts what was not flushed), so the rounds run on a
// memory file system where there is one: a real flush costs milliseconds, a hundred times a
// round.
std::string scratch_folder() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path().string();
}

class UploadsCrash : public ::testing::TestWithParam<Path> {
 protected:
  testing::EnvOverride tmp_{"TMPDIR", scratch_folder()};
  testing::TempDir dir_;
  testing::EnvOverride home_{"HOME", dir_.path().string()};  // the backups go below it
};

TEST_P(UploadsCrash, KilledAtEveryDiskOperationLosesNothing) {
  // The children are forks of a process whose fake server runs threads, which ThreadSanitizer
  // handles poorly (it ends such a child if it starts a thread); like the soak test, this runs
  // in the plain and ASan builds.
  if (UNDER_TSAN) GTEST_SKIP() << "forks of a threaded process are not run under ThreadSanitizer";
  const Path path = GetParam();
  const std::string original = records_text();
  int ops = 0;
  {
    Client reference(dir_.path(), "count", path.sent_first);
    ops = count_disk_ops([&] { reference.look(); });
  }
  ASSERT_GT(ops, 0);
  std::cout << path.name << ": " << ops << " disk operations\n";
  for (bool lose_unsynced : {false, true}) {
    for (int k = 1; k <= ops + 1; ++k) {
      SCOPED_TRACE("killed before operation " + std::to_string(k) +
                   (lose_unsynced ? ", unsynced writes lost" : ""));
      Client c(dir_.path(), std::to_string(k) + (lose_unsynced ? "-lost" : ""), path.sent_first);
      int status = run_killed_at(k, lose_unsynced, [&] { c.look(); });
      ASSERT_EQ(status, k <= ops ? KILLED : 0);
      check_after_kill(c);
      if (HasFailure()) return;
      c.look();
      check_after_next_look(c, original);
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

// The disk fills up for good at each operation in turn: the look fails or waits, nothing
// recorded is lost, no temporary file stays, and the next look with room again finishes.
TEST_P(UploadsCrash, FullFromEveryDiskOperationLosesNothing) {
  if (UNDER_TSAN) GTEST_SKIP() << "forks of a threaded process are not run under ThreadSanitizer";
  const Path path = GetParam();
  const std::string original = records_text();
  int ops = 0;
  {
    Client reference(dir_.path(), "count", path.sent_first);
    ops = count_disk_ops([&] { reference.look(); });
  }
  ASSERT_GT(ops, 0);
  for (int k = 1; k <= ops; ++k) {
    SCOPED_TRACE("disk full from operation " + std::to_string(k));
    Client c(dir_.path(), "full-" + std::to_string(k), path.sent_first);
    int status = testing::run_full_from(k, [&] { c.look(); });
    ASSERT_TRUE(status == 0 || status == 1) << "status " << status;
    check_after_kill(c);
    for (const std::string& name : testing::tree_list(c.root))
      EXPECT_FALSE(name.ends_with(".tvx-tmp") || name.ends_with(".tmp") ||
                   name.ends_with(".tvx-copy"))
          << name << " left behind";
    if (HasFailure()) return;
    c.look();
    check_after_next_look(c, original);
    if (HasFailure()) return;
  }
}

// A saved file put back from its kept copy, then the look that follows it, killed at every
// disk operation in turn (and again with unsynced writes lost). The copy holds rows 1-20 that
// the server holds; the file it replaces holds rows 21-30 that the server never confirmed.
// After the next start's look every row reached the server under the one slot, none under a
// second; the file is the copy or the file it replaced, whole; and both stay kept.
TEST_F(UploadsCrash, ARestoreAndItsLookKilledAtEveryDiskOperationSendNoRowTwice) {
  if (UNDER_TSAN) GTEST_SKIP() << "forks of a threaded process are not run under ThreadSanitizer";
  auto rows = [](int first, int last) {
    std::string s = "TrailvexRecords = {\n\t[\"rows\"] = {\n";
    for (int id = first; id <= last; ++id)
      s += "\t\t{\n\t\t\t[\"id\"] = " + std::to_string(id) + ",\n\t\t}, -- [" +
           std::to_string(id - first + 1) + "]\n";
    return s + "\t},\n}\nTrailvexOptions = { scale = " + std::to_string(first) + " }\n";
  };
  const std::string kept_text = rows(1, 20), replaced_text = rows(21, 30);
  // Per round: rows 1-20 sent and cleared (their version kept), then 21-30 recorded and their
  // upload failed.
  auto prepare = [&](const std::string& name) {
    auto c = std::make_unique<Client>(dir_.path(), name, false);
    write_text(c->file, kept_text);
    c->look();
    write_text(c->file, replaced_text);
    fs::last_write_time(c->file, fs::last_write_time(c->file) + std::chrono::seconds(2));
    c->uploads->fail_next(testing::UploadServer::Fault::status_500);
    c->look();
    return c;
  };
  auto kept_copy = [&](const Client& c) {
    for (const KeptCopy& copy : kept_copies(c.file))
      if (read_text(copy.path) == kept_text) return copy.path;
    throw std::runtime_error("the first version is not kept");
  };
  auto restore_and_look = [&](const Client& c) {
    Uploader up(*c.settings, nullptr, [] { return false; });
    up.restore(c.game, c.file, kept_copy(c));
    up.look(c.game);
  };
  int ops = 0;
  {
    auto reference = prepare("restore-count");
    ops = count_disk_ops([&] { restore_and_look(*reference); });
  }
  ASSERT_GT(ops, 0);
  std::cout << "restore and look: " << ops << " disk operations\n";
  for (bool lose_unsynced : {false, true}) {
    for (int k = 1; k <= ops + 1; ++k) {
      SCOPED_TRACE("killed before operation " + std::to_string(k) +
                   (lose_unsynced ? ", unsynced writes lost" : ""));
      auto c = prepare("restore-" + std::to_string(k) + (lose_unsynced ? "-lost" : ""));
      ASSERT_EQ(run_killed_at(k, lose_unsynced, [&] { restore_and_look(*c); }),
                k <= ops ? KILLED : 0);
      clear_carry_leftovers(c->game);  // the next start's clean-up
      const std::string now = read_text(c->file);
      // The copy or the file it replaced, whole, or the copy already cleared by the look.
      EXPECT_TRUE(now == kept_text || now == replaced_text ||
                  (ids_in(c->file).empty() && now.find("scale = 1 }") != std::string::npos))
          << now;
      std::set<std::string> kept{now};
      for (const KeptCopy& copy : kept_copies(c->file)) kept.insert(read_text(copy.path));
      EXPECT_TRUE(kept.count(kept_text) && kept.count(replaced_text)) << "a version is lost";
      c->look();
      auto held = c->uploads->rows();
      const std::string slot = c->slot_of(c->file);
      EXPECT_EQ(held[slot].size(), 30u) << "rows the server lacks";
      for (const auto& [other, ids] : held)
        if (other != slot) {
          EXPECT_TRUE(ids.empty()) << ids.size() << " rows under a second slot";
        }
      EXPECT_TRUE(ids_in(c->file).empty()) << "the next look clears what the server holds";
      const std::string options = read_text(c->file);
      EXPECT_TRUE(options.find("scale = 1 }") != std::string::npos ||
                  options.find("scale = 21 }") != std::string::npos)
          << now;
      if (k > ops) {
        EXPECT_NE(options.find("scale = 1 }"), std::string::npos) << "the copy is back";
      }
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Looks, UploadsCrash,
                         ::testing::Values(Path{"upload, state saves and clear", false},
                                           Path{"clear of rows sent earlier", true}),
                         [](const auto& info) {
                           return info.param.sent_first ? std::string("ClearOnly")
                                                        : std::string("UploadAndClear");
                         });

}  // namespace
}  // namespace trailvex
