// The maker's side of signed builds: Ed25519 key pairs, archives, signed
// manifests written into a build-source folder. The app's own checks run on
// every build before it is written, so a build this makes is one the app
// accepts, and one the app would refuse is refused here with the app's reason.
//
// Players' apps read <source>/<package>/manifest.json and manifest.sig with two
// requests, so a publish never changes the two one by one: the new build is
// written whole into a fresh folder beside the package folder, which then
// trades places with the package folder in one step (Disk::exchange). Whatever
// happens to a publish, the source holds the old build or the new one. Every
// file operation goes through disk(), and a publish holds a lock on the package
// (flock on <source>/.<package>.lock) from reading the build now published to
// the switch, so two publishes at once run one after the other.
//
// Errors: PublishError for the maker's mistakes (a file that exists, a missing
// folder); Error (the app's own messages) for a build the app would
// refuse.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "release.h"

namespace trailvex::publish {

class PublishError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct KeyPair {
  std::string private_pem;  // PKCS#8 PEM; a secret: never print or log it
  std::string public_key;   // base64 of the raw 32-byte key, the form the app trusts
};

// A new Ed25519 key pair, in memory.
KeyPair make_key();
// The pair of a PEM private key; PublishError when it is not an Ed25519 key.
KeyPair key_from_pem(const std::string& private_pem);
// Writes the private key with mode 0600; PublishError when the file exists
// already.
void write_private_key(const std::filesystem::path& file, const KeyPair& key);
// PublishError when the file is not a private Ed25519 key, is encrypted, or can
// be read by anyone but its owner.
KeyPair read_private_key(const std::filesystem::path& file);
// True when `bytes` hold a private key in PEM form (any kind, this tool's keys
// included) or an armored OpenPGP secret key (the apt repository's key).
bool holds_private_key(std::string_view bytes);
// The base64 text is a 32-byte key: the form the app trusts.
bool is_public_key(const std::string& text);
// The base64 Ed25519 signature (88 characters) of `data`.
std::string sign(const KeyPair& key, std::string_view data);

// One entry of an archive made for tests and builds.
struct ZipEntry {
  std::string name;  // a name ending in "/" makes a directory entry
  std::string bytes;
  bool store = false;    // no compression
  std::string password;  // non-empty: AES-256 encrypted
};
// A ZIP archive of the entries, in order, with fixed times so equal input gives
// equal bytes.
std::string zip_entries(const std::vector<ZipEntry>& entries);
// A ZIP of a build's files (deflated, in path order).
std::string zip_files(const Files& files);

// Days from publishing to a manifest's `expires` unless the maker chooses.
inline constexpr int EXPIRES_AFTER_DAYS = 30;

struct BuildOptions {
  std::string package;
  std::string version;    // empty: absent
  std::string channel;    // empty: absent (release)
  std::string edition;    // empty: absent
  std::string published;  // empty: now, as YYYY-MM-DDTHH:MM:SSZ
  // When players stop trusting the manifest unless it is refreshed (`refresh`); empty:
  // EXPIRES_AFTER_DAYS after `published`. Must be later than `published`.
  std::string expires;
  std::optional<ordered_json> notes;
  std::string build;  // empty: the first 8 hex digits of the archive's SHA-256
  // The public keys the app trusts. The build's key must be one of them, or the
  // key that signed the build published now at the source.
  std::vector<std::string> trusted;
  // Lets a build be published that is older than the build published now
  // (players keep the newer one); only for test sources.
  bool allow_earlier = false;
};

struct Published {
  ordered_json manifest;
  std::string manifest_bytes;
  std::string signature;  // manifest.sig's text
  std::string zipped;
  std::filesystem::path folder;      // <source>/<package>
  std::vector<std::string> notices;  // what the maker should know (history trimmed, ...)
};

// Makes a signed build of `files` (relative path -> bytes) and switches
// <source>/<package>/ to it: the archive, manifest.sig, manifest.json and the
// previous build's archive (players may still be downloading it); older
// archives are dropped. The previous build's `history` is kept, with the
// previous build put in front, the oldest entries dropped when the manifest
// would pass 1 MB. Throws Error with the app's message for a build the
// app would refuse, PublishError for one players would refuse otherwise (a name
// Windows cannot hold, a private key, a date before the build published now, a
// key the app does not trust); the source is unchanged then.
Published publish_files(const std::filesystem::path& source, const KeyPair& key,
                        const BuildOptions& options, const Files& files);

// Signs the build published now again with a new `expires` (empty: EXPIRES_AFTER_DAYS from
// now) and nothing else changed, so players who check a source that keeps serving one build
// can tell it is still looked after. The build must verify with `trusted` or with `key` (the
// key that signed it), and `expires` must be in the future and a real moment; its archives
// stay. Switched in as a publish is, under the package's lock; PublishError otherwise, and
// the source is unchanged then.
Published refresh_build(const std::filesystem::path& source, const std::string& package,
                        const KeyPair& key, const std::string& expires = "",
                        const std::vector<std::string>& trusted = {});

// Now, as YYYY-MM-DDTHH:MM:SSZ.
std::string now_text();
// `time` ("YYYY-MM-DDTHH:MM:SSZ", a real moment) moved by `days`.
std::string days_after(const std::string& time, int days);

struct Collected {
  Files files;
  std::vector<std::string> skipped;  // dot-files, dot-folders and editor backups left out
};
// The files of addon folders (each becomes "<folder name>/...") or of one app
// file. Refuses a folder the package does not own before reading it, two
// folders of one name, a folder holding `source`, and links.
Collected collect(const std::vector<std::filesystem::path>& inputs, const std::string& package,
                  const std::filesystem::path& source = {});

// A build whose deepest path below Interface\AddOns passes DEEP_PATH characters (counted as
// Windows counts them) is published with a notice saying which path and how long: in a game
// folder of more than 42 characters the whole path passes 260, where Windows tools that do
// not take long paths fail on it. The app itself handles such paths.
inline constexpr size_t DEEP_PATH = 200;
std::optional<std::string> deep_path_notice(const Files& files);

// "YYYY-MM-DDTHH:MM:SSZ" naming a real moment (a day the month has, hours below
// 24, ...).
bool valid_time(const std::string& text);

// Writes a build's three files as given (for builds that are made by hand, such
// as hostile test builds), switching the package folder as a publish does,
// without its checks. `zip_name` is the archive's file name in the package
// folder.
void write_build(const std::filesystem::path& source, const std::string& package,
                 std::string_view manifest_bytes, std::string_view signature,
                 const std::string& zip_name, std::string_view zipped);

// The manifest text as this tool writes it (indented JSON, ASCII only, final
// line break).
std::string manifest_text(const ordered_json& manifest);

}  // namespace trailvex::publish
