// Releases: the package registry, the error family, fetching from a build source, and
// verifying and unpacking a signed build.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "system.h"

namespace trailvex {

// ---- The ReleaseError family: every expected failure; the message is the player's text ----
class ReleaseError : public std::runtime_error {
 public:
  explicit ReleaseError(const std::string& message) : std::runtime_error(message) {}
};

// A build source answered that the request needs a sign-in; `code` is the server's code.
class SignInNeeded : public ReleaseError {
 public:
  SignInNeeded(const std::string& message, std::string code)
      : ReleaseError(message), code(std::move(code)) {}
  std::string code;
};

// Signing in or a call to the companion server failed; `code` is the reason's code.
class AuthError : public ReleaseError {
 public:
  AuthError(const std::string& message, std::string code)
      : ReleaseError(message), code(std::move(code)) {}
  std::string code;
};

// ---- Registry ----
struct Package {
  std::string name;
  std::string game;
  std::string about;
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, std::string>> renamed;  // old folder -> new folder
  std::vector<std::pair<std::string, std::vector<std::string>>> editions;
  std::vector<std::string> needs;
};

struct ComingPackage {
  std::string name;
  std::string game;
  std::string about;
};

// Ordered tables: a vector of (id, record) keeps the registry's order.
extern const std::vector<std::pair<std::string, Package>> PACKAGES;
extern const std::vector<std::pair<std::string, std::string>> EDITION_NAMES;
extern const std::vector<std::string> RETIRED;
extern const std::vector<std::pair<std::string, ComingPackage>> COMING;
extern const std::vector<std::string> NEVER;

// Looks up an addon package; nullptr when the registry has no such id.
const Package* find_package(const std::string& id);
const ComingPackage* find_coming(const std::string& id);
// The edition's display name, or empty when the id is unknown.
std::string edition_name(const std::string& edition);

inline const std::string APP_NAME = "Trailvex";
inline const std::string APP = "companion";
inline const std::string APP_FILE = APP_NAME + ".exe";
inline const std::string APP_MAC = "companion-mac";
inline const std::string APP_MAC_FILE = "Trailvex-Mac.zip";
extern const std::vector<std::pair<std::string, std::string>> APP_DOWNLOADS;
extern const std::vector<std::pair<std::string, std::string>> APP_FILES;
// The app package's one file, or empty when `id` is not an app package.
std::string app_file(const std::string& id);
bool is_app_package(const std::string& id);

inline constexpr std::int64_t MAX_ZIP = 20'000'000;
inline constexpr std::int64_t MAX_UNPACKED = 40'000'000;
inline constexpr std::int64_t MAX_APP = 150'000'000;
inline constexpr int TRIES = 5;
inline constexpr int FORMAT = 1;

// "companion-mac" on macOS, "companion" elsewhere.
std::string app_package();
// SHA-256 as 64 lower-case hex characters.
std::string sha256(std::string_view data);
// The folders a package owns (empty for an app package); ReleaseError for an unknown id.
std::vector<std::string> folders(const std::string& package);

// ---- HTTP and build source access ----
// progress(done, total) in bytes, called before each read; total is 0 when unknown.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// True when `url` begins with "http://" and its host is 127.0.0.1 or localhost.
bool local(const std::string& url);

// One file under a build source (https base URL, loopback http, or a folder). Throws
// SignInNeeded or ReleaseError with the player's message.
std::string fetch(const std::string& source, const std::string& name,
                  std::int64_t limit = MAX_ZIP,
                  const std::optional<std::string>& token = std::nullopt,
                  const Progress& progress = nullptr);

// One exchange with the companion server (account, catalog, uploads). Follows the app's
// rules: User-Agent "TolvaneCoachCompanion", "Authorization: Bearer" when `token` is set
// (never sent to another host after a redirect), only https or loopback http (redirects
// likewise), TLS verification on, 30 s connection time-out and 30 s per wait for data.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond User-Agent/Authorization
  std::optional<std::string> token;
  std::string body;
  std::int64_t limit = 1'000'000;  // body bytes kept; the rest is not read
};
struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's reason phrase (may be empty)
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool truncated = false;  // the body went past `limit`
  // The first header of that (lower-case) name, or empty.
  std::string header(const std::string& name) const;
};
// A transport failure (refused, lost connection, time-out, not https); the message is the
// HTTP layer's description. Status codes are answers, not failures.
class HttpFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
HttpResponse http_send(const HttpRequest& request);

// ---- gzip bodies ----
// A gzip stream of `data` at that zlib level.
std::string gzip(std::string_view data, int level = 9);
// A gzip stream that cannot be inflated whole within the limit; `too_large` tells the limit
// from a broken or cut stream.
struct GzipError : std::runtime_error {
  GzipError(const std::string& what, bool too_large)
      : std::runtime_error(what), too_large(too_large) {}
  bool too_large;
};
// Inflates one whole gzip stream, never holding more than `limit` bytes of output.
std::string gunzip(std::string_view data, std::size_t limit = SIZE_MAX);

// ---- Signed builds ----
// Relative path ("Folder/file.lua") -> bytes, each already matched against its manifest.
using Files = std::map<std::string, std::string>;

// The trusted keys (base64, raw 32-byte Ed25519) built into this copy.
extern const std::vector<std::string> TRUSTED_KEYS;

// Strict standard base64 (only the 64 characters, correct padding, nothing after it);
// nothing when the text is not that.
std::optional<std::string> decode_base64(std::string_view text);

ordered_json verify_manifest(std::string_view raw, std::string_view signature,
                             const std::optional<std::vector<std::string>>& keys = std::nullopt,
                             const std::optional<std::string>& package = std::nullopt);
std::string safe_path(const std::string& name, const std::string& package);
Files unpack(const ordered_json& manifest, std::string_view zipped);
ordered_json latest(const std::string& source, const std::string& package,
                    const std::optional<std::vector<std::string>>& keys = std::nullopt,
                    const std::optional<std::string>& token = std::nullopt);
Files download(const std::string& source, const ordered_json& manifest,
               const std::optional<std::string>& token = std::nullopt,
               const Progress& progress = nullptr);
std::pair<ordered_json, Files> load(const std::string& source, const std::string& package,
                                    const std::optional<std::vector<std::string>>& keys = std::nullopt,
                                    const std::optional<std::string>& token = std::nullopt);

}  // namespace trailvex
