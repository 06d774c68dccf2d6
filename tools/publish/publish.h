// The maker's side of signed builds: Ed25519 key pairs, archives, signed manifests written
// into a build-source folder. The app's own checks run on every build before it is written,
// so a build this makes is one the app accepts, and one the app would refuse is refused here
// with the app's reason.
//
// Errors: PublishError for the maker's mistakes (a file that exists, a missing folder);
// ReleaseError (the app's own messages) for a build the app would refuse.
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
// Writes the private key with mode 0600; PublishError when the file exists already.
void write_private_key(const std::filesystem::path& file, const KeyPair& key);
KeyPair read_private_key(const std::filesystem::path& file);
// The base64 Ed25519 signature (88 characters) of `data`.
std::string sign(const KeyPair& key, std::string_view data);

// One entry of an archive made for tests and builds.
struct ZipEntry {
  std::string name;  // a name ending in "/" makes a directory entry
  std::string bytes;
  bool store = false;           // no compression
  std::string password;         // non-empty: AES-256 encrypted
};
// A ZIP archive of the entries, in order, with fixed times so equal input gives equal bytes.
std::string zip_entries(const std::vector<ZipEntry>& entries);
// A ZIP of a build's files (deflated, in path order).
std::string zip_files(const Files& files);

struct BuildOptions {
  std::string package;
  std::string version;    // empty: absent
  std::string channel;    // empty: absent (release)
  std::string edition;    // empty: absent
  std::string published;  // empty: now, as YYYY-MM-DDTHH:MM:SSZ
  std::optional<ordered_json> notes;
  std::string build;      // empty: the first 8 hex digits of the archive's SHA-256
};

struct Published {
  ordered_json manifest;
  std::string manifest_bytes;
  std::string signature;  // manifest.sig's text
  std::string zipped;
  std::filesystem::path folder;  // <source>/<package>
};

// Makes a signed build of `files` (relative path -> bytes) and writes it into
// <source>/<package>/: the archive, manifest.sig and manifest.json. The previous build's
// `history` is kept, with the previous build put in front. Throws ReleaseError with the
// app's message for a build the app would refuse; nothing is written then.
Published publish_files(const std::filesystem::path& source, const KeyPair& key,
                        const BuildOptions& options, const Files& files);

// The files of addon folders (each becomes "<folder name>/...") or of one app file.
Files collect(const std::vector<std::filesystem::path>& inputs, const std::string& package);

// Writes a build's three files as given (for builds that are made by hand, such as hostile
// test builds). `zip_name` is the archive's file name in the package folder.
void write_build(const std::filesystem::path& source, const std::string& package,
                 std::string_view manifest_bytes, std::string_view signature,
                 const std::string& zip_name, std::string_view zipped);

// The manifest text as this tool writes it (indented JSON, ASCII only, final line break).
std::string manifest_text(const ordered_json& manifest);

}  // namespace trailvex::publish
