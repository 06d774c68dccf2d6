// The maker's apt repository as players' apt reads it: a publish stopped at any of its disk
// operations leaves a repository that apt takes whole (the old one or the new one), the pool
// keeps the previous package for players still downloading it, and what apt would refuse or
// never offer is refused before anything is switched.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "kit/checks.h"
#include "kit/fault_disk.h"
#include "kit/temp_dir.h"
#include "publish.h"
#include "publish_apt.h"
#include "release_codec.h"
#include "process.h"

namespace trailvex {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

int run(const std::vector<std::string>& argv) { return spawn(argv, SpawnOptions{true}).status; }

struct Keys {
  fs::path secret, keyring;  // the key file, and its public half as gpgv reads it
};

Keys make_keys(const fs::path& folder, const std::string& name = "apt") {
  Keys keys{folder / (name + ".asc"), folder / (name + ".gpg")};
  write_text(folder / (name + "-public.asc"), publish::apt::make_key(keys.secret));
  EXPECT_EQ(run({"gpg", "--batch", "--homedir", folder.string(), "--yes", "--output",
                 keys.keyring.string(), "--dearmor", (folder / (name + "-public.asc")).string()}),
            0);
  return keys;
}

// The apt source a package of the app installs, as scripts/package lays it out: the entry a
// link to the package's own copy, the keyring beside Debian's. No keyring: no entry at all.
struct Subscription {
  fs::path keyring;
  std::string suite = "stable";
  bool with_keyring = true;  // false: the entry names a keyring the package does not hold
};

Subscription subscribed(const Keys& keys) { return {keys.keyring}; }

// A Debian package of that version holding one file that says which build it is (`build`,
// else the version), and for the app its apt source.
fs::path make_deb(const fs::path& folder, const std::string& version,
                  const Subscription& subscription, const std::string& package = "trailvex",
                  const std::string& build = "") {
  const fs::path stage = folder / ("stage-" + package + "-" + version);
  fs::remove_all(stage);
  write_text(stage / "DEBIAN/control", "Package: " + package + "\nVersion: " + version +
                                           "\nArchitecture: amd64\nMaintainer: Trailvex "
                                           "<packages@trailvex.app>\nDescription: a test build\n"
                                           " of the app.\n");
  write_text(stage / "usr/share/trailvex/build", (build.empty() ? version : build) + "\n");
  if (!subscription.keyring.empty()) {
    write_text(stage / "usr/share/trailvex/trailvex.sources",
               "Types: deb\nURIs: http://127.0.0.1:9/apt\nSuites: " + subscription.suite +
                   "\nComponents: main\nArchitectures: amd64\n"
                   "Signed-By: /usr/share/keyrings/trailvex-archive-keyring.gpg\n");
    fs::create_directories(stage / "etc/apt/sources.list.d");
    fs::create_symlink("/usr/share/trailvex/trailvex.sources",
                       stage / "etc/apt/sources.list.d/trailvex.sources");
    if (subscription.with_keyring)
      write_text(stage / "usr/share/keyrings/trailvex-archive-keyring.gpg",
                 read_text(subscription.keyring));
  }
  const fs::path deb = folder / (package + "_" + version + ".deb");
  EXPECT_EQ(run({"dpkg-deb", "--root-owner-group", "--build", stage.string(), deb.string()}), 0);
  return deb;
}

void publish_debs(const fs::path& repository, const Keys& keys, const std::vector<fs::path>& debs) {
  publish::apt::Options options;
  options.repository = repository;
  options.key = keys.secret;
  options.packages = debs;
  publish::apt::publish(options);
}

// The "Name: value" fields of each paragraph of a Debian control text.
std::vector<std::map<std::string, std::string>> paragraphs(const std::string& text) {
  std::vector<std::map<std::string, std::string>> out(1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      if (!out.back().empty()) out.emplace_back();
    } else if (line[0] != ' ' && line.find(':') != std::string::npos) {
      std::string value = line.substr(line.find(':') + 1);
      value.erase(0, value.find_first_not_of(' '));
      out.back()[line.substr(0, line.find(':'))] = value;
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// What an `apt update` followed by a download would take from the repository, checked as apt
// checks it: InRelease signed by the key; each index it names, by its path and by its digest,
// of that digest and size; each package the index names, in the pool with its digest. Returns
// the versions offered; a fault fails the test.
std::set<std::string> apt_view(const fs::path& repository, const Keys& keys) {
  std::set<std::string> versions;
  const fs::path suite = repository / "dists/stable";
  const fs::path clear = repository / "signed.txt";
  EXPECT_EQ(run({"gpgv", "--keyring", keys.keyring.string(), "--output", clear.string(),
                 (suite / "InRelease").string()}),
            0)
      << "InRelease does not verify";
  const std::string release = read_text(clear);
  fs::remove(clear);
  EXPECT_EQ(release, read_text(suite / "Release"));
  const auto at = release.find("SHA256:\n");
  EXPECT_NE(at, std::string::npos) << release;
  if (at == std::string::npos) return versions;
  std::istringstream lines(release.substr(at + 8));
  std::string line;
  int indexes = 0;
  while (std::getline(lines, line) && !line.empty() && line[0] == ' ') {
    std::istringstream words(line);
    std::string digest, name;
    size_t size = 0;
    words >> digest >> size >> name;
    const std::string bytes = read_text(suite / name);
    EXPECT_EQ(sha256(bytes), digest) << name;
    EXPECT_EQ(bytes.size(), size) << name;
    const fs::path by_hash = (suite / name).parent_path() / "by-hash/SHA256" / digest;
    EXPECT_EQ(sha256(read_text(by_hash)), digest) << "by-hash of " << name;
    ++indexes;
    if (fs::path(name).filename() != "Packages") continue;
    for (const auto& package : paragraphs(bytes)) {
      const std::string file = read_text(repository / package.at("Filename"));
      EXPECT_EQ(sha256(file), package.at("SHA256")) << package.at("Filename");
      versions.insert(package.at("Version"));
    }
  }
  EXPECT_EQ(indexes, 2) << "Packages and Packages.gz";
  return versions;
}

std::set<std::string> pool_files(const fs::path& repository) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(repository / "pool"))
    if (entry.is_regular_file()) names.insert(entry.path().filename().string());
  return names;
}

TEST(AptPublish, EachPublishKeepsThePreviousPackageAndDropsOlderOnes) {
  TempDir dir;
  const Keys keys = make_keys(dir.path());
  const fs::path repo = dir / "www/apt";
  const std::vector<std::string> versions = {"20261201.093000+0000000a", "20261202.093000+0000000b",
                                             "20261203.093000+0000000c"};
  std::vector<fs::path> debs;
  for (const auto& version : versions)
    debs.push_back(make_deb(dir.path(), version, subscribed(keys)));
  // The maker's tool subscribes to nothing, and needs not.
  const fs::path tool = make_deb(dir.path(), "20261201.093000+0000000a", {}, "trailvex-publish");
  publish_debs(repo, keys, {debs[0], tool});
  EXPECT_EQ(apt_view(repo, keys), (std::set<std::string>{versions[0]}));
  publish_debs(repo, keys, {debs[1]});
  EXPECT_EQ(apt_view(repo, keys), (std::set<std::string>{versions[0], versions[1]}))
      << "the previous version is still listed, the tool published before stays";
  publish_debs(repo, keys, {debs[1]});  // the same again changes nothing
  publish_debs(repo, keys, {debs[2]});
  EXPECT_EQ(apt_view(repo, keys), (std::set<std::string>{versions[0], versions[1], versions[2]}));
  EXPECT_EQ(pool_files(repo),
            (std::set<std::string>{"trailvex_" + versions[1] + "_amd64.deb",
                                   "trailvex_" + versions[2] + "_amd64.deb",
                                   "trailvex-publish_" + versions[0] + "_amd64.deb"}));
  // The indexes of the suite published before stay by their digests.
  const auto hashed =
      fs::directory_iterator(repo / "dists/stable/main/binary-amd64/by-hash/SHA256");
  EXPECT_EQ(std::distance(hashed, fs::directory_iterator()), 4);
  for (const auto& entry : fs::directory_iterator(repo / "dists"))
    EXPECT_EQ(entry.path().filename(), "stable") << "a leftover of the switch";
}

TEST(AptPublish, StoppedAtEachDiskOperationAptTakesTheOldRepositoryOrTheNew) {
  // gpg's scratch homes go into a temporary folder of this test's own, which must end empty:
  // no stop leaves the key's copy or its agent's folder behind.
  TempDir keys_dir, scratch;
  testing::EnvOverride tmp("TMPDIR", scratch.path().string());
  const Keys keys = make_keys(keys_dir.path());
  const fs::path first = make_deb(keys_dir.path(), "20261201.093000+0000000a", subscribed(keys));
  const fs::path second = make_deb(keys_dir.path(), "20261202.093000+0000000b", subscribed(keys));
  const std::set<std::string> before = {"20261201.093000+0000000a"};
  const std::set<std::string> after = {"20261201.093000+0000000a", "20261202.093000+0000000b"};
  int ops = 0;
  {
    TempDir probe;
    publish_debs(probe / "apt", keys, {first});
    ops = testing::count_disk_ops([&] { publish_debs(probe / "apt", keys, {second}); });
  }
  ASSERT_GT(ops, 10);
  for (const bool lose_unsynced : {false, true}) {
    std::set<std::set<std::string>> seen;
    for (int k = 1; k <= ops + 1; ++k) {
      SCOPED_TRACE("stopped before operation " + std::to_string(k) + " of " + std::to_string(ops) +
                   (lose_unsynced ? ", unsynced writes lost" : ""));
      TempDir dir;
      const fs::path repo = dir / "apt";
      publish_debs(repo, keys, {first});
      const int status =
          testing::run_killed_at(k, lose_unsynced, [&] { publish_debs(repo, keys, {second}); });
      EXPECT_EQ(status, k <= ops ? testing::KILLED : 0);
      const std::set<std::string> offered = apt_view(repo, keys);
      EXPECT_TRUE(offered == before || offered == after);
      seen.insert(offered);
      // The next publish clears what the stopped one left and lands whole.
      publish_debs(repo, keys, {second});
      EXPECT_EQ(apt_view(repo, keys), after);
      std::set<std::string> in_dists;
      for (const auto& entry : fs::directory_iterator(repo / "dists"))
        in_dists.insert(entry.path().filename().string());
      EXPECT_EQ(in_dists, std::set<std::string>{"stable"});
      EXPECT_EQ(pool_files(repo).size(), 2u);
      if (::testing::Test::HasFailure()) return;
    }
    // Early stops keep the old repository, late ones the new: the switch is one step.
    EXPECT_EQ(seen, (std::set<std::set<std::string>>{before, after}));
  }
  EXPECT_TRUE(fs::is_empty(scratch.path())) << "a scratch gpg home stayed";
}

TEST(AptPublish, RefusedBeforeAnythingIsSwitched) {
  TempDir dir;
  const Keys keys = make_keys(dir.path());
  const fs::path repo = dir / "apt";
  const fs::path current = make_deb(dir.path(), "20261202.093000+0000000b", subscribed(keys));
  publish_debs(repo, keys, {current});
  const std::string inrelease = read_text(repo / "dists/stable/InRelease");
  // Another build under the version published now.
  const fs::path other = dir / "other";
  fs::create_directories(other);
  make_deb(other, "20261202.093000+0000000b", subscribed(keys), "trailvex", "other");
  // Packages of the app that would cut their players off the repository.
  const Keys stranger = make_keys(dir.path(), "stranger");
  const auto app_in = [&](const std::string& name, const Subscription& subscription) {
    fs::create_directories(dir / name);
    return make_deb(dir / name, "20261206.093000+0000000f", subscription);
  };
  Subscription testing_suite = subscribed(keys), no_keyring = subscribed(keys);
  testing_suite.suite = "testing";
  no_keyring.with_keyring = false;
  write_text(dir / "not-a-package.deb", "!<arch>\nnothing\n");
  const Keys inside{repo / "key.asc", keys.keyring};
  fs::copy_file(keys.secret, inside.secret);
  fs::permissions(inside.secret, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  const Keys shared{dir / "shared.asc", keys.keyring};
  fs::copy_file(keys.secret, shared.secret);
  fs::permissions(shared.secret, fs::perms::others_read, fs::perm_options::add);
  const Keys public_only{dir / "apt-public.asc", keys.keyring};
  fs::permissions(public_only.secret, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);

  struct Case {
    const char* what;
    Keys keys;
    std::vector<fs::path> debs;
    const char* said;
  } cases[] = {
      {"an older version",
       keys,
       {make_deb(dir.path(), "20261201.093000+0000000a", subscribed(keys))},
       "older than 20261202.093000+0000000b published now"},
      {"the same version, other bytes",
       keys,
       {other / "trailvex_20261202.093000+0000000b.deb"},
       "published already with other contents"},
      {"two builds of one package",
       keys,
       {make_deb(dir.path(), "20261203.093000+0000000c", subscribed(keys)),
        make_deb(dir.path(), "20261204.093000+0000000d", subscribed(keys))},
       "two packages of trailvex"},
      {"no Debian package", keys, {dir / "not-a-package.deb"}, "is not a Debian package"},
      {"a key inside the repository",
       inside,
       {make_deb(dir.path(), "20261205.093000+0000000e", subscribed(keys))},
       "lies inside the repository"},
      {"a key others can read",
       shared,
       {make_deb(dir.path(), "20261205.093000+0000000e", subscribed(keys))},
       "can be read by others"},
      {"a public key",
       public_only,
       {make_deb(dir.path(), "20261205.093000+0000000e", subscribed(keys))},
       "no armored OpenPGP secret key"},
      {"the app subscribing to no repository",
       keys,
       {app_in("plain", {})},
       "subscribes to no apt repository (it has no /etc/apt/sources.list.d/trailvex.sources): "
       "players who took it would get no update after it; rebuild it with scripts/package "
       "--apt-source"},
      {"the app trusting another key",
       keys,
       {app_in("stranger", subscribed(stranger))},
       "trusts another key than this repository's"},
      {"the app trusting a keyring it does not hold",
       keys,
       {app_in("no-keyring", no_keyring)},
       "trusts another key than this repository's"},
      {"the app subscribing to another suite",
       keys,
       {app_in("testing", testing_suite)},
       "subscribes to the suite 'testing', not 'stable' published here"},
      {"the app subscribing to no repository, beside the tool",
       keys,
       {make_deb(dir.path(), "20261207.093000+00000010", {}, "trailvex-publish"),
        app_in("plain", {})},
       "subscribes to no apt repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string said = testing::message_of([&] { publish_debs(repo, c.keys, c.debs); });
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(read_text(repo / "dists/stable/InRelease"), inrelease);
    EXPECT_EQ(apt_view(repo, keys), std::set<std::string>{"20261202.093000+0000000b"});
  }
  // The key's public half is what keygen printed, and never its secret.
  const std::string printed = publish::apt::public_key(keys.secret);
  EXPECT_EQ(printed, read_text(dir / "apt-public.asc"));
  EXPECT_EQ(printed.find("PRIVATE"), std::string::npos);
  EXPECT_NE(
      testing::message_of([&] { publish::apt::make_key(keys.secret); }).find("exists already"),
      std::string::npos);
  EXPECT_EQ(fs::status(keys.secret).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace trailvex
