// The apt repository publish (publish_apt.h): Debian's tools make the indexes and signatures,
// this file decides what the pool keeps and switches the suite folder in one step.
#include "publish_apt.h"
#include "publish_apt_testing.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "publish.h"
#include "publish_files.h"
#include "release_codec.h"
#include "process.h"
#include "disk.h"

namespace trailvex::publish::apt {

namespace {

namespace fs = std::filesystem;

// Runs a Debian tool and returns what it printed; PublishError naming `doing` when it cannot
// start or ends with another status than 0.
std::string run(const std::vector<std::string>& argv, const std::string& doing) {
  Spawned done;
  try {
    done = spawn(argv, SpawnOptions{true});
  } catch (const std::exception& error) {
    throw PublishError(doing + ": " + argv[0] + " could not be started (" + error.what() +
                       "; scripts/setup installs it)");
  }
  if (done.status != 0)
    throw PublishError(doing + ": " + argv[0] + " failed (exit status " +
                       std::to_string(done.status) + ")");
  return done.out;
}

bool succeeds(const std::vector<std::string>& argv) {
  try {
    return spawn(argv, SpawnOptions{true}).status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The lines of a tool's output, without their line breaks.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> primary_keys(const std::string& listing, const std::string& kind) {
  std::vector<std::string> primaries;
  bool after_key = false;
  for (const std::string& line : lines_of(listing)) {
    if (line.rfind(kind, 0) == 0) {
      after_key = true;
    } else if (line.rfind("fpr:", 0) == 0 && after_key) {
      // fpr:::::::::<fingerprint>:
      const auto parts = line.find_last_of(':', line.size() - 2);
      primaries.push_back(line.substr(parts + 1, line.size() - parts - 2));
      after_key = false;
    } else if (line.rfind("ssb:", 0) == 0 || line.rfind("sub:", 0) == 0) {
      after_key = false;
    }
  }
  return primaries;
}

namespace {

// A gpg home of its own for one use of the key: made private, removed with its agent when
// done. It is gpg's scratch room outside the repository, so it is not a write path of ours.
class GpgHome {
 public:
  GpgHome() { dir_ = make_private_folder("trailvex-gpg-"); }
  // The agent may still be removing its sockets when gpgconf returns, which stops a removal
  // midway: it is tried again until the folder is gone (a second at most).
  ~GpgHome() {
    succeeds({"gpgconf", "--homedir", dir_.string(), "--kill", "all"});
    std::error_code error;
    for (int tries = 0; tries < 20; ++tries) {
      fs::remove_all(dir_, error);
      if (!fs::exists(dir_, error)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  std::string gpg(std::vector<std::string> args, const std::string& doing) const {
    std::vector<std::string> argv = {"gpg",      "--homedir",    dir_.string(),
                                     "--batch",  "--no-tty",     "--pinentry-mode",
                                     "loopback", "--passphrase", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, doing);
  }
  fs::path path(const std::string& name) const { return dir_ / name; }
  // A file for gpgv to read, in this scratch folder (gone with it).
  fs::path scratch(const std::string& name, const std::string& bytes) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out << bytes;
    if (!out.flush()) throw PublishError("could not write into the scratch folder of gpg");
    return dir_ / name;
  }

  // The one secret key the home holds, by its fingerprint.
  std::string only_secret_key(const std::string& what) const {
    const std::vector<std::string> primaries = primary_keys(
        gpg({"--with-colons", "--list-secret-keys"}, "could not read the key " + what), "sec:");
    if (primaries.size() != 1)
      throw PublishError("the key " + what +
                         " must hold exactly one OpenPGP secret key (it holds " +
                         std::to_string(primaries.size()) + ")");
    return primaries[0];
  }

 private:
  fs::path dir_;
};

// The key file's checks: private to its owner, outside the repository, an armored OpenPGP
// secret key. The bytes themselves are never printed.
void check_key_file(const fs::path& key, const fs::path& repository) {
  std::error_code error;
  if (!fs::is_regular_file(key, error))
    throw PublishError("the repository key " + key.string() + " is not a file");
  check_private(key);
  if (!repository.empty()) {
    const fs::path inside =
        fs::weakly_canonical(key).lexically_relative(fs::weakly_canonical(repository));
    if (!inside.empty() && *inside.begin() != "..")
      throw PublishError("the repository key " + key.string() +
                         " lies inside the repository; keep it outside, where no player can "
                         "fetch it");
  }
  if (read_file(key).find("-----BEGIN PGP PRIVATE KEY BLOCK-----") == std::string::npos)
    throw PublishError("the repository key " + key.string() +
                       " is no armored OpenPGP secret key (trailvex-publish apt-keygen makes one)");
}

}  // namespace

std::vector<Stanza> stanzas(const std::string& text) {
  std::vector<Stanza> out;
  Stanza now;
  for (const std::string& line : lines_of(text)) {
    if (line.empty()) {
      if (!now.text.empty()) out.push_back(std::move(now));
      now = Stanza();
      continue;
    }
    now.text += line + "\n";
    if (line[0] == ' ' || line[0] == '\t') continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    now.fields[line.substr(0, colon)] = value;
  }
  if (!now.text.empty()) out.push_back(std::move(now));
  return out;
}

namespace {

// dpkg's order of versions.
bool newer(const std::string& a, const std::string& b) {
  return succeeds({"dpkg", "--compare-versions", a, "gt", b});
}

const std::regex NAME("[a-z0-9][a-z0-9+.-]+");
const std::regex VERSION("([0-9]+:)?[0-9][A-Za-z0-9.+~-]*");
const std::regex ARCH("[a-z0-9][a-z0-9-]*");
const std::regex SUITE("[a-z0-9][a-z0-9.-]*");

struct Deb {
  fs::path file;
  std::string package, version, arch;
  std::string pool;  // its path in the repository
};

Deb read_deb(const fs::path& file) {
  const std::string shown = file.string();
  std::error_code error;
  if (!fs::is_regular_file(file, error)) throw PublishError(shown + " is not a file");
  Stanza control;
  try {
    const auto found =
        stanzas(run({"dpkg-deb", "--field", shown, "Package", "Version", "Architecture"},
                    "could not read " + shown));
    if (found.size() != 1) throw PublishError("");
    control = found[0];
  } catch (const PublishError&) {
    throw PublishError(shown + " is not a Debian package");
  }
  Deb deb{file, control.field("Package"), control.field("Version"), control.field("Architecture"),
          ""};
  if (!std::regex_match(deb.package, NAME) || !std::regex_match(deb.version, VERSION) ||
      !std::regex_match(deb.arch, ARCH))
    throw PublishError(shown + " names a package, version or architecture apt cannot hold");
  const auto epoch = deb.version.find(':');
  const std::string plain =
      epoch == std::string::npos ? deb.version : deb.version.substr(epoch + 1);
  deb.pool = "pool/main/" + deb.package.substr(0, 1) + "/" + deb.package + "/" + deb.package + "_" +
             plain + "_" + deb.arch + ".deb";
  return deb;
}

// The app's package subscribes its players to the repository it is published into: its source
// entry names the suite published and trusts a keyring that holds this repository's key. One
// that subscribes to nothing, to another suite or with another key would, once players took it,
// leave them with no source, a suite never fed or a repository apt refuses: no update after it.
const char* const APP_PACKAGE = "trailvex";
const char* const SOURCE_ENTRY = "/etc/apt/sources.list.d/trailvex.sources";

// A file of a package unpacked at `root`, by its installed path: where it lies, or where its
// links lead inside the package; nothing when it is not there or leads outside.
std::optional<std::string> packaged_file(const fs::path& root, const std::string& path) {
  fs::path at = root / fs::path(path).relative_path();
  std::error_code error;
  for (int links = 0; links < 8; ++links) {
    const auto status = fs::symlink_status(at, error);
    if (fs::is_regular_file(status)) return read_file(at);
    if (!fs::is_symlink(status)) return std::nullopt;
    const fs::path target = fs::read_symlink(at, error);
    if (error) return std::nullopt;
    at = (target.is_absolute() ? root / target.relative_path() : at.parent_path() / target)
             .lexically_normal();
    const fs::path inside = at.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  }
  return std::nullopt;
}

// Refuses an app package whose subscription would cut its players off (above). `fingerprint`
// is the repository key's; `home` holds the scratch room the package is unpacked into.
void check_subscription(const Deb& deb, const std::string& suite, const fs::path& key,
                        const std::string& fingerprint, const GpgHome& home, int number) {
  const std::string shown = deb.file.string();
  const std::string rebuild =
      "rebuild it with scripts/package --apt-source <this repository's "
      "address> --apt-key <its public key, as trailvex-publish "
      "apt-public-key " +
      key.string() + " prints it>";
  const fs::path root = home.path("package-" + std::to_string(number));
  run({"dpkg-deb", "--extract", shown, root.string()}, "could not unpack " + shown);
  const std::optional<std::string> entry = packaged_file(root, SOURCE_ENTRY);
  const std::vector<Stanza> found = entry ? stanzas(*entry) : std::vector<Stanza>();
  if (found.size() != 1 || found[0].field("URIs").empty())
    throw PublishError(shown + " subscribes to no apt repository (it has no " + SOURCE_ENTRY +
                       "): players who took it would get no update after it; " + rebuild);
  const Stanza& source = found[0];
  if (source.field("Suites") != suite)
    throw PublishError(shown + " subscribes to the suite '" + source.field("Suites") + "', not '" +
                       suite +
                       "' published here: players who took it would look for updates there; "
                       "rebuild it with scripts/package --apt-suite " +
                       suite + " (or publish it with --suite " + source.field("Suites") + ")");
  const std::string keyring_path = source.field("Signed-By");
  const std::optional<std::string> keyring = keyring_path.empty() || keyring_path[0] != '/'
                                                 ? std::nullopt
                                                 : packaged_file(root, keyring_path);
  std::vector<std::string> keys;
  if (keyring) {
    try {
      keys = primary_keys(
          home.gpg({"--with-colons", "--show-keys",
                    home.scratch("keyring-" + std::to_string(number), *keyring).string()},
                   "could not read the keyring of " + shown),
          "pub:");
    } catch (const PublishError&) {
      keys.clear();
    }
  }
  if (std::find(keys.begin(), keys.end(), fingerprint) == keys.end())
    throw PublishError(shown + " trusts another key than this repository's (" + fingerprint +
                       "): apt would refuse every update after it; " + rebuild);
}

// The index of one architecture published now, by file name in the pool; nothing when the
// suite holds none.
std::vector<Stanza> published_index(const fs::path& suite) {
  std::vector<Stanza> out;
  std::error_code error;
  const fs::path main = suite / "main";
  if (!fs::is_directory(main, error)) return out;
  for (const auto& entry : fs::directory_iterator(main, error)) {
    const fs::path packages = entry.path() / "Packages";
    if (entry.path().filename().string().rfind("binary-", 0) != 0 ||
        !fs::is_regular_file(packages, error))
      continue;
    for (Stanza& stanza : stanzas(read_file(packages))) out.push_back(std::move(stanza));
  }
  return out;
}

std::string random_suffix() {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) throw PublishError("no secure random source");
  return sha256(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw)).substr(0, 16);
}

// The pool's packages as apt-ftparchive lists them, by their path in the repository.
std::map<std::string, Stanza> scan_pool(const fs::path& repository) {
  std::map<std::string, Stanza> out;
  const std::string listing =
      run({"env", "-C", repository.string(), "apt-ftparchive", "packages", "pool"},
          "could not list the pool of " + repository.string());
  for (Stanza& stanza : stanzas(listing)) {
    const std::string name = stanza.field("Filename");
    out[name] = std::move(stanza);
  }
  return out;
}

// Of each package and architecture, the newest version and the one before it.
std::vector<Stanza> kept(std::vector<Stanza> candidates) {
  std::map<std::pair<std::string, std::string>, std::vector<Stanza>> groups;
  for (Stanza& stanza : candidates)
    groups[{stanza.field("Package"), stanza.field("Architecture")}].push_back(std::move(stanza));
  std::vector<Stanza> out;
  for (auto& [key, versions] : groups) {
    std::sort(versions.begin(), versions.end(), [](const Stanza& a, const Stanza& b) {
      return newer(a.field("Version"), b.field("Version"));
    });
    for (size_t i = 0; i < versions.size() && i < 2; ++i) out.push_back(versions[i]);
  }
  return out;
}

struct SuiteFile {
  std::string name;  // relative to the suite folder
  std::string bytes;
};

// The indexes of the new suite: per architecture Packages and Packages.gz, both also under
// their digests, with the digests of the indexes published now kept beside them.
std::vector<SuiteFile> indexes(const std::vector<Stanza>& listed, const fs::path& old_suite) {
  std::set<std::string> arches;
  for (const Stanza& stanza : listed)
    if (stanza.field("Architecture") != "all") arches.insert(stanza.field("Architecture"));
  if (arches.empty()) arches.insert("amd64");
  std::vector<SuiteFile> out;
  for (const std::string& arch : arches) {
    std::string packages;
    for (const Stanza& stanza : listed)
      if (stanza.field("Architecture") == arch || stanza.field("Architecture") == "all")
        packages += (packages.empty() ? "" : "\n") + stanza.text;
    const std::string folder = "main/binary-" + arch + "/";
    const std::string zipped = gzip(packages);
    std::set<std::string> digests;
    const auto add = [&](const std::string& bytes) {
      const std::string digest = sha256(bytes);
      if (digests.insert(digest).second)
        out.push_back({folder + "by-hash/SHA256/" + digest, bytes});
    };
    out.push_back({folder + "Packages", packages});
    out.push_back({folder + "Packages.gz", zipped});
    add(packages);
    add(zipped);
    std::error_code error;
    for (const char* name : {"Packages", "Packages.gz"})
      if (fs::is_regular_file(old_suite / folder / name, error))
        add(read_file(old_suite / folder / name));
  }
  return out;
}

std::string release_text(const fs::path& fresh, const std::string& suite,
                         const std::vector<SuiteFile>& files) {
  std::set<std::string> arches;
  for (const SuiteFile& file : files) {
    const auto at = file.name.find("binary-");
    arches.insert(file.name.substr(at + 7, file.name.find('/', at) - at - 7));
  }
  std::string list;
  for (const std::string& arch : arches) list += (list.empty() ? "" : " ") + arch;
  const std::string field = "APT::FTPArchive::Release::";
  return run({"apt-ftparchive", "-o", field + "Origin=Trailvex", "-o", field + "Label=Trailvex",
              "-o", field + "Suite=" + suite, "-o", field + "Codename=" + suite, "-o",
              field + "Architectures=" + list, "-o", field + "Components=main", "-o",
              field + "Acquire-By-Hash=yes", "-o", field + "Description=Trailvex packages",
              // One digest, SHA-256, so that apt asks for the indexes by the digests kept.
              "-o", field + "MD5=false", "-o", field + "SHA1=false", "-o", field + "SHA512=false",
              "release", fresh.string()},
             "could not make the Release file");
}

// Signs the Release file written in `fresh` and checks both signatures with gpgv as apt does.
std::pair<std::string, std::string> signatures(const fs::path& key, const fs::path& release,
                                               const std::string& release_bytes) {
  GpgHome home;
  home.gpg({"--import", key.string()}, "could not read the key " + key.string());
  const std::string fingerprint = home.only_secret_key(key.string());
  const std::vector<std::string> as = {"--local-user", fingerprint, "--digest-algo", "SHA512"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), as.begin(), as.end());
    return args;
  };
  const std::string doing =
      "could not sign with the key " + key.string() + " (a key with a passphrase cannot be used)";
  const std::string inrelease =
      home.gpg(with({"--clearsign", "--output", "-", release.string()}), doing);
  const std::string detached =
      home.gpg(with({"--armor", "--detach-sign", "--output", "-", release.string()}), doing);
  home.gpg({"--output", home.path("public.gpg").string(), "--export", fingerprint},
           "could not export the public key");
  // What apt would see: the clear-signed text verifies and holds exactly the Release file.
  const fs::path check = home.scratch("InRelease", inrelease);
  const std::string seen =
      run({"gpgv", "--keyring", home.path("public.gpg").string(), "--output", "-", check.string()},
          "the new InRelease does not verify");
  if (seen != release_bytes && seen != release_bytes + "\n")
    throw PublishError("the new InRelease does not hold the Release file it signs");
  run({"gpgv", "--keyring", home.path("public.gpg").string(),
       home.scratch("Release.gpg", detached).string(), release.string()},
      "the new Release.gpg does not verify");
  return {inrelease, detached};
}

// Writes the new suite into a fresh folder beside <dists>/<suite> and trades places with it.
void switch_suite(const fs::path& dists, const std::string& suite,
                  const std::vector<SuiteFile>& files, const fs::path& key) {
  Disk& d = disk();
  const fs::path folder = dists / suite;
  const fs::path fresh = dists / ("." + suite + ".new-" + random_suffix());
  bool switched = false;
  try {
    std::vector<fs::path> written;
    for (const SuiteFile& file : files) {
      d.make_folder((fresh / file.name).parent_path());
      d.write(fresh / file.name, file.bytes);
      written.push_back(fresh / file.name);
    }
    const std::string release = release_text(fresh, suite, files);
    d.write(fresh / "Release", release);
    written.push_back(fresh / "Release");
    const auto [inrelease, detached] = signatures(key, fresh / "Release", release);
    d.write(fresh / "Release.gpg", detached);
    d.write(fresh / "InRelease", inrelease);
    written.push_back(fresh / "Release.gpg");
    written.push_back(fresh / "InRelease");
    d.sync_below(fresh, written);
    d.sync(fresh);
    trade_places(fresh, folder, "the repository");
    switched = true;
    d.sync(dists);
  } catch (...) {
    if (!switched) {
      try {
        d.remove(fresh);
      } catch (...) {
      }
    }
    throw;
  }
  d.remove(fresh);  // the suite that was replaced
}

// The .deb files to publish, read; two of one package and architecture are refused.
std::vector<Deb> read_debs(const std::vector<fs::path>& files) {
  std::vector<Deb> debs;
  for (const fs::path& file : files) {
    Deb deb = read_deb(file);
    for (const Deb& other : debs)
      if (other.package == deb.package && other.arch == deb.arch)
        throw PublishError("two packages of " + deb.package + " (" + deb.arch +
                           ") given: " + other.file.string() + " and " + file.string());
    debs.push_back(std::move(deb));
  }
  return debs;
}

// Before anything is written: the app's packages subscribe to this repository, with its key.
void check_subscriptions(const std::vector<Deb>& debs, const Options& options) {
  if (std::none_of(debs.begin(), debs.end(),
                   [](const Deb& deb) { return deb.package == APP_PACKAGE; }))
    return;
  GpgHome home;
  home.gpg({"--import", options.key.string()}, "could not read the key " + options.key.string());
  const std::string fingerprint = home.only_secret_key(options.key.string());
  for (size_t i = 0; i < debs.size(); ++i)
    if (debs[i].package == APP_PACKAGE)
      check_subscription(debs[i], options.suite, options.key, fingerprint, home,
                         static_cast<int>(i));
}

// Refuses what would never reach a player against what apt is told now (`before`): a package
// older than the one published, or the same version with other bytes in the pool.
void check_against_published(const fs::path& repository, const std::vector<Deb>& debs,
                             const std::vector<Stanza>& before) {
  for (const Deb& deb : debs)
    for (const Stanza& stanza : before) {
      if (stanza.field("Package") != deb.package || stanza.field("Architecture") != deb.arch)
        continue;
      if (newer(stanza.field("Version"), deb.version))
        throw PublishError(deb.file.string() + " is version " + deb.version + " of " + deb.package +
                           ", older than " + stanza.field("Version") +
                           " published now; apt keeps the newer one");
    }
  for (const Deb& deb : debs) {
    std::error_code error;
    const fs::path target = repository / deb.pool;
    if (fs::exists(target, error) && sha256(read_file(target)) != sha256(read_file(deb.file)))
      throw PublishError(deb.package + " " + deb.version + " (" + deb.arch +
                         ") is published already with other contents; apt refuses such a "
                         "package, so give the new build a new version");
  }
}

// Puts each package into the pool before any index names it: new names only, each file whole.
// Returns the pool names of all of them, relative to `repository`.
std::vector<std::string> add_to_pool(const fs::path& repository, const std::vector<Deb>& debs) {
  Disk& d = disk();
  std::vector<std::string> names;
  for (const Deb& deb : debs) {
    const fs::path target = repository / deb.pool;
    std::error_code error;
    if (!fs::exists(target, error)) {
      d.make_folder(target.parent_path());
      copy_keeping_attributes(deb.file, target);
      d.set_mode(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    }
    names.push_back(deb.pool);
  }
  return names;
}

// Removes the pool files that no index names now (older packages, the copies of stopped
// publishes); returns their names relative to `repository`.
std::vector<std::string> drop_unlisted(const fs::path& repository,
                                       const std::vector<Stanza>& listed) {
  std::set<std::string> still;
  for (const Stanza& stanza : listed) still.insert(stanza.field("Filename"));
  std::error_code error;
  std::vector<fs::path> dropped;
  if (fs::is_directory(repository / "pool", error))
    for (const auto& entry : fs::recursive_directory_iterator(repository / "pool", error)) {
      if (!entry.is_regular_file(error)) continue;
      const std::string name = entry.path().lexically_relative(repository).generic_string();
      if (!still.count(name)) dropped.push_back(entry.path());
    }
  std::vector<std::string> removed;
  for (const fs::path& file : dropped) {
    disk().remove(file);
    removed.push_back(file.lexically_relative(repository).generic_string());
  }
  return removed;
}

}  // namespace

std::string make_key(const fs::path& file, const std::string& name) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(file, error)))
    throw PublishError(file.string() + " exists already; a key is never overwritten");
  GpgHome home;
  home.gpg({"--quick-generate-key", name, "ed25519", "sign", "never"},
           "could not make the repository key");
  const std::string fingerprint = home.only_secret_key("just made");
  const std::string secret = home.gpg({"--armor", "--export-secret-keys", fingerprint},
                                      "could not export the repository key");
  const std::string pub =
      home.gpg({"--armor", "--export", fingerprint}, "could not export the public key");
  write_private_key(file, KeyPair{secret, ""});
  return pub;
}

std::string public_key(const fs::path& file) {
  check_key_file(file, {});
  GpgHome home;
  home.gpg({"--import", file.string()}, "could not read the key " + file.string());
  const std::string fingerprint = home.only_secret_key(file.string());
  return home.gpg({"--armor", "--export", fingerprint}, "could not export the public key");
}

Published publish(const Options& options) {
  if (!std::regex_match(options.suite, SUITE))
    throw PublishError("the suite " + options.suite + " is no name apt can hold");
  if (options.packages.empty()) throw PublishError("name the .deb files to publish");
  const fs::path repository = options.repository;
  check_key_file(options.key, repository);
  const std::vector<Deb> debs = read_debs(options.packages);
  check_subscriptions(debs, options);

  Disk& d = disk();
  d.make_folder(repository);
  PackageLock lock(repository, "trailvex-apt");
  const fs::path dists = repository / "dists", suite = dists / options.suite;
  d.make_folder(dists);
  remove_leftovers(dists, options.suite);

  const std::vector<Stanza> before = published_index(suite);
  check_against_published(repository, debs, before);
  std::set<std::string> wanted;
  for (const Stanza& stanza : before) wanted.insert(stanza.field("Filename"));
  for (const std::string& name : add_to_pool(repository, debs)) wanted.insert(name);
  std::vector<Stanza> candidates;
  for (auto& [name, stanza] : scan_pool(repository))
    if (wanted.count(name)) candidates.push_back(std::move(stanza));
  const std::vector<Stanza> listed = kept(std::move(candidates));

  switch_suite(dists, options.suite, indexes(listed, suite), options.key);

  Published result;
  for (const Stanza& stanza : listed)
    result.listed.push_back(stanza.field("Package") + " " + stanza.field("Version") + " " +
                            stanza.field("Architecture"));
  result.removed = drop_unlisted(repository, listed);
  return result;
}

}  // namespace trailvex::publish::apt
