// Game data uploads: the uploader, which reads the game's saved files with the savedvars unit.
// The Uploader says per member which thread may call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth.h"
#include "savedvars.h"
#include "settings.h"
#include "system.h"
#include "disk.h"
#include "system_json.h"

namespace trailvex {

inline constexpr int LOOK_EVERY = 60;
inline constexpr std::size_t FEEDBACK_CAP = 1000;
inline const std::string ADDON_FILE = "Trailvex.lua";
namespace uploads {
inline constexpr std::size_t BATCH = 2000;             // rows a payload holds at most
inline constexpr int VERSION = 1;                      // the payload's "v"
inline const std::string RECORDS = "TrailvexRecords";  // the saved table of recorded rows
}  // namespace uploads
inline const std::string CHARACTER_DB = "TolvaneCoachNextDB";

// Converts a saved-file value to JSON (map keys that are not text as their decimal text).
ordered_json to_json(const savedvars::Value& value);

namespace uploads {

// A saved file as it was when last handled: modification time in nanoseconds, size in bytes.
struct Seen {
  std::int64_t time = 0;
  std::int64_t size = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// How far the server holds a character file's feedback items of one epoch.
struct FeedbackMark {
  std::string epoch;
  std::int64_t upto = 0;
};

// What the uploader keeps about one saved file. Every value is of its right kind: the state file's
// entries are mended when it is loaded.
struct FileState {
  std::string slot;                      // the file's id towards the server
  std::int64_t upto = 0;                 // account files: the highest row id the server holds
  std::optional<FeedbackMark> feedback;  // character files: none until the server held some
  std::optional<Seen> seen;              // none before the file was handled, and for a missing file
  bool clear = false;                    // held rows wait to be removed once the game is closed
  // The file was put back from a kept copy: its rows at or below `upto` are the server's
  // (they are not a new numbering), until no such row is left in it.
  bool restored = false;
  // Kept copies of the versions a restore replaced: their rows (or feedback items) the server
  // does not hold yet, and the file does not hold, are sent with the file's at the next look.
  std::vector<std::string> pending;
  // False while the slot was made since the state was last saved; never stored.
  bool slot_saved = true;
  // Keys this version does not know, kept in their order after the known ones.
  ordered_json other = ordered_json::object();

  // The feedback items the server holds of `epoch`: none for another epoch.
  std::int64_t held_feedback(const std::string& epoch) const {
    return feedback && feedback->epoch == epoch ? feedback->upto : 0;
  }
};

// The uploader's state, as stored in uploads.json.
struct State {
  std::string install;  // 32 lower-case hexadecimal digits
  bool told_off = false;
  // Keyed by the saved file's path as text. Entries are never removed; they are saved in the order
  // they were first met (`rank`). Map nodes never move, so a reference to an entry stays good while
  // others are added.
  struct Entry {
    std::size_t rank = 0;
    FileState file;
  };
  std::map<std::string, Entry> files;
  // Top-level keys this version does not know, kept in their order after the known ones.
  ordered_json other = ordered_json::object();

  // The entry of `path`, or null when the file was never met.
  const FileState* file(const fs::path& path) const;
  // The entry of `path`, made with a new slot the first time the file is met.
  FileState& file_for(const fs::path& path);

  // Builds the state from the file's JSON (anything that is not an object counts as an empty one)
  // and mends what is of the wrong kind: a bad install id gets a new one, an entry without a good
  // slot starts afresh under a new slot, a bad `upto` or feedback mark counts as nothing confirmed,
  // a bad `seen` as never seen, a bad `clear` as no clear pending.
  static State from_json(const ordered_json& json);
  // The file's JSON: the known keys in their order, then the ones this version does not know.
  ordered_json to_json() const;
};

// The uploader's last notice: when it was made (whole seconds since the epoch, by the
// uploader's clock) and its sentence.
struct Last {
  std::int64_t at = 0;
  std::string text;
};

// A saved file of a client that has kept copies, as the page lists it.
struct SavedBackups {
  fs::path file;
  // The player's name for it: "Account settings" for the account's file, "{character} –
  // {realm}" for a character's; the account's folder in parentheses when the client has
  // more than one, and the file's name when it is not the addon's own.
  std::string name;
  std::vector<KeptCopy> copies;  // newest first
};
// The saved files of `game` (account and character SavedVariables, `*.lua`) that have kept
// copies, account files first. Reads only.
std::vector<SavedBackups> saved_backups(const fs::path& game,
                                        std::optional<fs::path> folder = std::nullopt);

}  // namespace uploads

// Watches a game client's saved files and delivers new rows and feedback items.
//
// Threads: `look` runs on the upload loop only, one look at a time. `tell_on` may run on a
// worker thread beside a look. `state`, `last`, `told_off`/`set_told_off`, `report` and
// `install` may be called from any thread: shared values are replaced whole under a lock.
class Uploader {
 public:
  // One answer of the companion server: the status and the body as a JSON object (an empty
  // object when the body is empty, not JSON or not an object).
  struct Answer {
    int status = 0;
    ordered_json body = ordered_json::object();
  };

  // Makes one request: POST `path` on the companion server with `body`, the token when given,
  // and Content-Encoding gzip when `compressed`. Fails with Error: the transport's kind when the
  // server is out of reach, server_error or upload_refused for an answer that is not a success.
  using Send = std::function<Answer(const std::string& path, const std::string& body,
                                    const std::optional<std::string>& token, bool compressed)>;

  // `settings` and `account` (may be null) must outlive the uploader. A state file that
  // cannot be saved here is saved at the end of the next look.
  Uploader(SharedSettings& settings, Account* account = nullptr,
           std::function<bool()> running = nullptr, std::optional<fs::path> path = std::nullopt,
           Send send = nullptr, std::function<double()> clock = nullptr);

  const std::string& install() const { return install_; }
  // One look at the saved files of the game client folder `game`; how many rows the server
  // stored. Failures of its own requests go to `last`; other failures reach the caller. The
  // state is saved before the first request under a slot it has not saved yet, after each
  // acknowledged upload, and at the end.
  std::int64_t look(const fs::path& game);
  // Tells the server that sharing is on again. A failure to reach it or a refusal is logged,
  // not thrown; only a fault of the app's own is (a worker's top logs it).
  void tell_on();
  bool sharing() const;

  // The state as last published (told_off included).
  std::shared_ptr<const uploads::State> state() const;
  bool told_off() const { return told_off_.load(); }
  void set_told_off(bool value) { told_off_.store(value); }
  // Nothing before the first notice.
  std::optional<uploads::Last> last() const;
  // Makes `text` the last notice, as a sentence of its own (capital, full stop).
  void report(const std::string& text);

  const fs::path& path() const { return path_; }

  // Puts the kept copy `copy` of the saved file `file` (of the client `game`) back, while
  // the game is closed, under the client's lock: the bytes of the copy are written whole
  // beside the file and made durable, the current file is kept as one more copy (keep_backup,
  // sparing `copy`), the upload state learns of the restore (saved), and one rename puts the
  // copy in place. Error kind busy when the game runs or another copy of the app holds the
  // client; an Error when `file` is not one of `game`'s; other Errors and filesystem errors
  // reach the caller with the file unchanged.
  // Upload loop only (between looks).
  void restore(const fs::path& game, const fs::path& file, const fs::path& copy);

  static std::pair<std::vector<fs::path>, std::vector<fs::path>> saved_files(const fs::path& game);
  static std::vector<fs::path> chars_for(const fs::path& account_file,
                                         const std::vector<fs::path>& char_files);

 private:
  struct Feedback;
  struct Handling;
  Answer _send(const std::string& path, const std::string& body,
               const std::optional<std::string>& token, bool compressed);
  std::optional<std::string> _token();
  std::optional<std::string> _refresh();
  Answer _upload(const ordered_json& payload);
  void _load();
  void _save();
  void _publish();
  uploads::FileState& _file_state(const fs::path& file);
  void _save_new_slot(const uploads::FileState& st);
  std::int64_t _handle(const fs::path& account_file, const std::vector<fs::path>& chars,
                       bool running);
  bool _changed(const Handling& h);
  bool _read(Handling& h);
  bool _sharing_on(const Handling& h);
  void _stand_down(Handling& h);
  void _pick_rows(Handling& h);
  void _send_rows(Handling& h);
  void _send_feedback(const std::vector<fs::path>& chars);
  std::vector<Feedback> _gather(const std::vector<fs::path>& chars);
  void _add_pending(Handling& h);
  void _clear_held(Handling& h, bool running);
  // Clearing the rows the server holds, in its three steps: the records without them (nothing
  // when they cannot be rewritten), the check that the new text reads back the same, and the
  // file replaced with it. Each says false (or nothing) when the rows stay for a later look.
  bool _clear(Handling& h);
  std::optional<std::string> _drop_sent(Handling& h);
  bool _reads_back(Handling& h, const std::string& next);
  bool _replace(Handling& h, const std::string& next);
  void _tell_off();

  SharedSettings& settings_;
  Account* account_;
  std::function<bool()> running_;
  fs::path path_;
  Send send_;
  std::function<double()> clock_;

  std::string install_;   // fixed once the state is loaded
  uploads::State state_;  // the look thread's working copy
  // Rows sent in the look under way, from every account file: what its notice counts.
  std::size_t sent_in_look_ = 0;
  std::atomic<bool> told_off_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<const uploads::State> published_;
  std::optional<uploads::Last> last_;
};

}  // namespace trailvex
