// trailvex-devserver: a companion server for local use. It binds 127.0.0.1 only, stands in
// for Discord with a page of its own, serves a build-source folder and stores uploads in
// SQLite. It is a tool for the demo and the end-to-end tests, not a production server.
//
// Threads: cpp-httplib runs each request on a worker of its pool, so every shared object
// here (tokens, the upload store, the log) guards itself with a mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

struct sqlite3;

namespace trailvex {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// ---- Options ----
struct DevOptions {
  int port = 0;                        // 0: the system chooses
  std::optional<fs::path> builds;      // served under /builds/
  std::optional<fs::path> catalog;     // the catalog answers; else one made from the registry
  std::optional<fs::path> db;          // the upload store; else an in-memory database
  std::string name = "Tester";         // who "signs in"
  std::set<std::string> members_only;  // packages whose builds need a member token
  std::int64_t token_life = 7 * 24 * 3600;
  bool help = false;
};

// A command line the server cannot run with; the message says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

DevOptions parse_options(int argc, char** argv);  // throws UsageError
std::string usage();

// ---- Tokens ----
// Tokens live only in memory and only as SHA-256 digests: a restart signs everybody out.
struct Holder {
  std::string name;
  bool member = false;
  std::int64_t expires_at = 0;
};

enum class TokenState { missing, unknown, expired, valid };

struct Caller {
  TokenState state = TokenState::missing;
  Holder holder;       // set when valid
  std::string digest;  // the token's digest when one was sent
};

struct Issued {
  std::string token;
  std::int64_t expires_at = 0;
};

class Tokens {
 public:
  explicit Tokens(std::int64_t life) : life_(life) {}
  Issued issue(const std::string& name, bool member);
  // Who sent the request, from its "Authorization: Bearer" header.
  Caller identify(const httplib::Request& req) const;
  // Trades a valid token for a new one; the old one stops working at once. Nothing when the
  // token is unknown or expired (also when a concurrent refresh already used it).
  std::optional<std::pair<Issued, Holder>> rotate(const std::string& digest);
  void revoke(const std::string& digest);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Holder> by_digest_;
  std::int64_t life_;
};

// The error code of a 401 for a caller without a usable token.
std::string refusal_code(const Caller& caller);

// ---- Upload store ----
class BadRequest : public std::runtime_error {
 public:
  BadRequest(int status, const std::string& code) : std::runtime_error(code), status(status) {}
  int status;
};

struct UploadAnswer {
  std::int64_t upto = 0;
  std::int64_t stored = 0;
  std::int64_t feedback_upto = 0;
};

class UploadStore {
 public:
  // ":memory:" or a file path; creates the tables. Throws std::runtime_error.
  explicit UploadStore(const std::string& path);
  ~UploadStore();
  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  // Stores each row and feedback item once per slot (and epoch) and id. Throws BadRequest
  // for a payload of the wrong form, std::runtime_error when the database fails.
  UploadAnswer upload(const std::string& install, const std::optional<std::string>& account,
                      const nlohmann::json& payload);
  void sharing(const std::string& install, bool on);

 private:
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

// ---- Helpers ----
std::string html_escape(std::string_view text);
std::string url_encode(std::string_view text);  // every byte but A-Z a-z 0-9 - . _ ~
std::string base64url(const unsigned char* data, std::size_t size);
std::string random_token();  // 32 bytes of OpenSSL's RAND_bytes, URL-safe base64
// Inflates a gzip body; BadRequest 400 "bad_gzip" for a broken one, 413 "too_large" past
// `limit` bytes of output.
std::string inflate_body(std::string_view data, std::size_t limit);
void send_json(httplib::Response& res, int status, const ordered_json& body);
std::int64_t unix_now();

// One log line for a request: time, method, path, the query with only harmless values shown
// (port, as, error), status. Control characters are escaped so a request cannot forge lines.
std::string log_line(const httplib::Request& req, const httplib::Response& res);
// Writes a line to stdout and flushes; safe from any thread.
void log_out(const std::string& line);

// ---- Routes ----
struct DevServer {
  DevOptions options;
  Tokens tokens;
  UploadStore store;
  explicit DevServer(DevOptions o);
};

void add_signin_routes(httplib::Server& server, DevServer& dev);
void add_catalog_routes(httplib::Server& server, DevServer& dev);
void add_build_routes(httplib::Server& server, DevServer& dev);
void add_upload_routes(httplib::Server& server, DevServer& dev);

// The catalog answer for a caller with a usable token or none. Throws std::runtime_error
// when the catalog file cannot be read or has the wrong form.
ordered_json catalog_for(const DevOptions& options, const Caller& caller);

// Exposed for the header hygiene of every request (see main.cpp).
inline constexpr const char* RAW_ENCODING = "X-Devserver-Raw-Content-Encoding";

}  // namespace trailvex
