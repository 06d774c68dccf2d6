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
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth.h"
#include "savedvars.h"
#include "service.h"
#include "system.h"

namespace trailvex {

inline constexpr int LOOK_EVERY = 60;
inline constexpr std::size_t BATCH = 2000;
inline constexpr std::size_t FEEDBACK_CAP = 1000;
inline constexpr int VERSION = 1;
inline const std::string ADDON_FILE = "Trailvex.lua";
inline const std::string RECORDS = "TrailvexRecords";
inline const std::string CHARACTER_DB = "TolvaneCoachNextDB";

// The failure of an upload or sharing request; the message is the text for the player.
class UploadError : public std::runtime_error {
 public:
  explicit UploadError(const std::string& message) : std::runtime_error(message) {}
};

// One answer of the companion server: the status and the body as a JSON object (an empty
// object when the body is empty, not JSON or not an object).
struct Answer {
  int status = 0;
  ordered_json body = ordered_json::object();
};

// Makes one request: POST `path` on the companion server with `body`, the token when given,
// and Content-Encoding gzip when `compressed`. Fails with UploadError.
using Send = std::function<Answer(const std::string& path, const std::string& body,
                                  const std::optional<std::string>& token, bool compressed)>;

// Converts a saved-file value to JSON (map keys that are not text as their decimal text).
ordered_json to_json(const savedvars::Value& value);

// Watches a game client's saved files and delivers new rows and feedback items.
//
// Threads: `look` runs on the upload loop only, one look at a time. `tell_on` may run on a
// worker thread beside a look. `state`, `last`, `told_off`/`set_told_off`, `report` and
// `install` may be called from any thread: shared values are replaced whole under a lock.
class Uploader {
 public:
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
  // Tells the server that sharing is on again. Never fails.
  void tell_on();
  bool sharing() const;

  // The state as last published (told_off included).
  std::shared_ptr<const ordered_json> state() const;
  bool told_off() const { return told_off_.load(); }
  void set_told_off(bool value) { told_off_.store(value); }
  // null, or {"at": seconds, "text": ...}.
  ordered_json last() const;
  void report(const std::string& text);

  const fs::path& path() const { return path_; }

  static std::pair<std::vector<fs::path>, std::vector<fs::path>> saved_files(const fs::path& game);
  static std::vector<fs::path> chars_for(const fs::path& account_file,
                                         const std::vector<fs::path>& char_files);

 private:
  struct Feedback;
  Answer _send(const std::string& path, const std::string& body,
               const std::optional<std::string>& token, bool compressed);
  std::optional<std::string> _token();
  std::optional<std::string> _refresh();
  Answer _upload(const ordered_json& payload);
  void _load();
  void _save();
  void _publish();
  ordered_json& _file_state(const fs::path& file);
  void _new_slot(const fs::path& file, ordered_json& st);
  void _save_new_slot(const fs::path& file);
  std::int64_t _handle(const fs::path& account_file, const std::vector<fs::path>& chars,
                       bool running);
  std::vector<Feedback> _gather(const std::vector<fs::path>& chars);
  bool _clear(const fs::path& file, const std::string& bytes, savedvars::Saved& saved,
              std::int64_t upto, const ordered_json& seen, ordered_json& st);
  void _tell_off();

  SharedSettings& settings_;
  Account* account_;
  std::function<bool()> running_;
  fs::path path_;
  Send send_;
  std::function<double()> clock_;

  std::string install_;  // fixed once the state is loaded
  ordered_json state_;   // the look thread's working copy
  // Files (by state key) whose slot was made since the state was last saved: the state is
  // saved before the first request with such a slot, so a crash cannot make it send the same
  // rows again under another one.
  std::set<std::string> unsaved_slots_;
  std::atomic<bool> told_off_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<const ordered_json> published_;
  std::shared_ptr<const ordered_json> last_;
};

}  // namespace trailvex
