// The uploader: watches a game client's saved files, sends new rows and feedback items to the
// companion server as gzip-compressed JSON, and removes the rows the server holds from the
// account file while the game is closed.
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "install.h"
#include "system_disk.h"
#include "uploads.h"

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
  return v.is_number_integer() &&
         !(v.is_number_unsigned() &&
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

// [modification time in nanoseconds, size], or null when the file cannot be looked at.
ordered_json stat_of(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return nullptr;
  auto time = fs::last_write_time(file, ec);
  if (ec) return nullptr;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::file_clock::to_sys(time).time_since_epoch())
                .count();
  return ordered_json::array({static_cast<std::int64_t>(ns), static_cast<std::int64_t>(size)});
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

// Removes a temporary file after a failure; a failure here must not hide the first one.
void discard(const fs::path& path) noexcept {
  try {
    disk().remove(path);
  } catch (...) {
  }
}

}  // namespace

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
  ordered_json seen;
};

Uploader::Uploader(SharedSettings& settings, Account* account, std::function<bool()> running,
                   std::optional<fs::path> path, Send send, std::function<double()> clock)
    : settings_(settings),
      account_(account),
      running_(running ? std::move(running) : [] { return game_running(); }),
      send_(std::move(send)),
      clock_(clock ? std::move(clock) : [] {
        return std::chrono::duration<double>(
                   std::chrono::system_clock::now().time_since_epoch())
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
  ordered_json state = ordered_json::object();
  try {
    if (auto parsed = parse_json(read_file(path_)); parsed && parsed->is_object())
      state = std::move(*parsed);
  } catch (const std::exception&) {
  }
  if (!good_install(state["install"])) state["install"] = new_install();
  // A `files` of another kind is dropped whole: its files get new slots and are read again.
  if (!state.contains("files") || !state["files"].is_object())
    state["files"] = ordered_json::object();
  if (!state.contains("told_off") || !state["told_off"].is_boolean()) state["told_off"] = false;
  install_ = state["install"].get<std::string>();
  told_off_ = state["told_off"].get<bool>();
  state_ = std::move(state);
  _publish();
  try {
    _save();
  } catch (const std::exception&) {
    // Saved again at the end of the next look, whose failure the controller reports.
  }
}

void Uploader::_save() {
  state_["told_off"] = told_off_.load();
  write_atomic(path_, json_indented(state_), ".tmp");
  unsaved_slots_.clear();
  _publish();
}

void Uploader::_publish() {
  auto copy = std::make_shared<ordered_json>(state_);
  (*copy)["told_off"] = told_off_.load();
  std::lock_guard lock(mutex_);
  published_ = std::move(copy);
}

std::shared_ptr<const ordered_json> Uploader::state() const {
  std::lock_guard lock(mutex_);
  return published_;
}

ordered_json Uploader::last() const {
  std::lock_guard lock(mutex_);
  return last_ ? *last_ : ordered_json(nullptr);
}

void Uploader::report(const std::string& text) {
  auto value = std::make_shared<const ordered_json>(
      ordered_json{{"at", static_cast<std::int64_t>(clock_())}, {"text", text}});
  std::lock_guard lock(mutex_);
  last_ = std::move(value);
}

bool Uploader::sharing() const { return settings_.get().sharing; }

// The file state of a path, made on first meeting. Values of the wrong kind are mended so
// that nothing the server has not confirmed is taken as held: a bad slot starts the file
// afresh (new slot, nothing confirmed), a bad `upto` or `feedback` counts as nothing
// confirmed, a bad `seen` as never seen, a bad `clear` as no clear pending.
ordered_json& Uploader::_file_state(const fs::path& file) {
  ordered_json& files = state_["files"];
  ordered_json& st = files[file.string()];
  if (!st.is_object() || !good_slot(st["slot"])) {
    st = ordered_json{{"slot", nullptr},
                      {"upto", 0},
                      {"feedback", ordered_json::object()},
                      {"seen", nullptr},
                      {"clear", false}};
    _new_slot(file, st);
    return st;
  }
  if (!is_int(st["upto"])) st["upto"] = 0;
  ordered_json& fb = st["feedback"];
  if (!fb.is_object() ||
      (!fb.empty() && !(fb.contains("epoch") && fb["epoch"].is_string() && fb.contains("upto") &&
                        is_int(fb["upto"]))))
    fb = ordered_json::object();
  if (!good_seen(st["seen"])) st["seen"] = nullptr;
  if (!st["clear"].is_boolean()) st["clear"] = false;
  return st;
}

// Gives a file a new slot towards the server: nothing of it is held there yet.
void Uploader::_new_slot(const fs::path& file, ordered_json& st) {
  st["slot"] = base64url(random_bytes(12));
  st["upto"] = 0;
  st["clear"] = false;
  unsaved_slots_.insert(file.string());
}

// Saves the state before the first request that carries a slot made in this look.
void Uploader::_save_new_slot(const fs::path& file) {
  if (unsaved_slots_.count(file.string())) _save();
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
  for (const auto& file : accounts) {
    total += _handle(file, chars_for(file, chars), running);
    _publish();
  }
  _save();
  return total;
}

std::int64_t Uploader::_handle(const fs::path& file, const std::vector<fs::path>& chars,
                               bool running) {
  // Character states first: adding an entry to `files` moves the others in memory.
  for (const auto& c : chars) _file_state(c);
  ordered_json& st = _file_state(file);
  ordered_json seen = stat_of(file);
  if (seen.is_null()) return 0;
  bool changed = seen != st["seen"];
  for (const auto& c : chars)
    if (stat_of(c) != _file_state(c)["seen"]) changed = true;
  if (!changed && (!st["clear"].get<bool>() || running)) return 0;

  const std::string bytes = read_file(file);
  Saved saved;
  try {
    saved = savedvars::read_saved_file(bytes);
  } catch (const LuaError& e) {
    report(std::string("Could not read a saved file: ") + e.what());
    st["seen"] = seen;
    return 0;
  }
  static const Value EMPTY = Map{};
  auto found = saved.values.find(RECORDS);
  const Value& records =
      found != saved.values.end() && found->second.is_map() ? found->second : EMPTY;

  const Value* share = field(records, "share");
  if ((share && share->is_bool() && !share->as_bool()) || !sharing()) {
    if (!told_off_) _tell_off();
    st["seen"] = seen;
    for (const auto& c : chars) _file_state(c)["seen"] = stat_of(c);
    return 0;
  }
  told_off_ = false;

  const Value* rows = field(records, "rows");
  std::vector<const Value*> counting;
  if (rows && rows->is_list())
    for (const auto& row : rows->as_list())
      if (counting_id(row)) counting.push_back(&row);
  // Rows whose numbering started again (the player deleted the file, the addon reset its
  // counter) would be taken as held and removed unsent. Ids only grow and a clear removes
  // only rows at or below `upto`, so a highest id below `upto` means a new numbering: it
  // gets a slot of its own and every row of it is sent.
  if (!counting.empty()) {
    std::int64_t top = 0;
    for (const Value* row : counting) top = std::max(top, *counting_id(*row));
    if (top < st["upto"].get<std::int64_t>()) _new_slot(file, st);
  }
  const std::int64_t upto_before = st["upto"].get<std::int64_t>();
  std::vector<const Value*> fresh;
  for (const Value* row : counting)
    if (*counting_id(*row) > upto_before) fresh.push_back(row);
  const Value* chars_value = field(records, "chars");
  const ordered_json chars_json =
      chars_value && chars_value->is_list() ? to_json(*chars_value) : ordered_json::array();

  std::int64_t count = 0;
  try {
    for (std::size_t at = 0; at < fresh.size(); at += BATCH) {
      ordered_json batch = ordered_json::array();
      std::int64_t highest = st["upto"].get<std::int64_t>();
      for (std::size_t i = at; i < std::min(fresh.size(), at + BATCH); ++i) {
        batch.push_back(to_json(*fresh[i]));
        highest = std::max(highest, *counting_id(*fresh[i]));
      }
      ordered_json payload = {{"v", VERSION},
                              {"slot", st["slot"]},
                              {"chars", chars_json},
                              {"rows", std::move(batch)}};
      _save_new_slot(file);
      Answer answer = _upload(payload);
      // The server can hold no row of this slot above the highest id ever sent: a larger
      // claim is capped, so rows it never received are never removed.
      std::int64_t upto = std::min(answer_int(answer.body, "upto"), highest);
      st["upto"] = std::max(st["upto"].get<std::int64_t>(), upto);
      count += answer_int(answer.body, "stored");
      // What the server confirmed is on disk before anything more is sent.
      _save();
    }
    for (auto& fb : _gather(chars)) {
      ordered_json& cs = _file_state(fb.file);
      ordered_json payload = {{"v", VERSION},
                              {"slot", cs["slot"]},
                              {"chars", ordered_json::array()},
                              {"rows", ordered_json::array()},
                              {"feedback", {{"epoch", fb.epoch}, {"items", fb.items}}}};
      _save_new_slot(fb.file);
      Answer answer = _upload(payload);
      std::int64_t earlier = 0;
      if (cs["feedback"].contains("epoch") && cs["feedback"]["epoch"] == fb.epoch)
        earlier = cs["feedback"]["upto"].get<std::int64_t>();
      std::int64_t held = std::min(answer_int(answer.body, "feedback_upto"),
                                   std::max(fb.highest, earlier));
      cs["feedback"] = ordered_json{{"epoch", fb.epoch}, {"upto", std::max(held, earlier)}};
      cs["seen"] = fb.seen;
      _save();
    }
  } catch (const UploadError& e) {
    report(std::string("Upload failed, will try again: ") + e.what());
    return count;
  }

  // Told before the clear, so that a clear that cannot be done has the last word.
  if (!fresh.empty()) report("Sent " + std::to_string(fresh.size()) + " new rows.");
  const std::int64_t upto = st["upto"].get<std::int64_t>();
  bool held = std::any_of(counting.begin(), counting.end(),
                          [&](const Value* row) { return *counting_id(*row) <= upto; });
  // Reported first, so that a clear which cannot be done says why.
  if (!fresh.empty()) report("Sent " + std::to_string(fresh.size()) + " new rows.");
  if (held) {
    if (running) {
      st["clear"] = true;
    } else {
      bool cleared = false;
      try {
        cleared = _clear(file, bytes, saved, upto, seen, st);
      } catch (const LuaError& e) {
        // A value the writer cannot give back (a list with holes, as the game writes them):
        // the rows stay, `upto` keeps them from being sent again, and the look goes on.
        st["clear"] = false;
        report(std::string(CLEAR_FAILED) + e.what());
      }
      if (cleared) {
        st["clear"] = false;
        seen = stat_of(file);
      }
    }
  }
  st["seen"] = seen;
  return count;
}

std::vector<Uploader::Feedback> Uploader::_gather(const std::vector<fs::path>& chars) {
  std::vector<Feedback> out;
  for (const auto& c : chars) {
    ordered_json& cs = _file_state(c);
    ordered_json now = stat_of(c);
    if (now == cs["seen"]) continue;
    Saved saved;
    try {
      saved = savedvars::read_saved_file(read_file(c));
    } catch (const std::exception&) {
      // Missing or unreadable: holds nothing.
    }
    static const Value EMPTY = Map{};
    auto db_it = saved.values.find(CHARACTER_DB);
    const Value& db = db_it != saved.values.end() ? db_it->second : EMPTY;
    const Value* fb = field(db, "feedback");
    const Value* epoch = fb ? field(*fb, "epoch") : nullptr;
    const Value* items = fb ? field(*fb, "items") : nullptr;
    Feedback f{c, "", ordered_json::array(), 0, now};
    if (epoch && epoch->is_string() && (!items || items->is_list())) {
      f.epoch = std::string(epoch->as_string());
      std::int64_t held = 0;
      if (cs["feedback"].contains("epoch") && cs["feedback"]["epoch"] == f.epoch)
        held = cs["feedback"]["upto"].get<std::int64_t>();
      if (items)
        for (const auto& item : items->as_list()) {
          auto id = counting_id(item);
          if (!id || *id <= held) continue;
          if (f.items.size() >= FEEDBACK_CAP) break;
          f.items.push_back(to_json(item));
          f.highest = std::max(f.highest, *id);
        }
    }
    if (f.items.empty()) {
      cs["seen"] = now;
    } else {
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Rewrites the account file without the rows the server holds, if it is still the file the
// look read (`seen`). False when nothing was written: the rewrite failed its check (said in
// `last`), the game started, or the game wrote the file meanwhile (it is read again at the
// next look). A writer's refusal (LuaError) reaches the caller; disk failures too.
bool Uploader::_clear(const fs::path& file, const std::string& bytes, Saved& saved,
                      std::int64_t upto, const ordered_json& seen, ordered_json& st) {
  // Only the records are rewritten; every byte outside their span is written back as it was
  // (line ends and bytes that are not UTF-8 included). Records that hold such bytes would be
  // changed for good by the rewrite, so they are left alone.
  const Span span = saved.spans.at(RECORDS);
  if (!span.valid_utf8) {
    report("Could not clear a saved file: its records hold text that is not valid UTF-8.");
    st["clear"] = false;  // tried again once the file changes
    return false;
  }
  // The records lose the held rows in place: `saved` then holds exactly the values the new
  // text must give back, without a second copy of a large file.
  Value& records = saved.values.at(RECORDS);
  for (auto& [key, value] : records.as_map().entries) {
    if (!key.is_string() || key.as_string() != "rows" || !value.is_list()) continue;
    std::erase_if(value.as_list(), [upto](const Value& row) {
      auto id = counting_id(row);
      return id && *id <= upto;
    });
  }
  std::string next;
  {
    const std::string written = savedvars::lua(records);
    next.reserve(span.byte_start + RECORDS.size() + 3 + written.size() +
                 (bytes.size() - span.byte_end));
    next.append(bytes, 0, span.byte_start);
    next += RECORDS;
    next += " = ";
    next += written;
    next.append(bytes, span.byte_end);
  }

  // The rewrite is verified before anything is written: the new text must give back every
  // value of the old one, with the records replaced.
  Saved again = savedvars::read_saved_file(next);
  bool ok = again.values.size() == saved.values.size();
  for (auto a = again.values.begin(), b = saved.values.begin(); ok && a != again.values.end();
       ++a, ++b)
    ok = a->first == b->first && savedvars::same(a->second, b->second);
  if (!ok) {
    // This content cannot be rewritten faithfully; try again once the file changes.
    st["clear"] = false;
    report(std::string(CLEAR_FAILED) + "it would not read back the same");
    return false;
  }

  Disk& d = disk();
  fs::path tmp = file;
  tmp += ".tvx-tmp";
  try {
    d.write(tmp, next);
    d.sync(tmp);
    if (running_()) {
      d.remove(tmp);
      st["clear"] = true;  // the game started: remove them at a later look
      return false;
    }
    // The version replaced is kept first; a file that cannot be kept is not replaced.
    keep_backup(file);
    // Quitting waits for this rename (the exit path takes the same guard as a folder swap).
    std::lock_guard guard(swap_guard());
    // The game may have written the file since the look read it (a login and logout during
    // a slow upload): the new text would drop what it added.
    if (stat_of(file) != seen) {
      d.remove(tmp);
      return false;
    }
    d.rename(tmp, file);
  } catch (...) {
    discard(tmp);
    throw;
  }
  sync_path(file.parent_path());
  return true;
}

// ---------------------------------- Requests ----------------------------------

std::optional<std::string> Uploader::_token() {
  if (!account_) return std::nullopt;
  try {
    return account_->token();
  } catch (const AuthError&) {
    return std::nullopt;
  }
}

std::optional<std::string> Uploader::_refresh() {
  try {
    ordered_json session = account_->refresh();
    if (session.contains("token") && session["token"].is_string())
      return session["token"].get<std::string>();
  } catch (const AuthError&) {
  }
  return std::nullopt;
}

Answer Uploader::_upload(const ordered_json& payload) {
  const std::string body = gzip(json_compact(payload), 9);
  auto token = _token();
  Answer answer = _send("/upload", body, token, true);
  if (answer.status == 401 && token && account_) answer = _send("/upload", body, _refresh(), true);
  if (answer.status != 200) {
    std::string error;
    if (auto it = answer.body.find("error"); it != answer.body.end())
      error = it->is_string() ? it->get<std::string>() : it->dump();
    throw UploadError(trim(std::to_string(answer.status) + " " + trim(error)));
  }
  return answer;
}

void Uploader::_tell_off() {
  try {
    if (_send("/sharing", R"({"on": false})", _token(), false).status == 204) told_off_ = true;
  } catch (const UploadError&) {
  }
}

void Uploader::tell_on() {
  try {
    _send("/sharing", R"({"on": true})", _token(), false);
  } catch (...) {
  }
}

Answer Uploader::_send(const std::string& path, const std::string& body,
                       const std::optional<std::string>& token, bool compressed) {
  if (send_) return send_(path, body, token, compressed);
  std::string server = settings_.get().server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  const std::string url = server + path;
  if (url.rfind("https://", 0) != 0 && !local(url))
    throw UploadError("the Trailvex server must use https");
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
  } catch (const HttpFailure& e) {
    throw UploadError(std::string("could not reach the Trailvex server: ") + e.what());
  }
  Answer answer;
  answer.status = response.status;
  if (auto parsed = parse_json(response.body); parsed && parsed->is_object())
    answer.body = std::move(*parsed);
  return answer;
}

}  // namespace trailvex
