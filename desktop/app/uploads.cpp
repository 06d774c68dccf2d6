// The uploader: watches a game client's saved files, sends new rows and feedback items to the
// companion server as gzip-compressed JSON, and removes the rows the server holds from the
// account file while the game is closed.
#include "uploads.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <system_error>

#include "http.h"
#include "install.h"
#include "desktop.h"
#include "disk.h"
#include "log.h"
#include "release_codec.h"

namespace trailvex {

using savedvars::List;
using savedvars::Map;
using savedvars::Saved;
using savedvars::Span;
using savedvars::Value;

namespace {

using nlohmann::json;

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("the secure random source failed");
  return out;
}

std::string new_install() {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned char c : random_bytes(16)) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

bool good_install(const ordered_json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool good_slot(const ordered_json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

bool is_int(const ordered_json& v) {
  return v.is_number_integer() && !(v.is_number_unsigned() &&
                                    v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
}

bool good_seen(const ordered_json& v) {
  return v.is_null() || (v.is_array() && v.size() == 2 && is_int(v[0]) && is_int(v[1]));
}

// An integer of an answer; anything else (missing, text, a fraction) counts as 0, so a
// malformed answer never raises what the app believes the server holds.
std::int64_t answer_int(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !is_int(*it)) return 0;
  return it->get<std::int64_t>();
}

// The file's modification time and size, or none when the file cannot be looked at.
std::optional<uploads::Seen> stat_of(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  auto time = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::file_clock::to_sys(time).time_since_epoch())
                .count();
  return uploads::Seen{static_cast<std::int64_t>(ns), static_cast<std::int64_t>(size)};
}

// Gives a file a new slot towards the server: nothing of it is held there yet, and the slot must be
// saved before a request carries it.
void start_slot(uploads::FileState& st) {
  st.slot = base64url(random_bytes(12));
  st.upto = 0;
  st.clear = false;
  st.slot_saved = false;
}

const Value* field(const Value& map, std::string_view key) {
  return map.is_map() ? map.as_map().find(key) : nullptr;
}

// The id of a counting row or item: a map whose `id` is an integer.
std::optional<std::int64_t> counting_id(const Value& row) {
  const Value* id = field(row, "id");
  if (id && id->is_int()) return id->as_int();
  return std::nullopt;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// How `last` starts when sent rows cannot be removed from a saved file.
constexpr const char* CLEAR_FAILED = "Could not remove sent rows from a saved file: ";

}  // namespace

// ---------------------------------- State file ----------------------------------

namespace {

using uploads::FeedbackMark;
using uploads::FileState;
using uploads::Seen;

std::optional<FeedbackMark> feedback_from_json(const ordered_json& v) {
  if (!v.is_object()) return std::nullopt;
  auto epoch = v.find("epoch");
  auto upto = v.find("upto");
  if (epoch == v.end() || !epoch->is_string() || upto == v.end() || !is_int(*upto))
    return std::nullopt;
  return FeedbackMark{epoch->get<std::string>(), upto->get<std::int64_t>()};
}

std::optional<Seen> seen_from_json(const ordered_json& v) {
  if (!good_seen(v) || v.is_null()) return std::nullopt;
  return Seen{v[0].get<std::int64_t>(), v[1].get<std::int64_t>()};
}

// An entry without a good slot starts afresh: the server knows nothing under a new slot.
FileState file_from_json(const ordered_json& v) {
  FileState st;
  auto slot = v.is_object() ? v.find("slot") : v.end();
  if (!v.is_object() || slot == v.end() || !good_slot(*slot)) {
    start_slot(st);
    return st;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "slot")
      st.slot = it->get<std::string>();
    else if (key == "upto")
      st.upto = is_int(*it) ? it->get<std::int64_t>() : 0;
    else if (key == "feedback")
      st.feedback = feedback_from_json(*it);
    else if (key == "seen")
      st.seen = seen_from_json(*it);
    else if (key == "clear")
      st.clear = it->is_boolean() && it->get<bool>();
    else if (key == "restored")
      st.restored = it->is_boolean() && it->get<bool>();
    else if (key == "pending" && it->is_array())
      for (const auto& copy : *it) {
        if (copy.is_string()) st.pending.push_back(copy.get<std::string>());
      }
    else if (key != "pending")
      st.other[key] = *it;
  }
  return st;
}

ordered_json file_to_json(const FileState& st) {
  ordered_json feedback = ordered_json::object();
  if (st.feedback) feedback = {{"epoch", st.feedback->epoch}, {"upto", st.feedback->upto}};
  ordered_json seen = nullptr;
  if (st.seen) seen = ordered_json::array({st.seen->time, st.seen->size});
  ordered_json out = {{"slot", st.slot},
                      {"upto", st.upto},
                      {"feedback", std::move(feedback)},
                      {"seen", std::move(seen)},
                      {"clear", st.clear}};
  // Written only after a restore, so every other entry keeps the form older copies read.
  if (st.restored) out["restored"] = true;
  if (!st.pending.empty()) out["pending"] = st.pending;
  for (auto it = st.other.begin(); it != st.other.end(); ++it) out[it.key()] = *it;
  return out;
}

}  // namespace

namespace uploads {

const FileState* State::file(const fs::path& path) const {
  auto it = files.find(path.string());
  return it == files.end() ? nullptr : &it->second.file;
}

FileState& State::file_for(const fs::path& path) {
  auto [it, made] = files.try_emplace(path.string());
  if (made) {
    it->second.rank = files.size() - 1;
    start_slot(it->second.file);
  }
  return it->second.file;
}

State State::from_json(const ordered_json& json) {
  State state;
  if (json.is_object()) {
    for (auto it = json.begin(); it != json.end(); ++it) {
      const std::string& key = it.key();
      if (key == "install") {
        if (good_install(*it)) state.install = it->get<std::string>();
      } else if (key == "files") {
        // A `files` of another kind is dropped whole: its files get new slots and are read again.
        if (!it->is_object()) continue;
        for (auto f = it->begin(); f != it->end(); ++f) {
          const std::size_t rank = state.files.size();
          state.files.emplace(f.key(), Entry{rank, file_from_json(*f)});
        }
      } else if (key == "told_off") {
        state.told_off = it->is_boolean() && it->get<bool>();
      } else {
        state.other[key] = *it;
      }
    }
  }
  if (state.install.empty()) state.install = new_install();
  return state;
}

ordered_json State::to_json() const {
  std::vector<const std::pair<const std::string, Entry>*> order;
  order.reserve(files.size());
  for (const auto& entry : files) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->second.rank < b->second.rank; });
  ordered_json files_json = ordered_json::object();
  for (const auto* entry : order) files_json[entry->first] = file_to_json(entry->second.file);
  ordered_json out = {
      {"install", install}, {"files", std::move(files_json)}, {"told_off", told_off}};
  for (auto it = other.begin(); it != other.end(); ++it) out[it.key()] = *it;
  return out;
}

}  // namespace uploads

// ---------------------------------- Payloads ----------------------------------

ordered_json to_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: return nullptr;
    case Value::Kind::boolean: return value.as_bool();
    case Value::Kind::integer: return value.as_int();
    case Value::Kind::floating: return value.as_float();
    case Value::Kind::string: return std::string(value.as_string());
    case Value::Kind::list: {
      ordered_json out = ordered_json::array();
      for (const auto& v : value.as_list()) out.push_back(to_json(v));
      return out;
    }
    default: {
      ordered_json out = ordered_json::object();
      for (const auto& [k, v] : value.as_map().entries) {
        std::string key = k.is_string() ? std::string(k.as_string())
                          : k.is_bool() ? (k.as_bool() ? "true" : "false")
                                        : savedvars::number_text(k);
        out[key] = to_json(v);
      }
      return out;
    }
  }
}

// ---------------------------------- Uploader ----------------------------------

struct Uploader::Feedback {
  fs::path file;
  std::string epoch;
  ordered_json items;
  std::int64_t highest = 0;  // the highest id sent
  std::optional<uploads::Seen> seen;
  // The file's last upload of this look: once it is sent, the file counts as handled.
  bool finishes = false;
};

// One account file while a look handles it. Lives on the stack of `_handle` and is never moved:
// `records`, `counting` and `fresh` point into `saved`.
struct Uploader::Handling {
  Handling(const fs::path& file, const std::vector<fs::path>& chars, uploads::FileState& st,
           std::optional<uploads::Seen> seen)
      : file(file), chars(chars), st(st), seen(seen) {}
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

  const fs::path& file;
  const std::vector<fs::path>& chars;
  uploads::FileState& st;
  std::optional<uploads::Seen> seen;  // the account file as this look found it
  Saved saved;                        // its values
  const Value* records = nullptr;
  std::vector<const Value*> counting;  // the rows with an integer id, in order
  std::vector<const Value*> fresh;     // those above `upto`: to be sent
  std::int64_t count = 0;              // rows the server stored in this look
  std::deque<Saved> pending;           // the values of the copies a restore replaced
};

Uploader::Uploader(SharedSettings& settings, Account* account, std::function<bool()> running,
                   std::optional<fs::path> path, Send send, std::function<double()> clock)
    : settings_(settings),
      account_(account),
      running_(running ? std::move(running) : [] { return game_running(); }),
      send_(std::move(send)),
      clock_(clock ? std::move(clock) : [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {
  if (path) {
    path_ = *path;
  } else {
    auto file = settings_.get().path;
    path_ = (file ? file->parent_path() : data_dir()) / "uploads.json";
  }
  _load();
}

void Uploader::_load() {
  ordered_json json = ordered_json::object();
  std::error_code ec;
  if (fs::exists(path_, ec)) {
    try {
      if (auto parsed = parse_json(read_file(path_)); parsed && parsed->is_object()) {
        json = std::move(*parsed);
      } else {
        // Kept aside as the settings file is, before the first save replaces it.
        fs::path bad = path_;
        bad += ".bad";
        copy_keeping_attributes(path_, bad);
      }
    } catch (const std::exception&) {
    }
  }
  state_ = uploads::State::from_json(json);
  install_ = state_.install;
  told_off_ = state_.told_off;
  _publish();
  try {
    _save();
  } catch (const std::exception&) {
    // Saved again at the end of the next look, whose failure the controller reports.
  }
}

void Uploader::_save() {
  state_.told_off = told_off_.load();
  write_atomic(path_, json_indented(state_.to_json()), ".tmp");
  for (auto& [key, entry] : state_.files) entry.file.slot_saved = true;
  _publish();
}

void Uploader::_publish() {
  auto copy = std::make_shared<uploads::State>(state_);
  copy->told_off = told_off_.load();
  std::lock_guard lock(mutex_);
  published_ = std::move(copy);
}

std::shared_ptr<const uploads::State> Uploader::state() const {
  std::lock_guard lock(mutex_);
  return published_;
}

std::optional<uploads::Last> Uploader::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void Uploader::report(const std::string& text) {
  uploads::Last value{static_cast<std::int64_t>(clock_()), sentence(text)};
  std::lock_guard lock(mutex_);
  last_ = std::move(value);
}

bool Uploader::sharing() const { return settings_.get().sharing; }

// The file state of a path, made with a new slot on first meeting.
uploads::FileState& Uploader::_file_state(const fs::path& file) { return state_.file_for(file); }

// Saves the state before the first request that carries a slot not saved yet, so that a crash
// cannot make the app send the same rows again under another slot.
void Uploader::_save_new_slot(const uploads::FileState& st) {
  if (!st.slot_saved) _save();
}

std::pair<std::vector<fs::path>, std::vector<fs::path>> Uploader::saved_files(
    const fs::path& game) {
  std::vector<fs::path> accounts, chars;
  const fs::path root = game / "WTF" / "Account";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  auto folders = [](const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code e;
    for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) {
      std::error_code t;
      auto name = it->path().filename().string();
      if (!name.empty() && name[0] != '.' && it->is_directory(t)) out.push_back(it->path());
    }
    return out;
  };
  auto add = [](std::vector<fs::path>& list, const fs::path& file) {
    std::error_code e;
    if (fs::is_regular_file(file, e)) list.push_back(file);
  };
  for (const auto& account : folders(root)) {
    add(accounts, account / "SavedVariables" / ADDON_FILE);
    for (const auto& realm : folders(account))
      for (const auto& character : folders(realm))
        add(chars, character / "SavedVariables" / ADDON_FILE);
  }
  std::sort(accounts.begin(), accounts.end());
  std::sort(chars.begin(), chars.end());
  return {accounts, chars};
}

std::vector<fs::path> Uploader::chars_for(const fs::path& account_file,
                                          const std::vector<fs::path>& char_files) {
  std::vector<fs::path> out;
  const fs::path account = account_file.parent_path().parent_path();
  for (const auto& c : char_files)
    if (c.parent_path().parent_path().parent_path().parent_path() == account) out.push_back(c);
  return out;
}

std::int64_t Uploader::look(const fs::path& game) {
  auto [accounts, chars] = saved_files(game);
  const bool running = running_();
  std::int64_t total = 0;
  sent_in_look_ = 0;
  for (const auto& file : accounts) {
    total += _handle(file, chars_for(file, chars), running);
    _publish();
  }
  _save();
  return total;
}

// One account file with its character files: read, decide, send, clear, record.
std::int64_t Uploader::_handle(const fs::path& file, const std::vector<fs::path>& chars,
                               bool running) {
  // Character entries first: files are stored in the order they were first met.
  for (const auto& c : chars) _file_state(c);
  Handling h{file, chars, _file_state(file), stat_of(file)};
  if (!h.seen) return 0;
  if (!_changed(h) && (!h.st.clear || running)) return 0;
  if (!_read(h)) return 0;
  if (!_sharing_on(h)) {
    _stand_down(h);
    return 0;
  }
  told_off_ = false;
  _pick_rows(h);
  try {
    _send_rows(h);
    _send_feedback(chars);
  } catch (const Error& e) {
    // `seen` stays as it was, so the next look reads the file again.
    log_error("upload", e);
    report(std::string("Upload failed, will try again: ") + e.what());
    return h.count;
  }
  // Reported first, so that a clear which cannot be done has the last word.
  if (!h.fresh.empty()) {
    log_line("upload",
             "sent " + std::to_string(h.fresh.size()) + " new rows from " + h.file.string());
    sent_in_look_ += h.fresh.size();
    report("Sent " + counted(static_cast<long long>(sent_in_look_), "new row", "new rows") + ".");
  }
  // Every row of the versions a restore replaced is now the server's or the file's.
  h.st.pending.clear();
  _clear_held(h, running);
  if (!h.st.clear) h.st.restored = false;
  h.st.seen = h.seen;
  return h.count;
}

// Whether the account file or one of its character files differs from when last handled.
bool Uploader::_changed(const Handling& h) {
  if (h.seen != h.st.seen || !h.st.pending.empty()) return true;
  return std::any_of(h.chars.begin(), h.chars.end(),
                     [&](const fs::path& c) { return stat_of(c) != _file_state(c).seen; });
}

// Reads the account file and finds its records. False when it cannot be parsed (said in `last`): it
// counts as handled and is not read again until it changes.
bool Uploader::_read(Handling& h) {
  // Read without keeping the bytes: the values take their place as the read goes on. A rewrite
  // reads them again (_drop_sent).
  try {
    h.saved = savedvars::read_saved_path(h.file.string());
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::saved_data) throw;
    log_line("upload", "cannot read " + h.file.string() + ": " + e.what());
    report(std::string("Could not read a saved file: ") + e.what());
    h.st.seen = h.seen;
    return false;
  }
  static const Value EMPTY = Map{};
  auto found = h.saved.values.find(uploads::RECORDS);
  h.records = found != h.saved.values.end() && found->second.is_map() ? &found->second : &EMPTY;
  return true;
}

// Off when the player turned sharing off in the game or in the app.
bool Uploader::_sharing_on(const Handling& h) {
  const Value* share = field(*h.records, "share");
  return !(share && share->is_bool() && !share->as_bool()) && sharing();
}

// Sharing is off: the server is told once; nothing is sent or removed, and the files count as
// handled.
void Uploader::_stand_down(Handling& h) {
  if (!told_off_) _tell_off();
  h.st.seen = h.seen;
  for (const auto& c : h.chars) _file_state(c).seen = stat_of(c);
}

// The counting rows and, among them, the ones the server does not hold yet.
void Uploader::_pick_rows(Handling& h) {
  const Value* rows = field(*h.records, "rows");
  if (rows && rows->is_list())
    for (const auto& row : rows->as_list())
      if (counting_id(row)) h.counting.push_back(&row);
  // Rows whose numbering started again (the player deleted the file, the addon reset its
  // counter) would be taken as held and removed unsent. Ids only grow and a clear removes
  // only rows at or below `upto`, so a highest id below `upto` means a new numbering: it
  // gets a slot of its own and every row of it is sent.
  // A file put back from a kept copy holds its own earlier rows, not a new numbering.
  if (!h.counting.empty() && !h.st.restored) {
    std::int64_t top = 0;
    for (const Value* row : h.counting) top = std::max(top, *counting_id(*row));
    if (top < h.st.upto) start_slot(h.st);
  }
  for (const Value* row : h.counting)
    if (*counting_id(*row) > h.st.upto) h.fresh.push_back(row);
  _add_pending(h);
}

// The rows of the versions a restore replaced that the server does not hold and the file does
// not hold either join the fresh rows, in the order of their ids. A copy that is gone or
// cannot be read gives none (said in the log).
void Uploader::_add_pending(Handling& h) {
  if (h.st.pending.empty()) return;
  std::set<std::int64_t> have;
  for (const Value* row : h.counting) have.insert(*counting_id(*row));
  for (const std::string& copy : h.st.pending) {
    try {
      h.pending.push_back(savedvars::read_saved_path(copy));
    } catch (const std::exception& e) {
      log_line("upload", "cannot read the replaced copy " + copy + ": " + e.what());
      continue;
    }
    const Saved& saved = h.pending.back();
    auto found = saved.values.find(uploads::RECORDS);
    if (found == saved.values.end()) continue;
    const Value* rows = field(found->second, "rows");
    if (!rows || !rows->is_list()) continue;
    for (const Value& row : rows->as_list()) {
      std::optional<std::int64_t> id = counting_id(row);
      if (id && *id > h.st.upto && have.insert(*id).second) h.fresh.push_back(&row);
    }
  }
  std::stable_sort(h.fresh.begin(), h.fresh.end(), [](const Value* a, const Value* b) {
    return *counting_id(*a) < *counting_id(*b);
  });
}

// The fresh rows in batches; what the server confirms is on disk before more is sent.
void Uploader::_send_rows(Handling& h) {
  const Value* chars_value = field(*h.records, "chars");
  const ordered_json chars_json =
      chars_value && chars_value->is_list() ? to_json(*chars_value) : ordered_json::array();
  for (std::size_t at = 0; at < h.fresh.size(); at += uploads::BATCH) {
    ordered_json batch = ordered_json::array();
    std::int64_t highest = h.st.upto;
    for (std::size_t i = at; i < std::min(h.fresh.size(), at + uploads::BATCH); ++i) {
      batch.push_back(to_json(*h.fresh[i]));
      highest = std::max(highest, *counting_id(*h.fresh[i]));
    }
    ordered_json payload = {{"v", uploads::VERSION},
                            {"slot", h.st.slot},
                            {"chars", chars_json},
                            {"rows", std::move(batch)}};
    _save_new_slot(h.st);
    Answer answer = _upload(payload);
    // The server can hold no row of this slot above the highest id ever sent: a larger claim is
    // capped, so rows it never received are never removed.
    h.st.upto = std::max(h.st.upto, std::min(answer_int(answer.body, "upto"), highest));
    // Of the rows of this batch, however many the server claims.
    const auto sent = static_cast<std::int64_t>(std::min(h.fresh.size(), at + uploads::BATCH) - at);
    h.count += std::clamp<std::int64_t>(answer_int(answer.body, "stored"), 0, sent);
    _save();
  }
}

// The fresh feedback of each character file, one upload per file.
void Uploader::_send_feedback(const std::vector<fs::path>& chars) {
  for (auto& fb : _gather(chars)) {
    uploads::FileState& cs = _file_state(fb.file);
    ordered_json payload = {{"v", uploads::VERSION},
                            {"slot", cs.slot},
                            {"chars", ordered_json::array()},
                            {"rows", ordered_json::array()},
                            {"feedback", {{"epoch", fb.epoch}, {"items", fb.items}}}};
    _save_new_slot(cs);
    Answer answer = _upload(payload);
    const std::int64_t earlier = cs.held_feedback(fb.epoch);
    const std::int64_t held =
        std::min(answer_int(answer.body, "feedback_upto"), std::max(fb.highest, earlier));
    cs.feedback = uploads::FeedbackMark{fb.epoch, std::max(held, earlier)};
    if (fb.finishes) {
      cs.seen = fb.seen;
      cs.pending.clear();
    }
    _save();
  }
}

namespace {

// A character file's feedback store: its epoch (empty when it has none) and its items.
struct FeedbackStore {
  bool valid = false;  // an epoch in text, and items in a list or none
  std::string epoch;
  const Value* items = nullptr;
};

FeedbackStore feedback_of(const Saved& saved) {
  static const Value EMPTY = Map{};
  auto db_it = saved.values.find(CHARACTER_DB);
  const Value& db = db_it != saved.values.end() ? db_it->second : EMPTY;
  const Value* fb = field(db, "feedback");
  const Value* epoch = fb ? field(*fb, "epoch") : nullptr;
  const Value* items = fb ? field(*fb, "items") : nullptr;
  if (!epoch || !epoch->is_string() || (items && !items->is_list())) return {};
  return FeedbackStore{true, std::string(epoch->as_string()), items};
}

// Whether two reads give the same assignments, in the same order, at the same places.
bool same_read(const Saved& a, const Saved& b) {
  if (a.values.size() != b.values.size() || a.spans.size() != b.spans.size()) return false;
  for (auto x = a.values.begin(), y = b.values.begin(); x != a.values.end(); ++x, ++y)
    if (x->first != y->first || !savedvars::same(x->second, y->second)) return false;
  for (const auto& [name, span] : a.spans) {
    auto other = b.spans.find(name);
    if (other == b.spans.end() || other->second.byte_start != span.byte_start ||
        other->second.byte_end != span.byte_end || other->second.valid_utf8 != span.valid_utf8)
      return false;
  }
  return true;
}

Saved read_or_nothing(const fs::path& file) {
  try {
    return savedvars::read_saved_path(file.string());
  } catch (const std::exception&) {
    return Saved{};  // missing or unreadable: holds nothing
  }
}

}  // namespace

std::vector<Uploader::Feedback> Uploader::_gather(const std::vector<fs::path>& chars) {
  std::vector<Feedback> out;
  for (const auto& c : chars) {
    uploads::FileState& cs = _file_state(c);
    std::optional<uploads::Seen> now = stat_of(c);
    if (now == cs.seen && cs.pending.empty()) continue;
    const Saved saved = read_or_nothing(c);
    const FeedbackStore store = feedback_of(saved);
    std::set<std::int64_t> own;
    if (store.valid && store.items)
      for (const auto& item : store.items->as_list())
        if (auto id = counting_id(item)) own.insert(*id);
    // The items fresh in `from`: above what the server holds of its epoch, and (for a copy
    // a restore replaced) not among the file's own.
    auto fresh = [&](const FeedbackStore& from, bool replaced) {
      Feedback f{c, from.epoch, ordered_json::array(), 0, now, false};
      if (!from.valid || !from.items) return f;
      const std::int64_t held = cs.held_feedback(from.epoch);
      for (const auto& item : from.items->as_list()) {
        auto id = counting_id(item);
        if (!id || *id <= held ||
            (replaced && store.valid && from.epoch == store.epoch && own.count(*id)))
          continue;
        if (f.items.size() >= FEEDBACK_CAP) break;
        f.items.push_back(to_json(item));
        f.highest = std::max(f.highest, *id);
      }
      return f;
    };
    // The replaced versions' items go first: the file's own then set the mark of its epoch.
    const std::size_t first = out.size();
    for (const std::string& copy : cs.pending) {
      Feedback theirs = fresh(feedback_of(read_or_nothing(utf8_path(copy))), true);
      if (!theirs.items.empty()) out.push_back(std::move(theirs));
    }
    Feedback mine = fresh(store, false);
    if (!mine.items.empty()) out.push_back(std::move(mine));
    if (out.size() == first) {
      cs.seen = now;
      cs.pending.clear();
    } else {
      out.back().finishes = true;  // once it is sent, the file counts as handled
    }
  }
  return out;
}

// Removes the rows the server holds from the account file with the game closed; while it runs, they
// wait for a later look.
void Uploader::_clear_held(Handling& h, bool running) {
  const std::int64_t upto = h.st.upto;
  if (std::none_of(h.counting.begin(), h.counting.end(),
                   [&](const Value* row) { return *counting_id(*row) <= upto; }))
    return;
  if (running) {
    h.st.clear = true;
    return;
  }
  bool cleared = false;
  try {
    cleared = _clear(h);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::saved_data) throw;
    // A value the writer cannot give back (a list with holes, as the game writes them): the rows
    // stay, `upto` keeps them from being sent again, and the look goes on.
    h.st.clear = false;
    report(std::string(CLEAR_FAILED) + e.what());
  }
  if (cleared) {
    h.st.clear = false;
    h.seen = stat_of(h.file);
  }
}

// Rewrites the account file without the rows the server holds, if it is still the file the look
// read (`h.seen`). False when nothing was written: the rewrite failed its check (said in `last`),
// the game started, or the game wrote the file meanwhile (it is read again at the next look). A
// writer's refusal (Error, saved_data) reaches the caller; disk failures too. Afterwards `h.saved`
// holds the new values: `h.counting` and `h.fresh` are no longer to be used.
bool Uploader::_clear(Handling& h) {
  const std::optional<std::string> next = _drop_sent(h);
  return next && _reads_back(h, *next) && _replace(h, *next);
}

std::optional<std::string> Uploader::_drop_sent(Handling& h) {
  const std::int64_t upto = h.st.upto;
  // The look kept the values, not the bytes. The bytes are read again here and must be the
  // ones the look read: same size and time, and the same values and spans read from them. The
  // game may have written the file meanwhile; then the rows wait for the next look.
  const std::string bytes = read_file(h.file);
  if (stat_of(h.file) != h.seen || !same_read(savedvars::read_saved_file(bytes), h.saved)) {
    h.st.clear = true;
    return std::nullopt;
  }
  // Only the records are rewritten; every byte outside their span is written back as it was
  // (line ends and bytes that are not UTF-8 included). Records that hold such bytes would be
  // changed for good by the rewrite, so they are left alone.
  const Span span = h.saved.spans.at(uploads::RECORDS);
  if (!span.valid_utf8) {
    report(
        "Could not clear a saved file: its records hold text that is not "
        "valid UTF-8.");
    h.st.clear = false;  // tried again once the file changes
    return std::nullopt;
  }
  // The records lose the held rows in place: `saved` then holds exactly the values the new
  // text must give back, without a second copy of a large file.
  Value& records = h.saved.values.at(uploads::RECORDS);
  for (auto& [key, value] : records.as_map().entries) {
    if (!key.is_string() || key.as_string() != "rows" || !value.is_list()) continue;
    std::erase_if(value.as_list(), [upto](const Value& row) {
      auto id = counting_id(row);
      return id && *id <= upto;
    });
  }
  return savedvars::rewrite(bytes, span, uploads::RECORDS, records);
}

bool Uploader::_reads_back(Handling& h, const std::string& next) {
  // The rewrite is verified before anything is written: the new text must give back every
  // value of the old one, with the records replaced.
  Saved again = savedvars::read_saved_file(next);
  bool ok = again.values.size() == h.saved.values.size();
  for (auto a = again.values.begin(), b = h.saved.values.begin(); ok && a != again.values.end();
       ++a, ++b)
    ok = a->first == b->first && savedvars::same(a->second, b->second);
  if (!ok) {
    // This content cannot be rewritten faithfully; try again once the file changes.
    h.st.clear = false;
    report(std::string(CLEAR_FAILED) + "it would not read back the same");
    return false;
  }
  return true;
}

bool Uploader::_replace(Handling& h, const std::string& next) {
  const fs::path& file = h.file;
  // Another copy of the app may be changing this client's files: the rows wait for a later
  // look. The game's own saves keep their room on the disk.
  std::optional<ClientLock> held;
  try {
    held.emplace(
        lock_client(file.parent_path().parent_path().parent_path().parent_path().parent_path()));
  } catch (const Error& e) {
    h.st.clear = true;
    report(std::string(CLEAR_FAILED) + e.what());
    return false;
  }
  // A saved file that is a link (shared between clients) keeps being one: the file it
  // points to is replaced, with its permission bits.
  const fs::path target = link_target(file);
  if (!has_room(target.parent_path(), next.size() + static_cast<std::uintmax_t>(h.seen->size))) {
    h.st.clear = true;
    report(std::string(CLEAR_FAILED) +
           "the disk is full. Free some space on it; Trailvex tries again in a minute.");
    return false;
  }
  Disk& d = disk();
  fs::path tmp = target;
  tmp += ".tvx-tmp";
  try {
    d.write(tmp, next);
    std::error_code ec;
    const fs::file_status old_status = fs::status(target, ec);
    if (!ec) d.set_mode(tmp, old_status.permissions());
    d.sync(tmp);
    if (running_()) {
      d.remove(tmp);
      h.st.clear = true;  // the game started: remove them at a later look
      return false;
    }
    // The version replaced is kept first; a file that cannot be kept is not replaced.
    keep_backup(file);
    // Quitting waits for this rename (the exit path takes the exit guard).
    std::lock_guard guard(exit_guard());
    // The game may have written the file since the look read it (a login and logout during
    // a slow upload): the new text would drop what it added.
    if (stat_of(file) != h.seen) {
      d.remove(tmp);
      return false;
    }
    d.rename(tmp, target);
  } catch (...) {
    discard_quietly(tmp);
    throw;
  }
  sync_path(target.parent_path());
  return true;
}

// ---------------------------------- Restore ----------------------------------

namespace {

const char* const RESTORE_WAITS =
    "Trailvex puts your saved file back when you close the game: the game would write over it.";

}  // namespace

void Uploader::restore(const fs::path& game, const fs::path& file, const fs::path& copy) {
  // A file of the client asked for: once the player has chosen another, it is not this one's.
  const fs::path relative = file.lexically_relative(game / "WTF");
  if (relative.empty() || *relative.begin() == "..")
    throw Error(
        "That saved file belongs to another game folder than the one Trailvex uses now, so it "
        "was not put back.");
  if (running_()) throw Error(Error::Kind::busy, RESTORE_WAITS);
  ClientLock held = lock_client(game);
  const fs::path target = link_target(file);
  // The copy chosen on the page may have gone since (deleted from the backups folder by hand).
  std::error_code gone;
  if (!fs::is_regular_file(copy, gone))
    throw Error(
        "That copy of the saved file is no longer in Trailvex's backups folder, so nothing was "
        "put back. Choose another copy.");
  const std::string bytes = read_file(copy);
  std::error_code ec;
  const std::uintmax_t current = fs::is_regular_file(target, ec) ? fs::file_size(target, ec) : 0;
  // The copy, and the copy kept of the file it replaces, must leave the game room for its
  // own saves.
  if (!has_room(target.parent_path(), bytes.size() + current))
    throw Error(Error::Kind::disk_full,
                "There is not enough free space on the disk that holds the game to put the "
                "saved file back. Free some space on it, then try again.")
        .saying_what_next();
  Disk& d = disk();
  // Beside the file, as the carry-over's copies are: a stop leaves it to the next start's
  // clean-up of those (clear_carry_leftovers), never in the file's place.
  fs::path tmp = target;
  tmp += ".tvx-copy";
  try {
    // Written afresh, not copied: the file is new to the game and to the carry-over, which
    // goes by modification times.
    d.write(tmp, bytes);
    const fs::file_status old_status = fs::status(target, ec);
    if (!ec) d.set_mode(tmp, old_status.permissions());
    d.sync(tmp);
    // The file as it is now is kept first; the copy being put back is spared from the
    // pruning of the oldest.
    std::optional<fs::path> kept = keep_backup(file, std::nullopt, copy);
    // The upload state learns of the restore before the file changes: a stop in between
    // leaves a file that is its own kept copy, which the next look reads once more.
    uploads::FileState& st = _file_state(file);
    st.seen.reset();
    st.restored = true;
    if (kept) {
      std::u8string text = kept->u8string();
      std::string shown(text.begin(), text.end());
      if (std::find(st.pending.begin(), st.pending.end(), shown) == st.pending.end())
        st.pending.push_back(shown);
    }
    _save();
    if (running_()) throw Error(Error::Kind::busy, RESTORE_WAITS);
    std::lock_guard guard(exit_guard());
    d.rename(tmp, target);
  } catch (...) {
    discard_quietly(tmp);
    throw;
  }
  sync_path(target.parent_path());
  log_line("upload", "restored " + file.string() + " from " + copy.string());
}

namespace uploads {

std::vector<SavedBackups> saved_backups(const fs::path& game, std::optional<fs::path> folder) {
  struct Found {
    fs::path file;
    std::string account, realm, character;  // realm and character empty for the account's
  };
  std::vector<Found> found;
  const fs::path root = game / "WTF" / "Account";
  auto folders = [](const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code e;
    for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) {
      std::error_code t;
      const std::string name = it->path().filename().string();
      if (!name.empty() && name[0] != '.' && name != "SavedVariables" && it->is_directory(t))
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto lua_files = [](const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code e;
    for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) {
      std::error_code t;
      if (it->path().extension() == ".lua" && it->is_regular_file(t)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto text = [](const fs::path& path) {
    std::u8string name = path.filename().u8string();
    return std::string(name.begin(), name.end());
  };
  std::vector<Found> characters;
  for (const fs::path& account : folders(root)) {
    for (const fs::path& file : lua_files(account / "SavedVariables"))
      found.push_back({file, text(account), "", ""});
    for (const fs::path& realm : folders(account))
      for (const fs::path& character : folders(realm))
        for (const fs::path& file : lua_files(character / "SavedVariables"))
          characters.push_back({file, text(account), text(realm), text(character)});
  }
  found.insert(found.end(), characters.begin(), characters.end());

  std::vector<SavedBackups> out;
  std::vector<std::string> account_of;
  std::set<std::string> accounts;
  for (const Found& f : found) {
    std::vector<KeptCopy> copies = kept_copies(f.file, folder);
    if (copies.empty()) continue;
    accounts.insert(f.account);
    account_of.push_back(f.account);
    std::string name =
        f.character.empty() ? "Account settings" : f.character + " \u2013 " + f.realm;
    out.push_back({f.file, name, std::move(copies)});
  }
  // Told apart where the names alone would not be.
  for (size_t i = 0; i < out.size(); ++i) {
    std::vector<std::string> extra;
    const std::string stem = text(out[i].file.stem());
    if (stem + ".lua" != ADDON_FILE) extra.push_back(stem);
    if (accounts.size() > 1) extra.push_back(account_of[i]);
    if (!extra.empty()) {
      std::string joined;
      for (const std::string& word : extra) joined += (joined.empty() ? "" : ", ") + word;
      out[i].name += " (" + joined + ")";
    }
  }
  return out;
}

}  // namespace uploads

// ---------------------------------- Requests ----------------------------------

std::optional<std::string> Uploader::_token() {
  if (!account_) return std::nullopt;
  try {
    return account_->token();
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> Uploader::_refresh() {
  try {
    return account_->refresh().token;
  } catch (const Error&) {
  }
  return std::nullopt;
}

Uploader::Answer Uploader::_upload(const ordered_json& payload) {
  const std::string body = gzip(json_compact(payload), 9);
  auto token = _token();
  Answer answer = _send("/upload", body, token, true);
  if (answer.status == 401 && token && account_) answer = _send("/upload", body, _refresh(), true);
  if (answer.status != 200) {
    std::string error;
    if (auto it = answer.body.find("error"); it != answer.body.end())
      error = it->is_string() ? it->get<std::string>() : it->dump();
    // The server's trouble, a sign-in it no longer takes, or a refusal of its own; its words
    // are for the log.
    const Error::Kind kind = answer.status == 401 ? Error::Kind::sign_in_expired
                             : answer.status >= 400 && answer.status < 500
                                 ? Error::Kind::upload_refused
                                 : Error::Kind::server_error;
    const char* why = kind == Error::Kind::sign_in_expired  ? "your sign-in has expired"
                      : kind == Error::Kind::upload_refused ? "the Trailvex server refused it"
                                                            : "the Trailvex server had a problem";
    throw Error(kind, why).with_code(error).with_detail(
        "HTTP " + trim(std::to_string(answer.status) + " " + trim(error)));
  }
  return answer;
}

void Uploader::_tell_off() {
  try {
    if (_send("/sharing", R"({"on": false})", _token(), false).status == 204) told_off_ = true;
  } catch (const Error&) {
  }
}

void Uploader::tell_on() {
  try {
    _send("/sharing", R"({"on": true})", _token(), false);
  } catch (const Error& e) {
    // Sharing is on here whatever the server heard; its answer is only logged.
    log_error("sharing", e);
  }
}

Uploader::Answer Uploader::_send(const std::string& path, const std::string& body,
                                 const std::optional<std::string>& token, bool compressed) {
  if (send_) return send_(path, body, token, compressed);
  std::string server = settings_.get().server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  const std::string url = server + path;
  if (url.rfind("https://", 0) != 0 && !http::local(url))
    throw Error(Error::Kind::upload_refused, "the Trailvex server must use https");
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"X-TVX-Install", install_}, {"Content-Type", "application/json"}};
  if (compressed) request.headers.emplace_back("Content-Encoding", "gzip");
  request.token = token;
  request.body = body;
  request.limit = 100'000;
  HttpResponse response;
  try {
    response = http_send(request);
  } catch (const Error& e) {
    throw Error(e.kind(), "could not reach the Trailvex server: " + player_reason(e))
        .with_detail(e.detail());
  }
  Answer answer;
  answer.status = response.status;
  if (auto parsed = parse_json(response.body); parsed && parsed->is_object())
    answer.body = std::move(*parsed);
  return answer;
}

}  // namespace trailvex
