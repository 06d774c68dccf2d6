// The uploader against a fake companion server on loopback that stores what it receives, with
// a temp game client folder.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kit/companion_server.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "kit/upload_server.h"
#include "disk.h"
#include "disk_testing.h"
#include "log.h"
#include "uploads.h"
#include "release_codec.h"

namespace trailvex {
namespace {

using savedvars::decode_saved;
using savedvars::List;
using savedvars::read_saved;
using savedvars::same;
using savedvars::Saved;
using savedvars::Value;

using testing::DiskOp;
using testing::FaultDisk;
using testing::read_text;
using testing::write_text;

// The saved files here hold another table after the addon's, which every rewrite keeps.
std::string rows_text(int first, int last, const std::string& extra = "") {
  return testing::rows_text(first, last, extra, "Other = { 1, 2 } -- kept\n");
}

// Tests write saved files below a temp game folder, call look() by hand and compare what the file,
// the fake server and the published state then hold. No background thread is started here, so each
// step happens when the test asks for it.
class UploaderTest : public ::testing::Test {
 protected:
  // settings_ is filled from server_ and dir_, and uploads_ attaches to server_, so these members
  // have to be declared in that order.
  UploaderTest() : settings_(make_settings()), uploads_(server_) {}

  Settings make_settings() {
    Settings s;
    s.server = server_.url();
    s.path = dir_ / "data" / "companion.json";
    return s;
  }
  fs::path game() const { return dir_ / "game"; }
  fs::path account_file(const std::string& account = "ACC") const {
    return game() / "WTF" / "Account" / account / "SavedVariables" / ADDON_FILE;
  }
  fs::path char_file(const std::string& character = "Aerin") const {
    return game() / "WTF" / "Account" / "ACC" / "Realm" / character / "SavedVariables" / ADDON_FILE;
  }
  std::unique_ptr<Uploader> make(Account* account = nullptr) {
    // The callback reads running_ on each call, so a test can open or close the game between two
    // looks of the same uploader.
    return std::make_unique<Uploader>(settings_, account, [this] { return running_.load(); });
  }
  // Rows still in the account file.
  std::vector<std::int64_t> ids_in_file() {
    // Parses the whole file, so a clear that left broken text makes this throw instead of giving a
    // short list. It expects the records table and its rows key to be there, even after a clear.
    Saved s = read_saved(decode_saved(read_text(account_file())));
    std::vector<std::int64_t> out;
    const Value* rows = s.values.at(uploads::RECORDS).as_map().find("rows");
    // An emptied table is written as {} and reads back as a map, not a list, so a cleared file
    // gives no ids.
    if (rows->is_list())
      for (const auto& r : rows->as_list()) out.push_back(r.as_map().find("id")->as_int());
    return out;
  }
  // Makes the next write visible as a change even on a coarse clock.
  void touch_later(const fs::path& file) {
    // Adds a second to the time the file has now, so it belongs after a write. Used alone, it
    // makes a file with the same contents count as changed.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
  }

  // First, because the HOME override, the settings path and the game folder are all built from it.
  testing::TempDir dir_;
  testing::EnvOverride home_{"HOME", dir_.path().string()};  // the backups go below it
  testing::CompanionServer server_;
  SharedSettings settings_;
  testing::UploadServer uploads_;
  std::atomic<bool> running_{false};
};

TEST_F(UploaderTest, NoAccountsFolderSendsNothingAndSavesTheState) {
  auto up = make();
  fs::remove(up->path());
  EXPECT_EQ(up->look(game()), 0);
  ASSERT_TRUE(fs::exists(up->path()));
  EXPECT_EQ(up->path(), dir_ / "data" / "uploads.json");
  auto state = parse_json(read_text(up->path()));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["install"], up->install());
  EXPECT_EQ(up->install().size(), 32u);
  EXPECT_EQ((*state)["files"], ordered_json::object());
  EXPECT_EQ((*state)["told_off"], false);
  EXPECT_EQ(uploads_.uploads(), 0);
  EXPECT_FALSE(up->last().has_value());
}

TEST_F(UploaderTest, RowsGoInBatchesAndAreClearedWithTheGameClosed) {
  write_text(account_file(), rows_text(1, 4500));
  auto up = make();
  EXPECT_EQ(up->look(game()), 4500);
  auto payloads = uploads_.payloads();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0]["rows"].size(), 2000u);
  EXPECT_EQ(payloads[1]["rows"].size(), 2000u);
  EXPECT_EQ(payloads[2]["rows"].size(), 500u);
  for (const auto& p : payloads) {
    EXPECT_EQ(p["chars"], ordered_json::array({"Aerin"}));
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "slot", "chars", "rows"}));
    EXPECT_EQ(p["v"], 1);
  }
  EXPECT_EQ(payloads[0]["rows"][0], (ordered_json{{"id", 1}, {"zone", "Elwynn"}}));
  auto req = server_.requests_to("/upload").at(0);
  EXPECT_EQ(req.header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.header("X-TVX-Install"), up->install());
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "TolvaneCoachCompanion");
  EXPECT_FALSE(req.header("Authorization"));

  EXPECT_TRUE(ids_in_file().empty());
  std::string text = read_text(account_file());
  EXPECT_NE(text.find("[\"rows\"] = {\n},"), std::string::npos) << text;
  EXPECT_NE(text.find("Other = { 1, 2 } -- kept"), std::string::npos);
  EXPECT_FALSE(fs::exists(account_file().string() + ".tvx-tmp"));
  EXPECT_EQ(up->last().value().text, "Sent 4500 new rows.");
  auto state = up->state();
  const uploads::FileState* st = state->file(account_file());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->upto, 4500);
  EXPECT_EQ(st->clear, false);
  EXPECT_EQ(st->slot.size(), 16u);

  // Unchanged: not even read again.
  EXPECT_EQ(up->look(game()), 0);
  EXPECT_EQ(uploads_.payloads().size(), 3u);
}

// A player with two game accounts: what one look sent from both is told in one count, and a
// later look tells only its own.
TEST_F(UploaderTest, OneLookOverTwoAccountsTellsEveryRowItSent) {
  write_text(account_file("ACC"), rows_text(1, 3));
  write_text(account_file("ALT"), rows_text(1, 2));
  auto up = make();
  EXPECT_EQ(up->look(game()), 5);
  EXPECT_EQ(uploads_.payloads().size(), 2u);
  EXPECT_EQ(up->last().value().text, "Sent 5 new rows.");
  touch_later(account_file("ALT"));
  write_text(account_file("ALT"), rows_text(3, 3));
  up->look(game());
  EXPECT_EQ(up->last().value().text, "Sent 1 new row.");
}

// The server's count of rows it stored is of the rows it was sent: a larger or a negative
// claim counts as what it can be (all of the batch, or none), and never runs past the count's
// range over many answers.
TEST_F(UploaderTest, TheServersStoredCountIsHeldToTheRowsSent) {
  // Two account files, of three rows and of two: two answers, each with the same claim.
  struct Case {
    ordered_json stored;
    std::int64_t counted;
  } cases[] = {
      {INT64_MAX, 5},
      {-3, 0},
      {2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    write_text(account_file("ACC"), rows_text(1, 3));
    write_text(account_file("ALT"), rows_text(1, 2));
    const fs::path state = dir_ / ("uploads-" + c.stored.dump() + ".json");
    Uploader up(
        settings_, nullptr, [] { return false; }, state,
        [&](const std::string&, const std::string&, const std::optional<std::string>&, bool) {
          return Uploader::Answer{200, {{"upto", 3}, {"stored", c.stored}}};
        });
    EXPECT_EQ(up.look(game()), c.counted);
  }
}

// A running game writes its saved files from memory when it reloads or exits, so rows removed
// under it would come back. The look therefore sends them at once but puts off the removal, and
// the clear flag in the state carries that debt to a later look.
TEST_F(UploaderTest, WhileTheGameRunsRowsStayUntilItCloses) {
  write_text(account_file(), rows_text(1, 3));
  std::string before = read_text(account_file());
  running_ = true;
  auto up = make();
  EXPECT_EQ(up->look(game()), 3);
  EXPECT_EQ(read_text(account_file()), before);
  EXPECT_EQ(up->state()->file(account_file())->clear, true);
  EXPECT_EQ(up->look(game()), 0);  // still running: nothing read
  EXPECT_EQ(read_text(account_file()), before);
  running_ = false;
  // The result counts rows newly taken by the server, not rows removed, so a look that does
  // nothing but the pending clear returns 0.
  EXPECT_EQ(up->look(game()), 0);  // unchanged file, clear pending: cleared now
  EXPECT_TRUE(ids_in_file().empty());
  EXPECT_EQ(uploads_.payloads().size(), 1u);
  EXPECT_EQ(up->state()->file(account_file())->clear, false);
}

TEST_F(UploaderTest, GameStartingBeforeTheRenameLeavesTheFile) {
  write_text(account_file(), rows_text(1, 3));
  std::string before = read_text(account_file());
  int calls = 0;
  // The first call gives 1 > 1, false, so the look starts with the game closed; the second gives 2
  // > 1, true. The clear has to ask again before it replaces the file, or it would write under a
  // game that has just started.
  Uploader up(settings_, nullptr, [&] { return ++calls > 1; });  // closed at the look only
  EXPECT_EQ(up.look(game()), 3);
  EXPECT_EQ(read_text(account_file()), before);
  EXPECT_FALSE(fs::exists(account_file().string() + ".tvx-tmp"));
  // The removal stays owed, so a later look with the game closed can finish it.
  EXPECT_EQ(up.state()->file(account_file())->clear, true);
}

TEST_F(UploaderTest, ShareFalseSendsNothingAndTellsOnce) {
  // The switch is a key of the records table, set from inside the game, and stands apart from the
  // switch in the app's settings.
  write_text(account_file(), rows_text(1, 3, "\t[\"share\"] = false,\n"));
  auto up = make();
  EXPECT_EQ(up->look(game()), 0);
  EXPECT_EQ(uploads_.uploads(), 0);
  EXPECT_EQ(uploads_.sharing(), std::vector<bool>{false});
  // The body is compared as text, so the space after the colon counts.
  EXPECT_EQ(server_.requests_to("/sharing").at(0).body, R"({"on": false})");
  EXPECT_TRUE(up->told_off());
  touch_later(account_file());
  // The new file time makes the look read the file again, with sharing still off. The told_off
  // flag is what keeps a second message from being sent.
  EXPECT_EQ(up->look(game()), 0);
  EXPECT_EQ(uploads_.sharing().size(), 1u);
  EXPECT_EQ(ids_in_file().size(), 3u);
  // On again in the game: sent at the first look that finds the file changed.
  write_text(account_file(), rows_text(1, 3));
  touch_later(account_file());
  EXPECT_EQ(up->look(game()), 3);
  // Finding sharing on again is enough to reset the flag, before tell_on() is called.
  EXPECT_FALSE(up->told_off());
  up->tell_on();
  // One false and one true in total: the look that resumed sending and tell_on() together tell the
  // server once.
  EXPECT_EQ(uploads_.sharing(), (std::vector<bool>{false, true}));
}

TEST_F(UploaderTest, AppSwitchOffSendsNothing) {
  write_text(account_file(), rows_text(1, 3));
  // The app's own switch is set while the file itself still allows sharing, so this is the switch
  // that has to stop the upload.
  settings_.update([](Settings& s) { s.sharing = false; });
  auto up = make();
  EXPECT_FALSE(up->sharing());
  EXPECT_EQ(up->look(game()), 0);
  EXPECT_EQ(uploads_.uploads(), 0);
  EXPECT_EQ(ids_in_file().size(), 3u);
}

TEST_F(UploaderTest, PartialAcknowledgementRemovesOnlyHeldRows) {
  write_text(account_file(), rows_text(1, 10));
  // Ten rows are sent but the server confirms up to 6: rows 1 to 6 leave the file, 7 to 10 stay,
  // and upto becomes 6 so that sending goes on from 7.
  uploads_.cap_upto(6);
  auto up = make();
  up->look(game());
  EXPECT_EQ(ids_in_file(), (std::vector<std::int64_t>{7, 8, 9, 10}));
  EXPECT_EQ(up->state()->file(account_file())->upto, 6);
}

struct AnswerCase {
  const char* name;
  int status;
  const char* body;
  const char* last;  // nullptr: the upload succeeds
};

TEST_F(UploaderTest, AnswersThatHoldNothingRemoveNothing) {
  const AnswerCase cases[] = {
      {"fraction", 200, R"({"upto": 10.5, "stored": 3})", nullptr},
      {"text", 200, R"({"upto": "10", "stored": "3"})", nullptr},
      {"missing", 200, R"({})", nullptr},
      {"not json", 200, "<html>", nullptr},
      {"array", 200, "[1, 2]", nullptr},
      {"negative", 200, R"({"upto": -5})", nullptr},
      {"error 500", 500, R"({"error": " boom "})",
       "Upload failed, will try again: the Trailvex server had a problem."},
      {"error 502 empty", 502, "",
       "Upload failed, will try again: the Trailvex server had a problem."},
      {"401 without token", 401, R"({"error": "token_expired"})",
       "Upload failed, will try again: your sign-in has expired."},
      {"error 413", 413, R"({"error": "too_large"})",
       "Upload failed, will try again: the Trailvex server refused it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_text(account_file(), rows_text(1, 3));
    std::string before = read_text(account_file());
    uploads_.answer_with(c.status, c.body);
    Uploader up(
        settings_, nullptr, [] { return false; }, dir / "uploads.json");
    up.look(game());
    EXPECT_EQ(read_text(account_file()), before);
    EXPECT_EQ(up.state()->file(account_file())->upto, 0);
    if (c.last)
      EXPECT_EQ(up.last().value().text, c.last);
    else
      EXPECT_EQ(up.last().value().text, "Sent 3 new rows.");
  }
}

TEST_F(UploaderTest, AClaimAboveWhatWasSentIsCapped) {
  write_text(account_file(), rows_text(1, 3));
  // The highest id sent is 3, so a claim of 1000000 is cut to 3. Stored as it came, it would make
  // rows 4 and 5 below count as held, and they would be removed without being sent.
  uploads_.answer_with(200, R"({"upto": 1000000, "stored": 3})");
  auto up = make();
  up->look(game());
  EXPECT_EQ(up->state()->file(account_file())->upto, 3);
  // Rows the game records later are still sent, not taken as held.
  uploads_.answer_normally();
  write_text(account_file(), rows_text(4, 5));
  touch_later(account_file());
  EXPECT_EQ(up->look(game()), 2);
  EXPECT_TRUE(ids_in_file().empty());
}

TEST_F(UploaderTest, FailedUploadIsRepeatedAndConfirmedRowsNotResent) {
  write_text(account_file(), rows_text(1, 2500));
  auto up = make();
  // The second batch fails: the first is confirmed, nothing is removed.
  uploads_.fail_next(testing::UploadServer::Fault::none);
  uploads_.fail_next(testing::UploadServer::Fault::status_500);
  EXPECT_EQ(up->look(game()), 2000);
  EXPECT_EQ(up->last().value().text,
            "Upload failed, will try again: the Trailvex server had a problem.");
  EXPECT_EQ(ids_in_file().size(), 2500u);
  EXPECT_EQ(up->look(game()), 500);  // read again though unchanged
  auto payloads = uploads_.payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1]["rows"][0]["id"], 2001);
  EXPECT_TRUE(ids_in_file().empty());
  for (const auto& [slot, ids] : uploads_.rows())
    for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << id;
}

TEST_F(UploaderTest, UnreachableServer) {
  write_text(account_file(), rows_text(1, 3));
  settings_.update([](Settings& s) { s.server = "http://127.0.0.1:1"; });
  auto up = make();
  fs::create_directories(data_dir());  // as after the app's first start: the log goes there
  up->look(game());
  std::string text = up->last().value().text;
  EXPECT_EQ(text.rfind("Upload failed, will try again: could not reach the Trailvex server: ", 0),
            0u)
      << text;
  // The player reads why in their words; the transfer's own words and the address are logged.
  EXPECT_EQ(text,
            "Upload failed, will try again: could not reach the Trailvex server: the server did "
            "not accept the connection.");
  const std::string log = read_text(log_path());
  EXPECT_NE(log.find(" upload: could not reach the Trailvex server"), std::string::npos) << log;
  EXPECT_NE(log.find("http://127.0.0.1:1/upload"), std::string::npos) << log;
  EXPECT_EQ(ids_in_file().size(), 3u);
}

TEST_F(UploaderTest, AddressThatIsNotHttpsSendsNothing) {
  write_text(account_file(), rows_text(1, 3));
  settings_.update([](Settings& s) { s.server = "http://example.com"; });
  auto up = make();
  up->look(game());
  EXPECT_EQ(up->last().value().text,
            "Upload failed, will try again: the Trailvex server must use https.");
  up->tell_on();  // never fails
}

TEST_F(UploaderTest, A401WithATokenRefreshesOnceAndRetries) {
  write_text(account_file(), rows_text(1, 3));
  std::string token = server_.add_token("first-token");
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The token is valid for another 30 days, so its expiry time gives no reason to refresh it
  // early; what sets off the refresh is the 401.
  Account account(server_.url(), std::make_shared<MemoryStore>(ordered_json{
                                     {"token", token},
                                     {"expires_at", static_cast<std::int64_t>(now) + 86400 * 30}}));
  uploads_.fail_next(testing::UploadServer::Fault::expire_token);
  auto up = make(&account);
  EXPECT_EQ(up->look(game()), 3);
  auto reqs = server_.requests_to("/upload");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + token);
  // The second request has to carry the new token, as repeating the old one would meet the same
  // refusal.
  EXPECT_NE(reqs[1].header("Authorization"), "Bearer " + token);
  // The retry sends the same bytes again, so the server sees the same batch and not one built
  // anew.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(server_.requests_to("/auth/refresh").size(), 1u);
}

TEST_F(UploaderTest, RowsWithoutAnIntegerIdAreNeverSentNorRemoved) {
  // Of the five entries just the ids 1 and 4 are whole numbers. These two are sent and removed,
  // while "2", 3.5 and the bare 7 stay, because upto cannot say anything about them.
  write_text(
      account_file(),
      "TrailvexRecords = { rows = { { id = 1 }, { id = \"2\" }, { id = 3.5 }, 7, { id = 4 } } }");
  auto up = make();
  EXPECT_EQ(up->look(game()), 2);
  Saved s = read_saved(read_text(account_file()));
  const List& rows = s.values.at(uploads::RECORDS).as_map().find("rows")->as_list();
  // The rows left behind close up and keep their order: "2" first, then 3.5, then 7.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].as_map().find("id")->as_string(), "2");
  EXPECT_EQ(rows[2].as_int(), 7);
}

TEST_F(UploaderTest, RowsWithAGapAreAMapAndStay) {
  // With keys 1 and 3 and no 2 the table reads as a map, not a list. The look takes no rows from
  // it and leaves the file as it is.
  write_text(account_file(), "TrailvexRecords = { rows = { [1] = { id = 1 }, [3] = { id = 3 } } }");
  std::string before = read_text(account_file());
  auto up = make();
  EXPECT_EQ(up->look(game()), 0);
  EXPECT_EQ(uploads_.uploads(), 0);
  EXPECT_EQ(read_text(account_file()), before);
}

// Puts a CR before each LF, so "a\nb" becomes "a\r\nb". The input has to have plain LF ends, or
// its CRs would be doubled.
std::string with_crlf(const std::string& text) {
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

// The records are written back in the writer's form with LF line ends; the text around them
// keeps its CR LF line ends.
TEST_F(UploaderTest, CrLfFileIsWrittenBackWithLf) {
  std::string text = rows_text(1, 2);
  std::string crlf = with_crlf(text);
  write_text(account_file(), crlf);
  auto up = make();
  up->look(game());
  std::string after = read_text(account_file());
  EXPECT_TRUE(ids_in_file().empty());
  // The tail starts with the line end right after the closing brace of the records, since the
  // rewritten part stops at that brace.
  const std::string tail = with_crlf("\nOther = { 1, 2 } -- kept\n");
  // Has to hold before the substr calls: sizes are unsigned, so a shorter text would make the
  // difference wrap to a huge position.
  ASSERT_GE(after.size(), tail.size());
  EXPECT_EQ(after.substr(after.size() - tail.size()), tail);
  std::string records = after.substr(0, after.size() - tail.size());
  EXPECT_EQ(records.find('\r'), std::string::npos) << records;
}

// A cut name (a UTF-8 sequence broken off) outside the records is written back byte for byte,
// so clearing never changes what the player's other addons saved.
TEST_F(UploaderTest, BytesOutsideTheRecordsAreWrittenBackAsTheyWere) {
  const std::string before_records = "Names = { \"Aer\xc3\", \"\xff\" }\r\n";
  const std::string after_records = "\r\nMore = \"\xe2\x82\" -- cut\r\n";
  std::string records = rows_text(1, 3);
  records = records.substr(0, records.find("\nOther"));  // up to the records' closing brace
  write_text(account_file(), before_records + records + after_records);
  auto up = make();
  EXPECT_EQ(up->look(game()), 3);
  std::string after = read_text(account_file());
  ASSERT_GT(after.size(), before_records.size() + after_records.size());
  EXPECT_EQ(after.substr(0, before_records.size()), before_records);
  EXPECT_EQ(after.substr(after.size() - after_records.size()), after_records);
  EXPECT_NE(after.find("[\"rows\"] = {\n},"), std::string::npos) << after;
  EXPECT_TRUE(ids_in_file().empty());
  EXPECT_EQ(up->last().value().text, "Sent 3 new rows.");
}

// Records holding bytes that are not UTF-8 would be changed for good by a rewrite: the clear
// is not done, the rows stay (what the server holds is not sent again), `last` says why, and
// the next account's file is still handled.
TEST_F(UploaderTest, RecordsWithBytesThatAreNotUtf8AreNotCleared) {
  std::string broken = rows_text(1, 3, "\t[\"note\"] = \"Aer\xc3\",\n");
  write_text(account_file("A"), broken);
  write_text(account_file("B"), rows_text(1, 2));
  auto up = make();
  EXPECT_EQ(up->look(game()), 5);
  EXPECT_EQ(read_text(account_file("A")), broken);
  Saved b = read_saved(read_text(account_file("B")));
  EXPECT_TRUE(same(*b.values.at(uploads::RECORDS).as_map().find("rows"), Value(List{})));
  auto state = up->state();
  ASSERT_TRUE(state->file(account_file("A")) && state->file(account_file("B")));
  EXPECT_EQ(state->file(account_file("A"))->upto, 3);
  EXPECT_EQ(state->file(account_file("A"))->clear, false);
  EXPECT_EQ(state->file(account_file("B"))->upto, 2);

  // Said once: the next look does not read the unchanged file again, nor send anything.
  up->report("Seen.");
  EXPECT_EQ(up->look(game()), 0);
  EXPECT_EQ(up->last().value().text, "Seen.");
  EXPECT_EQ(read_text(account_file("A")), broken);
  EXPECT_EQ(uploads_.payloads().size(), 2u);
}

TEST_F(UploaderTest, RecordsWithBytesThatAreNotUtf8SayWhy) {
  std::string broken = rows_text(1, 2, "\t[\"note\"] = \"\xff\",\n");
  write_text(account_file(), broken);
  auto up = make();
  EXPECT_EQ(up->look(game()), 2);
  EXPECT_EQ(up->last().value().text,
            "Could not clear a saved file: its records hold text that is not valid UTF-8.");
  EXPECT_EQ(read_text(account_file()), broken);
}

TEST_F(UploaderTest, UnreadableSavedFileIsSkippedUntilItChanges) {
  write_text(account_file(), "TrailvexRecords = { 1 + 2 }");
  auto up = make();
  EXPECT_EQ(up->look(game()), 0);
  EXPECT_EQ(
      up->last().value().text,
      "Could not read a saved file: the saved file has text this reader does not understand.");
  write_text(account_file(), rows_text(1, 2));
  touch_later(account_file());
  EXPECT_EQ(up->look(game()), 2);
}

// One look sends at most 1000 feedback items of a character. Of the 2500 here, 1 to 1000 go first
// and upto becomes 1000; once the file changes, the next payload starts at 1001.
TEST_F(UploaderTest, FeedbackIsCappedAndCountsPerEpoch) {
  write_text(account_file(), rows_text(1, 1));
  auto feedback = [](const std::string& epoch, int first, int last) {
    std::string s = "TolvaneCoachNextDB = { feedback = { epoch = \"" + epoch + "\", items = {";
    for (int i = first; i <= last; ++i) s += "{ id = " + std::to_string(i) + ", text = \"ok\" },";
    return s + "} } }\n";
  };
  write_text(char_file(), feedback("e1", 1, 2500));
  // The epoch is a number here, not text, so this character's items are not sent.
  write_text(char_file("Other"),
             "TolvaneCoachNextDB = { feedback = { epoch = 5, items = { { id = 1 } } } }");
  auto up = make();
  up->look(game());
  auto payloads = uploads_.payloads();
  ASSERT_EQ(payloads.size(), 2u);  // rows, then the one character with an epoch as text
  EXPECT_EQ(payloads[1]["feedback"]["epoch"], "e1");
  EXPECT_EQ(payloads[1]["feedback"]["items"].size(), 1000u);
  // A feedback payload carries rows and chars as empty arrays instead of leaving the keys out.
  EXPECT_EQ(payloads[1]["rows"], ordered_json::array());
  EXPECT_EQ(payloads[1]["chars"], ordered_json::array());
  auto state = up->state();
  const uploads::FileState* cs = state->file(char_file());
  ASSERT_TRUE(cs && cs->feedback);
  EXPECT_EQ(cs->feedback->epoch, "e1");
  EXPECT_EQ(cs->feedback->upto, 1000);
  // The rest waits until the file changes.
  up->look(game());
  EXPECT_EQ(uploads_.payloads().size(), 2u);
  touch_later(char_file());
  up->look(game());
  ASSERT_EQ(uploads_.payloads().size(), 3u);
  EXPECT_EQ(uploads_.payloads()[2]["feedback"]["items"][0]["id"], 1001);
  // A new epoch counts from 0 again.
  write_text(char_file(), feedback("e2", 1, 3));
  touch_later(char_file());
  up->look(game());
  ASSERT_EQ(uploads_.payloads().size(), 4u);
  EXPECT_EQ(uploads_.payloads()[3]["feedback"]["items"].size(), 3u);
  ASSERT_TRUE(up->state()->file(char_file())->feedback);
  EXPECT_EQ(up->state()->file(char_file())->feedback->epoch, "e2");
}

// The install id survives if the file is a JSON object and the id is 32 lowercase hex digits, as
// the uppercase case shows. Wrong kinds elsewhere in the file do not cost the id, and the repaired
// file is saved by the constructor.
TEST_F(UploaderTest, StateFileForms) {
  const std::pair<const char*, bool> cases[] = {
      {"not json", false},
      {"[1, 2]", false},
      {R"({"install": "0123456789ABCDEF0123456789ABCDEF"})", false},
      {R"({"install": "0123456789abcdef0123456789abcdef", "files": 5, "told_off": "yes"})", true},
      {R"({"install": "0123456789abcdef0123456789abcdef", "files": {"x": 5}})", true},
  };
  for (const auto& [text, kept] : cases) {
    SCOPED_TRACE(text);
    testing::TempDir dir;
    write_text(dir / "uploads.json", text);
    Uploader up(
        settings_, nullptr, [] { return false; }, dir / "uploads.json");
    // Compares two truth values: the old id has to be there exactly when the case says it is kept.
    EXPECT_EQ(up.install() == "0123456789abcdef0123456789abcdef", kept);
    EXPECT_EQ(up.install().size(), 32u);
    auto saved = parse_json(read_text(dir / "uploads.json"));
    ASSERT_TRUE(saved && saved->is_object());
    EXPECT_TRUE((*saved)["files"].is_object());
    EXPECT_TRUE((*saved)["told_off"].is_boolean());
  }
}

TEST_F(UploaderTest, FileStateOfTheWrongKindsIsMendedWithoutRemovingRows) {
  write_text(account_file(), rows_text(1, 3));
  testing::TempDir dir;
  // The slot is good but the other fields have the wrong kinds. Were the text "99" taken as a
  // number, rows 1 to 3 would count as held and be removed without being sent.
  ordered_json state = {{"install", "0123456789abcdef0123456789abcdef"},
                        {"files",
                         {{account_file().string(),
                           {{"slot", "AAAAAAAAAAAAAAAA"},
                            {"upto", "99"},
                            {"feedback", 3},
                            {"seen", "x"},
                            {"clear", 1}}}}},
                        {"told_off", false}};
  write_text(dir / "uploads.json", state.dump());
  Uploader up(
      settings_, nullptr, [] { return false; }, dir / "uploads.json");
  // All three rows are sent, which shows that upto started from 0.
  EXPECT_EQ(up.look(game()), 3);
  auto published = up.state();
  const uploads::FileState* st = published->file(account_file());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->slot, "AAAAAAAAAAAAAAAA");
  EXPECT_EQ(st->upto, 3);
  EXPECT_FALSE(st->feedback);
  EXPECT_TRUE(ids_in_file().empty());
}

// The state file as this app has always written it: loading and saving it back changes no byte.
const char* const OLD_FORM =
    "{\n"
    " \"install\": \"0123456789abcdef0123456789abcdef\",\n"
    " \"files\": {\n"
    "  \"/g/WTF/Account/ACC/R\\u00e9alm/A\\u00e9rin/SavedVariables/Trailvex.lua\": {\n"
    "   \"slot\": \"b-_9zzzzzzzzzzzz\",\n"
    "   \"upto\": 0,\n"
    "   \"feedback\": {\n"
    "    \"epoch\": \"e\\ud83d\\ude00\",\n"
    "    \"upto\": 1000\n"
    "   },\n"
    "   \"seen\": null,\n"
    "   \"clear\": false\n"
    "  },\n"
    "  \"/g/WTF/Account/ACC/SavedVariables/Trailvex.lua\": {\n"
    "   \"slot\": \"AAAAAAAAAAAAAAAA\",\n"
    "   \"upto\": 9223372036854775807,\n"
    "   \"feedback\": {},\n"
    "   \"seen\": [\n"
    "    1700000000123456789,\n"
    "    123456\n"
    "   ],\n"
    "   \"clear\": true\n"
    "  },\n"
    "  \"/g/WTF/Account/B/SavedVariables/Trailvex.lua\": {\n"
    "   \"slot\": \"CCCCCCCCCCCCCCCC\",\n"
    "   \"upto\": -3,\n"
    "   \"feedback\": {},\n"
    "   \"seen\": [\n"
    "    -5,\n"
    "    0\n"
    "   ],\n"
    "   \"clear\": false\n"
    "  }\n"
    " },\n"
    " \"told_off\": true\n"
    "}";

// The text covers what a rewrite could easily alter: escaped letters and a surrogate pair, the
// largest 64-bit integer, negative numbers, an empty feedback object, a null seen and the
// one-space indent. It is compared after loading, after a look and after a second load.
TEST_F(UploaderTest, AStateFileOfTheOldFormIsSavedBackByteForByte) {
  testing::TempDir dir;
  write_text(dir / "uploads.json", OLD_FORM);
  {
    Uploader up(
        settings_, nullptr, [] { return false; }, dir / "uploads.json");
    EXPECT_EQ(read_text(dir / "uploads.json"), OLD_FORM);
    EXPECT_TRUE(up.told_off());
    // The game folder does not exist, so the look meets none of the listed files; their entries
    // have to stay all the same.
    EXPECT_EQ(up.look(game()), 0);  // no saved files: nothing met, nothing changed
  }
  EXPECT_EQ(read_text(dir / "uploads.json"), OLD_FORM);
  Uploader again(
      settings_, nullptr, [] { return false; }, dir / "uploads.json");
  EXPECT_EQ(read_text(dir / "uploads.json"), OLD_FORM);
}

// Entries of the wrong kinds are mended when the file is loaded, whether or not their saved
// file is met again: nothing the server has not confirmed is taken as held.
TEST_F(UploaderTest, BrokenEntriesAreRepairedWhenTheStateIsLoaded) {
  const std::string slot = "\"slot\": \"AAAAAAAAAAAAAAAA\"";
  // The value each field falls back to. An upto of 0 means nothing is confirmed, so the rows are
  // sent again and not taken as held.
  const std::string mended_rest = "\"upto\": 0, \"feedback\": {}, \"seen\": null, \"clear\": false";
  struct Case {
    const char* name;
    std::string entry;   // as found in the file
    std::string mended;  // as saved back
  };
  // Each bad case breaks one field and leaves out the others, so both the repair and the filling
  // in of missing keys are checked. 18446744073709551615 is above the largest signed 64-bit
  // integer and falls back to 0. Feedback is dropped whole when either its epoch or its upto is
  // bad. The last case is the control: good values pass unchanged.
  const Case cases[] = {
      {"upto as text", "{" + slot + ", \"upto\": \"99\"}", "{" + slot + ", " + mended_rest + "}"},
      {"upto a fraction", "{" + slot + ", \"upto\": 1.5}", "{" + slot + ", " + mended_rest + "}"},
      {"upto above the integers", "{" + slot + ", \"upto\": 18446744073709551615}",
       "{" + slot + ", " + mended_rest + "}"},
      {"feedback not an object", "{" + slot + ", \"feedback\": 3}",
       "{" + slot + ", " + mended_rest + "}"},
      {"feedback without upto", "{" + slot + ", \"feedback\": {\"epoch\": \"e\"}}",
       "{" + slot + ", " + mended_rest + "}"},
      {"feedback epoch not text", "{" + slot + ", \"feedback\": {\"epoch\": 1, \"upto\": 2}}",
       "{" + slot + ", " + mended_rest + "}"},
      {"seen as text", "{" + slot + ", \"seen\": \"x\"}", "{" + slot + ", " + mended_rest + "}"},
      {"seen too short", "{" + slot + ", \"seen\": [1]}", "{" + slot + ", " + mended_rest + "}"},
      {"seen holds text", "{" + slot + ", \"seen\": [1, \"2\"]}",
       "{" + slot + ", " + mended_rest + "}"},
      {"clear not true/false", "{" + slot + ", \"clear\": 1}",
       "{" + slot + ", " + mended_rest + "}"},
      {"good values kept",
       "{" + slot +
           ", \"upto\": 7, \"feedback\": {\"epoch\": \"e\", \"upto\": 4}, \"seen\": [1, 2], "
           "\"clear\": true}",
       "{" + slot +
           ", \"upto\": 7, \"feedback\": {\"epoch\": \"e\", \"upto\": 4}, \"seen\": [1, 2], "
           "\"clear\": true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The text stops just before the value of the entry, so the same start serves for the file as
    // found and for the file expected.
    const std::string head = R"({"install": "0123456789abcdef0123456789abcdef", "files": {"f": )";
    write_text(dir / "uploads.json", head + c.entry + R"(}, "told_off": false})");
    Uploader up(
        settings_, nullptr, [] { return false; }, dir / "uploads.json");
    auto expected = ordered_json::parse(head + c.mended + R"(}, "told_off": false})");
    // Compares the text, not the parsed values, so key order and indent have to match too.
    EXPECT_EQ(read_text(dir / "uploads.json"), json_indented(expected));
  }
}

// Keys this version does not know (written by a later one) are kept, after the known ones.
TEST_F(UploaderTest, KeysOfALaterVersionAreKept) {
  testing::TempDir dir;
  write_text(dir / "uploads.json",
             R"({"later": [1], "install": "0123456789abcdef0123456789abcdef", "files": {"f": )"
             R"({"slot": "AAAAAAAAAAAAAAAA", "note": "x", "upto": 2}}, "told_off": true})");
  Uploader up(
      settings_, nullptr, [] { return false; }, dir / "uploads.json");
  // In the input later stands first and note sits between two known keys. Saved back, the known
  // keys come in their fixed order with the missing ones filled in, and the unknown key follows
  // them at each of the two levels.
  EXPECT_EQ(read_text(dir / "uploads.json"),
            json_indented(ordered_json::parse(
                R"({"install": "0123456789abcdef0123456789abcdef", "files": {"f": )"
                R"({"slot": "AAAAAAAAAAAAAAAA", "upto": 2, "feedback": {}, "seen": null, )"
                R"("clear": false, "note": "x"}}, "told_off": true, "later": [1]})")));
}

// An entry that is not an object or has no good slot starts afresh under a new slot, saved
// before any request can carry it.
TEST_F(UploaderTest, EntriesWithoutAGoodSlotStartAfreshWhenLoaded) {
  // The last slot has the right length of 16, but + and / are outside the accepted letters,
  // digits, - and _.
  const char* entries[] = {
      "5",
      "null",
      R"({"upto": 7, "clear": true})",
      R"({"slot": "short", "upto": 7, "seen": [1, 2], "clear": true})",
      R"({"slot": "AAAAAAAAAAAAAA+/", "upto": 7})",
  };
  for (const char* entry : entries) {
    SCOPED_TRACE(entry);
    testing::TempDir dir;
    write_text(dir / "uploads.json",
               std::string(R"({"install": "0123456789abcdef0123456789abcdef", "files": {"f": )") +
                   entry + "}}");
    Uploader up(
        settings_, nullptr, [] { return false; }, dir / "uploads.json");
    auto saved = parse_json(read_text(dir / "uploads.json"));
    ASSERT_TRUE(saved);
    ordered_json st = (*saved)["files"]["f"];
    ASSERT_TRUE(st.is_object());
    ASSERT_TRUE(st["slot"].is_string());
    const std::string slot = st["slot"];
    EXPECT_EQ(slot.size(), 16u);
    // Finds no position when the slot is made of the accepted characters alone.
    EXPECT_EQ(
        slot.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    // The new slot cannot be known beforehand, so it is checked by form above and taken out before
    // the rest is compared. The old upto of 7 is gone with the old slot: the server holds nothing
    // under the new one.
    st.erase("slot");
    EXPECT_EQ(st,
              ordered_json::parse(R"({"upto": 0, "feedback": {}, "seen": null, "clear": false})"));
  }
}

TEST_F(UploaderTest, SavedFilesAndCharsFor) {
  write_text(account_file("A"), "");
  write_text(account_file("B"), "");
  auto c1 = game() / "WTF/Account/A/R/C1/SavedVariables" / ADDON_FILE;
  auto c2 = game() / "WTF/Account/B/R/C2/SavedVariables" / ADDON_FILE;
  write_text(c1, "");
  write_text(c2, "");
  // A folder whose name starts with a dot is not taken as an account, and another addon's file in
  // a real account, written next, is passed over.
  write_text(game() / "WTF/Account/.hidden/SavedVariables" / ADDON_FILE, "");
  write_text(game() / "WTF/Account/A/SavedVariables/Other.lua", "");
  auto [accounts, chars] = Uploader::saved_files(game());
  // The lists are compared with their order, A before B.
  EXPECT_EQ(accounts, (std::vector<fs::path>{account_file("A"), account_file("B")}));
  EXPECT_EQ(chars, (std::vector<fs::path>{c1, c2}));
  // Picks the character files that lie below the same account folder, so C1 of account A is left
  // out.
  EXPECT_EQ(Uploader::chars_for(account_file("B"), chars), std::vector<fs::path>{c2});
}

TEST_F(UploaderTest, AFailingRenameEndsTheLookAndKeepsTheFile) {
  write_text(account_file(), rows_text(1, 3));
  std::string before = read_text(account_file());
  auto up = make();
  {
    // The fault hits the last step of the clear, when the rows are already confirmed and the new
    // text is ready beside the file.
    FaultDisk failing([&](DiskOp op, int, int, const fs::path& from, const fs::path& to) {
      if (op == DiskOp::rename && to == account_file())
        throw fs::filesystem_error("cannot replace", from,
                                   std::make_error_code(std::errc::io_error));
    });
    DiskOverride use(failing);
    // The disk error leaves look() as an exception, so the caller has to expect one.
    EXPECT_THROW(up->look(game()), fs::filesystem_error);
  }
  EXPECT_EQ(read_text(account_file()), before);
  EXPECT_FALSE(fs::exists(account_file().string() + ".tvx-tmp"));
  // The confirmation outlived the exception: nothing is sent, and the clear alone is done again on
  // the real disk.
  EXPECT_EQ(up->look(game()), 0);  // confirmed rows are not sent again; cleared now
  EXPECT_TRUE(ids_in_file().empty());
}

// The files in the backups folder and their contents.
std::map<std::string, std::string> backups() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The calls that take an error code do not throw, so a backups folder that does not exist yet
  // gives an empty map.
  for (fs::directory_iterator it(backups_dir(), ec), end; !ec && it != end; it.increment(ec))
    out[it->path().filename().string()] = read_text(it->path());
  return out;
}

TEST_F(UploaderTest, TheClearKeepsTheVersionItReplaces) {
  write_text(account_file(), rows_text(1, 3));
  const std::string before = read_text(account_file());
  auto up = make();
  // A copy that cannot be kept: the file is not replaced, the look ends.
  {
    // The old version has to be copied before the new text replaces it. If the copy fails, the
    // clear stops while the saved file is still whole.
    FaultDisk failing = FaultDisk::failing(DiskOp::copy, 1);
    DiskOverride use(failing);
    EXPECT_THROW(up->look(game()), fs::filesystem_error);
  }
  EXPECT_EQ(read_text(account_file()), before);
  EXPECT_FALSE(fs::exists(account_file().string() + ".tvx-tmp"));
  EXPECT_TRUE(backups().empty());

  EXPECT_EQ(up->look(game()), 0);
  EXPECT_TRUE(ids_in_file().empty());
  auto kept = backups();
  ASSERT_EQ(kept.size(), 1u);
  // The name starts with the game folder, the account and the addon file without its ending; what
  // follows is not fixed here.
  EXPECT_EQ(kept.begin()->first.rfind("game ACC Trailvex ", 0), 0u) << kept.begin()->first;
  EXPECT_EQ(kept.begin()->second, before);
}

// The game writes the account file (more rows) between the look's read and the rename: the
// game's text stays whole, and the next look reads it again and sends what it added.
TEST_F(UploaderTest, AGameWriteDuringTheClearIsKept) {
  // The three operations come before the rename, so the clear has to check once more, at the end,
  // that the file is still the one it read.
  struct Case {
    const char* name;
    DiskOp op;  // the game writes just before this operation of the clear
  };
  const Case cases[] = {
      {"before the new text is written", DiskOp::write},
      {"before it is flushed", DiskOp::sync},
      {"while the old version is copied", DiskOp::copy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    write_text(account_file(), rows_text(1, 3));
    // What a game that had loaded rows 1 to 3 would write after recording two more.
    const std::string game_text = rows_text(1, 5);
    Uploader up(
        settings_, nullptr, [] { return false; }, data / "uploads.json");
    const fs::path tmp = account_file().string() + ".tvx-tmp";
    bool wrote = false;
    FaultDisk game_writes([&](DiskOp op, int, int, const fs::path& path, const fs::path&) {
      // Acts once, and just for the saved file or its temporary file, so that writing the state
      // does not set it off. It throws nothing, so the disturbed operation then goes on as usual.
      if (wrote || op != c.op || (path != tmp && path != account_file())) return;
      write_text(account_file(), game_text);
      wrote = true;
    });
    {
      DiskOverride use(game_writes);
      // The rows sent come from the text read before the game wrote, so the count is 3 and not 5.
      EXPECT_EQ(up.look(game()), 3);
    }
    // Without this the case could pass although the chosen operation did not come up.
    ASSERT_TRUE(wrote);
    EXPECT_EQ(read_text(account_file()), game_text);
    EXPECT_FALSE(fs::exists(tmp));
    // Read again at the next look: the two new rows go, then all five are removed.
    EXPECT_EQ(up.look(game()), 2);
    EXPECT_TRUE(ids_in_file().empty());
    // The fake server keeps the rows of the earlier cases too, so the count is taken for this
    // case's slot.
    std::string slot = up.state()->file(account_file())->slot;
    auto held = uploads_.rows()[slot];
    EXPECT_EQ(held.size(), 5u);
    for (const auto& [id, n] : held) EXPECT_EQ(n, 1) << id;
  }
}

// The look keeps the values it read, not the bytes; the clear reads the bytes again. A game
// write the file's size and time do not show (same length, a clock that did not move) must
// not be undone by a rewrite from what the look read.
TEST_F(UploaderTest, AGameWriteTheFileTimeDoesNotShowIsKept) {
  write_text(account_file(), rows_text(1, 3));
  std::string game_text = rows_text(1, 3);
  const std::size_t last_zone = game_text.rfind("Elwynn");
  game_text.replace(last_zone, 6, "Duskwd");  // same length: row 3 changed by the game
  uploads_.cap_upto(2);
  testing::TempDir data;
  Uploader up(
      settings_, nullptr, [] { return false; }, data / "uploads.json");
  bool wrote = false;
  FaultDisk game_writes([&](DiskOp op, int, int, const fs::path& path, const fs::path&) {
    // While the upload's answer is recorded, before the clear.
    if (wrote || op != DiskOp::write || path.parent_path() != data.path()) return;
    const auto time = fs::last_write_time(account_file());
    write_text(account_file(), game_text);
    fs::last_write_time(account_file(), time);
    wrote = true;
  });
  {
    DiskOverride use(game_writes);
    EXPECT_EQ(up.look(game()), 3);
  }
  ASSERT_TRUE(wrote);
  EXPECT_EQ(read_text(account_file()), game_text);
  EXPECT_FALSE(fs::exists(account_file().string() + ".tvx-tmp"));
  // The next look reads what the game wrote and removes the held rows only.
  up.look(game());
  EXPECT_EQ(ids_in_file(), (std::vector<std::int64_t>{3}));
  EXPECT_NE(read_text(account_file()).find("Duskwd"), std::string::npos);
}

// The app ends (a crash, a kill) after the server acknowledged two batches of a new file:
// the next start goes on under the same slot from where the server is.
TEST_F(UploaderTest, ACrashDuringAFirstUploadDoesNotSendTheRowsAgain) {
  write_text(account_file(), rows_text(1, 4500));
  struct Sent {
    std::string slot;
    std::vector<std::int64_t> ids;
  };
  std::vector<Sent> sent;
  // Makes a server that fails at request number crash_at. The number is the requests stored so far
  // plus one, so server(3) answers two and throws at the third, while server(0) does not throw, as
  // numbers start at 1.
  auto server = [&](int crash_at) -> Uploader::Send {
    // crash_at is copied because the parameter is gone once the outer function returns; sent is
    // taken by reference so that both uploaders add to one list.
    return [&, crash_at](const std::string&, const std::string& body,
                         const std::optional<std::string>&, bool) {
      if (static_cast<int>(sent.size()) + 1 == crash_at) throw std::runtime_error("killed");
      auto payload = ordered_json::parse(gunzip(body));
      Sent s{payload["slot"], {}};
      for (const auto& row : payload["rows"]) s.ids.push_back(row["id"]);
      sent.push_back(s);
      std::int64_t upto = 0;
      // The answer is the highest id over all requests of the slot, so a resumed upload is told
      // about the rows from before the crash as well.
      for (const Sent& each : sent)
        if (each.slot == s.slot)
          for (auto id : each.ids) upto = std::max(upto, id);
      return Uploader::Answer{200, {{"upto", upto}, {"stored", s.ids.size()}}};
    };
  };
  const fs::path state = dir_ / "data" / "uploads.json";
  {
    Uploader up(
        settings_, nullptr, [] { return false; }, state, server(3));
    // The exception stands for the end of the app: look() does not finish, so what the next start
    // knows must have been saved along the way.
    EXPECT_THROW(up.look(game()), std::runtime_error);
  }
  ASSERT_EQ(sent.size(), 2u);
  Uploader again(
      settings_, nullptr, [] { return false; }, state, server(0));
  EXPECT_EQ(again.look(game()), 500);
  ASSERT_EQ(sent.size(), 3u);
  // The same slot shows that it was on disk before the crash. Under a new one, all 4500 rows would
  // be sent again.
  EXPECT_EQ(sent[2].slot, sent[0].slot);
  EXPECT_EQ(sent[2].ids.front(), 4001);
  EXPECT_EQ(sent[2].ids.size(), 500u);
  EXPECT_TRUE(ids_in_file().empty());
}

// The game writes lists with holes (`nil, -- [2]`), which the writer cannot give back: the
// rows of that file stay (and are not sent again), the other files go on, the state is saved.
TEST_F(UploaderTest, ARecordsTableTheWriterCannotWriteDoesNotBlockUploads) {
  const std::string holes =
      "TrailvexRecords = {\n\t[\"chars\"] = {\n\t\t\"Aerin\", -- [1]\n\t\tnil, -- [2]\n"
      "\t\t\"Brom\", -- [3]\n\t},\n\t[\"rows\"] = {\n\t\t{\n\t\t\t[\"id\"] = 1,\n\t\t}, -- [1]\n"
      "\t\t{\n\t\t\t[\"id\"] = 2,\n\t\t}, -- [2]\n\t},\n}\n";
  write_text(account_file("A"), holes);
  write_text(account_file("B"), rows_text(1, 3));
  auto up = make();
  EXPECT_EQ(up->look(game()), 5);
  EXPECT_EQ(read_text(account_file("A")), holes);
  EXPECT_EQ(uploads_.payloads().at(0)["chars"], ordered_json::parse(R"(["Aerin", null, "Brom"])"));
  Saved b = read_saved(read_text(account_file("B")));
  EXPECT_TRUE(b.values.at(uploads::RECORDS).as_map().find("rows")->is_map());  // written as {}
  auto saved = parse_json(read_text(up->path()));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["files"][account_file("A").string()]["upto"], 2);
  EXPECT_EQ((*saved)["files"][account_file("A").string()]["clear"], false);

  // The game writes the file again: read, nothing sent again, and `last` says why.
  touch_later(account_file("A"));
  Uploader restarted(settings_, nullptr, [] { return false; });
  EXPECT_EQ(restarted.look(game()), 0);
  EXPECT_EQ(uploads_.payloads().size(), 2u);
  EXPECT_EQ(restarted.last().value().text,
            "Could not remove sent rows from a saved file: cannot write nil.");
  EXPECT_EQ(read_text(account_file("A")), holes);
  // Said once: an unchanged file is not tried again.
  restarted.report("Marker.");
  EXPECT_EQ(restarted.look(game()), 0);
  EXPECT_EQ(restarted.last().value().text, "Marker.");
}

// Row ids that start again below `upto` (the player deleted the saved file, or the addon reset
// its counter) are a new numbering: a new slot, and all of its rows are sent before any is
// removed.
TEST_F(UploaderTest, RowNumbersThatStartAgainGoUnderANewSlot) {
  auto slot = [&](Uploader& up) { return up.state()->file(account_file())->slot; };
  write_text(account_file(), rows_text(1, 5));
  auto up = make();
  EXPECT_EQ(up->look(game()), 5);
  const std::string first = slot(*up);
  // No rows at all, then rows above `upto`: the same numbering.
  write_text(account_file(), "TrailvexRecords = { rows = {} }\n");
  touch_later(account_file());
  EXPECT_EQ(up->look(game()), 0);
  EXPECT_EQ(slot(*up), first);
  // upto is 5, so ids 6 and 7 continue the old numbering under the same slot.
  write_text(account_file(), rows_text(6, 7));
  touch_later(account_file());
  EXPECT_EQ(up->look(game()), 2);
  EXPECT_EQ(slot(*up), first);
  EXPECT_TRUE(ids_in_file().empty());
  // Counting from 1 again.
  write_text(account_file(), rows_text(1, 3));
  touch_later(account_file());
  EXPECT_EQ(up->look(game()), 3);
  const std::string second = slot(*up);
  EXPECT_NE(second, first);
  EXPECT_TRUE(ids_in_file().empty());
  auto held = uploads_.rows();
  // Five rows from the first file and two from its continuation, all under the first slot.
  EXPECT_EQ(held[first].size(), 7u);
  EXPECT_EQ(held[second], (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(up->state()->file(account_file())->upto, 3);
  // The new slot was on disk before its first request.
  auto saved = parse_json(read_text(up->path()));
  EXPECT_EQ((*saved)["files"][account_file().string()]["slot"], second);
}

TEST(UploadsPayload, GzipIsReadable) {
  // Ten thousand equal bytes shrink to a tiny part of their size, so the limit of 200 below shows
  // that the data was really compressed.
  std::string data(10000, 'x');
  std::string z = gzip(data);
  EXPECT_LT(z.size(), 200u);
  // The first byte of the gzip format.
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);
  EXPECT_EQ(gunzip(z), data);
  Value v = read_saved("X = { [1.5] = true, [true] = \"\xc3\xa9\", k = { 1, 2 } }").values.at("X");
  EXPECT_EQ(json_compact(to_json(v)), R"({"1.5":true,"true":"\u00e9","k":[1,2]})");
}

}  // namespace
}  // namespace trailvex
