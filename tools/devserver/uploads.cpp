// POST /upload and POST /sharing, and the SQLite store behind them.
//
// Rows are kept once per (slot, id) and feedback items once per (slot, epoch, id), so a
// payload sent twice (the app repeats an upload whose answer it did not get) stores nothing
// the second time. Every statement binds its values; no SQL text is built from input.
#include <sqlite3.h>

#include "devserver.h"

namespace trailvex {

namespace {

const std::size_t MAX_BODY = 20'000'000;      // a gzip body as it arrives
const std::size_t MAX_INFLATED = 64'000'000;  // the JSON once inflated

const char* SCHEMA = R"(
CREATE TABLE IF NOT EXISTS rows (
  slot TEXT NOT NULL, id INTEGER NOT NULL, install TEXT NOT NULL, account TEXT,
  data TEXT NOT NULL, received INTEGER NOT NULL, PRIMARY KEY (slot, id));
CREATE TABLE IF NOT EXISTS feedback (
  slot TEXT NOT NULL, epoch TEXT NOT NULL, id INTEGER NOT NULL, install TEXT NOT NULL,
  account TEXT, data TEXT NOT NULL, received INTEGER NOT NULL, PRIMARY KEY (slot, epoch, id));
CREATE TABLE IF NOT EXISTS chars (
  slot TEXT PRIMARY KEY, data TEXT NOT NULL, updated INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sharing (
  install TEXT PRIMARY KEY, "on" INTEGER NOT NULL, updated INTEGER NOT NULL);
)";

// One prepared statement, finalised on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail();
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, const std::string& text) {
    check(
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, i, value));
    return *this;
  }
  Statement& bind(int i, const std::optional<std::string>& text) {
    if (text) return bind(i, *text);
    check(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // Makes the statement ready to run again with new values.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // Runs a statement that returns no rows.
  void run() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) fail();
  }
  // Runs a statement that returns one integer.
  std::int64_t integer() {
    if (sqlite3_step(stmt_) != SQLITE_ROW) fail();
    return sqlite3_column_int64(stmt_, 0);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail();
  }
  [[noreturn]] void fail() {
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "failed";
    sqlite3_free(error);
    throw std::runtime_error("database: " + message);
  }
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// A counting id: an integer that fits in SQLite's 64 bits.
std::optional<std::int64_t> item_id(const nlohmann::json& item) {
  if (!item.is_object() || !item.contains("id")) return std::nullopt;
  const auto& id = item["id"];
  if (id.is_number_unsigned()) {
    auto value = id.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

bool good_slot(const nlohmann::json& slot) {
  if (!slot.is_string()) return false;
  const auto& text = slot.get_ref<const std::string&>();
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

bool good_install(const std::string& install) {
  if (install.size() != 32) return false;
  for (char c : install) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A list member that may be absent; anything else of the wrong kind is refused.
const nlohmann::json& list_or_empty(const nlohmann::json& payload, const char* key,
                                    const char* code) {
  static const nlohmann::json EMPTY = nlohmann::json::array();
  if (!payload.contains(key) || payload[key].is_null()) return EMPTY;
  if (!payload[key].is_array()) throw BadRequest(400, code);
  return payload[key];
}

}  // namespace

UploadStore::UploadStore(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("could not open the upload database " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, 10000);
  try {
    exec(db_, SCHEMA);
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

UploadStore::~UploadStore() { sqlite3_close(db_); }

UploadAnswer UploadStore::upload(const std::string& install,
                                 const std::optional<std::string>& account,
                                 const nlohmann::json& payload) {
  if (!payload.is_object()) throw BadRequest(400, "not_an_object");
  if (!payload.contains("v") || payload["v"] != 1) throw BadRequest(400, "unsupported_version");
  if (!payload.contains("slot") || !good_slot(payload["slot"])) throw BadRequest(400, "bad_slot");
  const std::string slot = payload["slot"];
  const auto& rows = list_or_empty(payload, "rows", "bad_rows");
  const auto& chars = list_or_empty(payload, "chars", "bad_chars");
  std::optional<std::string> epoch;
  const nlohmann::json* items = nullptr;
  if (payload.contains("feedback") && !payload["feedback"].is_null()) {
    const auto& feedback = payload["feedback"];
    if (!feedback.is_object() || !feedback.contains("epoch") || !feedback["epoch"].is_string() ||
        !feedback.contains("items") || !feedback["items"].is_array()) {
      throw BadRequest(400, "bad_feedback");
    }
    epoch = feedback["epoch"].get<std::string>();
    items = &feedback["items"];
  }

  const std::int64_t now = unix_now();
  UploadAnswer answer;
  std::lock_guard lock(mutex_);
  exec(db_, "BEGIN IMMEDIATE");
  try {
    Statement insert(db_,
                     "INSERT OR IGNORE INTO rows (slot, id, install, account, data, received) "
                     "VALUES (?, ?, ?, ?, ?, ?)");
    for (const auto& row : rows) {
      auto id = item_id(row);
      if (!id) continue;  // not a counting row: the app never removes it, so neither store it
      insert.reset();
      insert.bind(1, slot).bind(2, *id).bind(3, install).bind(4, account);
      insert.bind(5, compact(row)).bind(6, now).run();
      answer.stored += sqlite3_changes(db_);
    }
    if (!rows.empty()) {
      Statement keep(db_,
                     "INSERT INTO chars (slot, data, updated) VALUES (?, ?, ?) "
                     "ON CONFLICT (slot) DO UPDATE SET data = excluded.data, "
                     "updated = excluded.updated");
      keep.bind(1, slot).bind(2, compact(chars)).bind(3, now).run();
    }
    if (items) {
      Statement keep(
          db_,
          "INSERT OR IGNORE INTO feedback (slot, epoch, id, install, account, data, received) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)");
      for (const auto& item : *items) {
        auto id = item_id(item);
        if (!id) continue;
        keep.reset();
        keep.bind(1, slot).bind(2, *epoch).bind(3, *id).bind(4, install).bind(5, account);
        keep.bind(6, compact(item)).bind(7, now).run();
      }
      Statement top(db_, "SELECT COALESCE(MAX(id), 0) FROM feedback WHERE slot = ? AND epoch = ?");
      answer.feedback_upto = top.bind(1, slot).bind(2, *epoch).integer();
    }
    Statement top(db_, "SELECT COALESCE(MAX(id), 0) FROM rows WHERE slot = ?");
    answer.upto = top.bind(1, slot).integer();
    exec(db_, "COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return answer;
}

void UploadStore::sharing(const std::string& install, bool on) {
  std::lock_guard lock(mutex_);
  Statement keep(db_,
                 "INSERT INTO sharing (install, \"on\", updated) VALUES (?, ?, ?) "
                 "ON CONFLICT (install) DO UPDATE SET \"on\" = excluded.\"on\", "
                 "updated = excluded.updated");
  keep.bind(1, install).bind(2, std::int64_t{on ? 1 : 0}).bind(3, unix_now()).run();
}

namespace {

// The request's JSON: inflated when it came gzip-encoded (the header was set aside before
// cpp-httplib could inflate it without a bound, see main.cpp).
nlohmann::json request_json(const httplib::Request& req) {
  std::string encoding = req.get_header_value(RAW_ENCODING);
  std::string body;
  if (encoding == "gzip") {
    body = inflate_body(req.body, MAX_INFLATED);
  } else if (encoding.empty() || encoding == "identity") {
    body = req.body;
  } else {
    throw BadRequest(415, "unsupported_encoding");
  }
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw BadRequest(400, "bad_json");
  return parsed;
}

std::string install_of(const httplib::Request& req) {
  std::string install = req.get_header_value("X-TVX-Install");
  if (!good_install(install)) throw BadRequest(400, "bad_install");
  return install;
}

template <typename Work>
void answering(httplib::Response& res, Work work) {
  try {
    work();
  } catch (const BadRequest& e) {
    send_json(res, e.status, {{"error", e.what()}});
  }
}

}  // namespace

void add_upload_routes(httplib::Server& server, DevServer& dev) {
  server.set_payload_max_length(MAX_BODY);
  server.Post("/upload", [&dev](const httplib::Request& req, httplib::Response& res) {
    answering(res, [&] {
      Caller caller = dev.tokens.identify(req);
      // A token that no longer works gets a 401 so the app refreshes once and retries; no
      // token at all is an anonymous upload.
      if (caller.state == TokenState::unknown || caller.state == TokenState::expired) {
        return send_json(res, 401, {{"error", refusal_code(caller)}});
      }
      std::string install = install_of(req);
      nlohmann::json payload = request_json(req);
      std::optional<std::string> account;
      if (caller.state == TokenState::valid) account = caller.holder.name;
      UploadAnswer answer = dev.store.upload(install, account, payload);
      send_json(res, 200,
                {{"upto", answer.upto},
                 {"stored", answer.stored},
                 {"feedback_upto", answer.feedback_upto}});
    });
  });
  // Sharing changes are taken with any token or none: the app does not retry them after a
  // refresh, and refusing one would only make it ask again at every look.
  server.Post("/sharing", [&dev](const httplib::Request& req, httplib::Response& res) {
    answering(res, [&] {
      std::string install = install_of(req);
      nlohmann::json body = request_json(req);
      if (!body.is_object() || !body.contains("on") || !body["on"].is_boolean()) {
        throw BadRequest(400, "bad_request");
      }
      dev.store.sharing(install, body["on"].get<bool>());
      res.status = 204;
    });
  });
}

}  // namespace trailvex
