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

#include "http.h"
#include "system.h"

namespace trailvex {

// ---- The ReleaseError family: every expected failure; the message is the player's text ----
class ReleaseError : public std::runtime_error {
 public:
  // What went wrong, for callers that act on it; set where the error is thrown.
  enum class Kind {
    general,          // any other failure: told to the player as it is
    missing,          // a file the build source does not have
    not_published,    // the source has no build of the package (no manifest.json)
    no_signature,     // the source has a manifest but no manifest.sig
    sign_in_needed,   // the source answered that the request needs a sign-in
    sign_in_expired,  // the source answered that the sign-in's token has expired
    auth,             // signing in or a call to the companion server failed
    cancelled,        // the player cancelled the sign-in
  };
  explicit ReleaseError(const std::string& message) : ReleaseError(Kind::general, message) {}
  ReleaseError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A build source answered that the request needs a sign-in; `code` is the server's code.
class SignInNeeded : public ReleaseError {
 public:
  SignInNeeded(const std::string& message, std::string code, Kind kind = Kind::sign_in_needed)
      : ReleaseError(kind, message), code(std::move(code)) {}
  std::string code;
};

// Signing in or a call to the companion server failed; `code` is the reason's code.
class AuthError : public ReleaseError {
 public:
  AuthError(const std::string& message, std::string code, Kind kind = Kind::auth)
      : ReleaseError(kind, message), code(std::move(code)) {}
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

// ---- Build source access ----
// progress(done, total) in bytes, called before each read; total is 0 when unknown.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

namespace release {
// One file under a build source (https base URL, loopback http, or a folder). Throws
// SignInNeeded or ReleaseError with the player's message.
std::string fetch(const std::string& source, const std::string& name, std::int64_t limit = MAX_ZIP,
                  const std::optional<std::string>& token = std::nullopt,
                  const Progress& progress = nullptr);
}  // namespace release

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

// A signed build's manifest, read once where it comes in: by `verify_manifest`
// (after the signature) or `read_manifest` (the form alone), and by the
// installer from its record. The fields are the ones the app acts on; `json` is
// the manifest as it came, keys in their order, so a record of it is stored
// back as it was published.
struct Manifest {
  struct Zip {
    std::string name;
    std::string sha256;
    bool operator==(const Zip&) const = default;
  };
  std::string package;
  std::string build;
  std::optional<std::string> version;
  std::optional<std::string> channel;
  std::optional<std::string> edition;
  std::optional<std::string> published;  // YYYY-MM-DDTHH:MM:SSZ
  Zip zip;                               // empty in a record that has none
  std::vector<std::string> addons;
  std::map<std::string, std::string> files;  // relative path -> SHA-256 (lower-case hex)
  ordered_json notes;                        // release notes as published (null when none)
  ordered_json history;                      // earlier releases as published (null when none)
  ordered_json json;

  // The version label: `version`, else the build id.
  const std::string& label() const { return version ? *version : build; }
  // `channel`, "release" when it has none (or an empty one).
  std::string channel_name() const {
    return channel && !channel->empty() ? *channel : std::string("release");
  }
  bool operator==(const Manifest&) const = default;
};

// The form check: every field the app reads is present and of its kind
// (`package`, `build`, `zip` with a name and a SHA-256, `addons` texts, `files`
// SHA-256s; `version`, `channel`, `edition`, `published` texts when present,
// `published` always for an app build). ReleaseError "the build's manifest is
// malformed: ..." otherwise. Checks no signature: a manifest from the network
// goes through `verify_manifest`.
Manifest read_manifest(const ordered_json& json);
// The installer's record of an installed build (a manifest it verified before):
// `package`, `build`, `files` and `addons` of the right kinds, the rest taken
// when it is of its kind. Nothing when it is not that.
std::optional<Manifest> read_record(const ordered_json& json);

// The manifest check: signed by a trusted key, of this app's format, of the
// form above, of `package` when given, naming only the package's folders and
// safe paths.
Manifest verify_manifest(std::string_view raw, std::string_view signature,
                         const std::optional<std::vector<std::string>>& keys = std::nullopt,
                         const std::optional<std::string>& package = std::nullopt);
std::string safe_path(const std::string& name, const std::string& package);
Files unpack(const Manifest& manifest, std::string_view zipped);

namespace release {
// The verified manifest of the source's build of `package`. A source without
// one throws Kind::not_published (no manifest.json) or Kind::no_signature (no
// manifest.sig).
Manifest latest(const std::string& source, const std::string& package,
                const std::optional<std::vector<std::string>>& keys = std::nullopt,
                const std::optional<std::string>& token = std::nullopt);
// The verified files of the build that the verified `manifest` describes; `progress` is
// handed to fetch.
Files download(const std::string& source, const Manifest& manifest,
               const std::optional<std::string>& token = std::nullopt,
               const Progress& progress = nullptr);
}  // namespace release

}  // namespace trailvex
