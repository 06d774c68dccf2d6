// Game data uploads: the saved-variables reader and writer, and the uploader.
//
// The reader and writer (uploads_lua.cpp) are pure functions of their input and may be used
// from any thread. The Uploader (uploads.cpp) says per member which thread may call it.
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
#include <variant>
#include <vector>

#include "auth.h"
#include "service.h"
#include "system.h"

namespace trailvex {

// ======================= Saved-variables reader and writer =======================

// A failure of invalid saved-file data (or of a value the writer cannot give back). The
// message says what was wrong and where (a character offset counted from 0).
class LuaError : public std::runtime_error {
 public:
  explicit LuaError(const std::string& message) : std::runtime_error(message) {}
};

struct Value;
using List = std::vector<Value>;
using Entry = std::pair<Value, Value>;

// An insertion-ordered map; keys are unique (strings, integers, floats or booleans).
struct Map {
  std::vector<Entry> entries;
  const Value* find(std::string_view key) const;  // a string key; nullptr when absent
};

// One value of a saved file. Strings hold UTF-8 text.
struct Value {
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, List, Map>;
  Data data;

  Value() : data(nullptr) {}
  Value(std::nullptr_t) : data(nullptr) {}
  Value(bool b) : data(b) {}
  Value(int i) : data(std::int64_t{i}) {}
  Value(std::int64_t i) : data(i) {}
  Value(double d) : data(d) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(List l) : data(std::move(l)) {}
  Value(Map m) : data(std::move(m)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  bool is_bool() const { return std::holds_alternative<bool>(data); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(data); }
  bool is_float() const { return std::holds_alternative<double>(data); }
  bool is_string() const { return std::holds_alternative<std::string>(data); }
  bool is_list() const { return std::holds_alternative<List>(data); }
  bool is_map() const { return std::holds_alternative<Map>(data); }
  bool as_bool() const { return std::get<bool>(data); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data); }
  double as_float() const { return std::get<double>(data); }
  const std::string& as_string() const { return std::get<std::string>(data); }
  const List& as_list() const { return std::get<List>(data); }
  List& as_list() { return std::get<List>(data); }
  const Map& as_map() const { return std::get<Map>(data); }
  Map& as_map() { return std::get<Map>(data); }
  // The kind's name as messages give it: nil, boolean, integer, float, string, list, map.
  const char* kind_name() const;
};

enum class TokenKind { none, space, string, number, name, punct };

// A token: its kind, its text (a view into the reader's text), and its start and end as
// character offsets (Unicode code points; end one past the last character). The end marker
// has kind none, no text, and start = end = the text's length. `byte_start` is the start
// in bytes of the UTF-8 text.
struct Token {
  TokenKind kind = TokenKind::none;
  std::string_view text;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t byte_start = 0;
};

// Where a top-level assignment sits: from its name's start to the end of its value's last
// token, in characters (code points) and in bytes of the UTF-8 text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;
};

struct Assignment {
  std::string name;
  Value value;
  Span span;
};

// The parser of saved files over UTF-8 text (which must outlive it). The text is cut into
// tokens in one pass as the parser asks for them; a character that belongs to no token
// anywhere in the text fails the whole read with the coverage message, ahead of any
// grammar failure. Tables nest at most MAX_DEPTH deep.
class Reader {
 public:
  static constexpr int MAX_DEPTH = 200;

  explicit Reader(std::string_view text);
  const Token& peek() const { return current_; }
  // Gives the current token and moves past it. With `expected`, fails unless the current
  // token's text is that text.
  Token take(std::optional<std::string_view> expected = std::nullopt);
  Value value();
  Value table();
  std::vector<Assignment> assignments();

 private:
  void _advance();
  bool _scan(Token& out);
  [[noreturn]] void _fail(const std::string& message);
  Value _number(std::string_view text);
  Value _value(int depth);
  Value _table(int depth);

  std::string_view text_;
  std::size_t pos_ = 0;      // bytes
  std::size_t cp_ = 0;       // code points before pos_
  std::size_t no_close_ = std::string_view::npos;  // no "]]" at or after this byte
  Token current_;
  std::size_t last_end_ = 0;       // end (code points) of the last token taken
  std::size_t last_byte_end_ = 0;  // and in bytes
};

struct Saved {
  std::map<std::string, Value> values;
  std::map<std::string, Span> spans;
};

// Reads a whole saved file (UTF-8 text). Fails with LuaError; nothing is partly returned.
Saved read_saved(std::string_view text);
// The text of a value in the game's one-entry-a-line form. Fails with LuaError
// "cannot write {kind}" for a null (nil) or a float that is not a number.
std::string lua(const Value& value);
// A string in double quotes with backslash, double quote, line feed and carriage return
// escaped.
std::string lua_string(std::string_view text);
// Equality as Lua sees it (an empty list equals an empty map; 1 equals 1.0).
bool same(const Value& a, const Value& b);
// The text of a string token (quotes included) without its quotes and with escapes replaced.
std::string unquote(std::string_view text);
// Bytes of a saved file as the reader wants them: invalid UTF-8 sequences become U+FFFD,
// CR LF and lone CR become LF.
std::string decode_saved(std::string_view bytes);
// The writer's text of a number (used for map keys in payloads too).
std::string number_text(const Value& number);

// ================================== Uploader ==================================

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
ordered_json to_json(const Value& value);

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
  bool _clear(const fs::path& file, const std::string& text, const Saved& saved,
              const Value& records, std::int64_t upto, const ordered_json& seen, ordered_json& st);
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
