// The maker's apt repository: the Debian packages of the app, published where players' apt
// finds them, signed with an OpenPGP key of its own (not the Ed25519 key of the builds).
//
// Layout, as apt reads it (one component, "main"):
//   <repository>/pool/main/<p>/<package>/<package>_<version>_<arch>.deb
//   <repository>/dists/<suite>/InRelease            Release clear-signed: what apt reads first
//   <repository>/dists/<suite>/Release, Release.gpg the same, and its detached signature
//   <repository>/dists/<suite>/main/binary-<arch>/Packages, Packages.gz
//   <repository>/dists/<suite>/main/binary-<arch>/by-hash/SHA256/<digest>
// The indexes are made by Debian's apt-ftparchive, the signatures by gpg, and each signature is
// checked with gpgv against the key's public half, as apt checks it, before anything is
// switched.
//
// A publish never changes what apt reads piece by piece. The packages go into the pool first
// under their own names (a new version never replaces a file a player may be downloading);
// then the whole suite folder is made afresh beside the one published now and the two trade
// places in one step (Disk::exchange), so an `apt update` reads the old InRelease and indexes
// or the new ones, never a mix. Release announces Acquire-By-Hash, and the new suite folder
// still holds the previous indexes under their digests, so an apt that read the old InRelease
// just before the switch still gets the indexes it names. The pool keeps, of each package and
// architecture, the newest version and the one before it (listed in both); older files go
// after the switch. Every file operation goes through disk(); a publish holds
// <repository>/.trailvex-apt.lock from reading the suite published now to the end, and clears
// what a stopped publish left (dists/.<suite>.new-*, pool files no index names).
//
// The key: an armored OpenPGP secret key without a passphrase, in a file of mode 0600 that
// lies outside the repository. It is used in a scratch gpg home (mode 0700, in the system's
// temporary folder) that is removed, with its agent stopped, when the publish ends.
//
// Errors: PublishError (publish.h) with the reason; the repository is unchanged then but for
// packages added to the pool that no index names yet.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trailvex::publish::apt {

// The user id of a repository key that `make_key` writes unless told otherwise.
inline constexpr const char* KEY_NAME = "Trailvex archive signing key";

// Makes an OpenPGP key pair (Ed25519, signing only), writes its secret half armored with mode
// 0600 (an existing file is never overwritten) and returns its public half armored, the key a
// package subscribes with. PublishError when gpg fails or the file exists.
std::string make_key(const std::filesystem::path& file, const std::string& name = KEY_NAME);

// The armored public half of a repository key file, after the checks `publish` makes of it.
std::string public_key(const std::filesystem::path& file);

struct Options {
  std::filesystem::path repository;
  std::filesystem::path key;
  std::string suite = "stable";
  std::vector<std::filesystem::path> packages;  // .deb files
};

struct Published {
  std::vector<std::string> listed;   // "<package> <version> <arch>", what the indexes name
  std::vector<std::string> removed;  // pool files dropped (older than the previous version)
};

// Publishes the packages into the repository (made when missing) as the header says. Refused,
// with nothing switched: a file that is no Debian package, a name or version apt cannot hold,
// a version older than the one published now of that package, the same version with other
// bytes, two packages of one name and architecture, a key file that others can read, that lies
// inside the repository or that holds no single OpenPGP secret key.
Published publish(const Options& options);

}  // namespace trailvex::publish::apt
