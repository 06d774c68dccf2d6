// Publishing as players see it: a publish stopped at any of its disk operations leaves the
// old build or the new one, parallel publishes all land in the history, and what players
// would refuse (or must never get) is refused before anything is written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "kit/builds.h"
#include "kit/checks.h"
#include "kit/fault_disk.h"
#include "kit/temp_dir.h"
#include "publish.h"
#include "release.h"
#include "release_testing.h"
#include "trailvex_paths.h"

namespace trailvex {
namespace {

using testing::TempDir;

const std::string ADDON = "tolvane-coach";
const fs::path TOOL = fs::path(TRAILVEX_BINARY_DIR) / "tools/publish/trailvex-publish";

using testing::message_of;

// The build id the source offers, after checking every byte as the app does.
std::string served_build(const fs::path& source, const std::string& package = ADDON) {
  auto [manifest, files] = release::load(source.string(), package, testing::test_keys());
  return manifest.build;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

publish::BuildOptions at(const std::string& published) {
  publish::BuildOptions options;
  options.published = published;
  return options;
}

TEST(PublishCrash, StoppedAtEachDiskOperationTheSourceHoldsTheOldOrTheNewBuild) {
  testing::test_key();  // made once, before the children fork
  const auto publish_new = [](const fs::path& source) {
    return [source] {
      testing::make_build(source, ADDON, testing::sample_files(ADDON, "new"),
                          at("2026-11-02T00:00:00Z"));
    };
  };
  std::string old_build, new_build;
  int ops = 0;
  {
    TempDir probe;
    old_build = testing::make_build(probe.path(), ADDON, testing::sample_files(ADDON, "old"))
                    .manifest["build"];
    ops = testing::count_disk_ops(publish_new(probe.path()));
    new_build = served_build(probe.path());
  }
  ASSERT_GT(ops, 5);
  ASSERT_NE(old_build, new_build);
  for (const bool lose_unsynced : {false, true}) {
    std::set<std::string> seen;
    for (int k = 1; k <= ops + 1; ++k) {
      SCOPED_TRACE("stopped before operation " + std::to_string(k) +
                   (lose_unsynced ? ", unsynced writes lost" : ""));
      TempDir dir;
      testing::make_build(dir.path(), ADDON, testing::sample_files(ADDON, "old"));
      const int status = testing::run_killed_at(k, lose_unsynced, publish_new(dir.path()));
      EXPECT_EQ(status, k <= ops ? testing::KILLED : 0);
      const std::string offered = served_build(dir.path());
      EXPECT_TRUE(offered == old_build || offered == new_build) << offered;
      seen.insert(offered);
      // The next publish clears what the stopped one left and lands whole.
      const auto next = testing::make_build(dir.path(), ADDON, testing::sample_files(ADDON, "next"),
                                            at("2026-11-03T00:00:00Z"));
      EXPECT_EQ(served_build(dir.path()), next.manifest["build"]);
      for (const auto& name : names_in(dir.path()))
        EXPECT_TRUE(name == ADDON || name == "." + ADDON + ".lock") << name;
    }
    // Early stops keep the old build, late ones the new: the switch is one step between them.
    EXPECT_EQ(seen, (std::set<std::string>{old_build, new_build}));
  }
}

// A refresh stopped at any of its disk operations leaves the build whole and verifiable, with
// the old expiry or the new one; the archive always stays.
TEST(PublishCrash, ARefreshStoppedAtEachDiskOperationLeavesTheOldOrTheNewExpiry) {
  testing::test_key();  // made once, before the children fork
  const auto refresh = [](const fs::path& source) {
    return [source] {
      publish::refresh_build(source, ADDON, testing::test_key(), "2099-03-01T00:00:00Z");
    };
  };
  const auto expires = [](const fs::path& source) {
    return release::latest(source.string(), ADDON, testing::test_keys()).expires.value_or("");
  };
  int ops = 0;
  {
    TempDir probe;
    testing::make_build(probe.path(), ADDON, testing::sample_files(ADDON, "old"));
    ops = testing::count_disk_ops(refresh(probe.path()));
    EXPECT_EQ(expires(probe.path()), "2099-03-01T00:00:00Z");
  }
  ASSERT_GT(ops, 3);
  for (const bool lose_unsynced : {false, true}) {
    std::set<std::string> seen;
    for (int k = 1; k <= ops + 1; ++k) {
      SCOPED_TRACE("stopped before operation " + std::to_string(k) +
                   (lose_unsynced ? ", unsynced writes lost" : ""));
      TempDir dir;
      const auto old = testing::make_build(dir.path(), ADDON, testing::sample_files(ADDON, "old"));
      const int status = testing::run_killed_at(k, lose_unsynced, refresh(dir.path()));
      EXPECT_EQ(status, k <= ops ? testing::KILLED : 0);
      EXPECT_EQ(served_build(dir.path()), old.manifest["build"]) << "the build stays whole";
      seen.insert(expires(dir.path()));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"2100-01-01T00:00:00Z", "2099-03-01T00:00:00Z"}));
  }
}

struct Ran {
  int status;
  std::string out, err;
};

Ran run_tool(const fs::path& dir, const std::vector<std::string>& words, const std::string& tag) {
  std::string command = "'" + TOOL.string() + "'";
  for (const auto& word : words) command += " '" + word + "'";
  const auto out = dir / ("out-" + tag), err = dir / ("err-" + tag);
  command += " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::read_text(out), testing::read_text(err)};
}

TEST(PublishConcurrency, ParallelPublishesAllLandInTheHistory) {
  if (!fs::exists(TOOL)) GTEST_SKIP() << "trailvex-publish is not built";
  TempDir dir;
  const auto key = dir / "maker.pem";
  publish::write_private_key(key, testing::test_key());
  const std::string trust = testing::test_key().public_key;
  fs::create_directories(dir / "source");
  constexpr int COUNT = 8;
  for (int i = 0; i < COUNT; ++i)
    testing::write_text(dir / ("in" + std::to_string(i)) / "Trailvex/core.lua",
                        "-- build " + std::to_string(i) + "\n");
  std::vector<pid_t> children;
  for (int i = 0; i < COUNT; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const Ran ran = run_tool(
          dir.path(),
          {"build", "--key", key.string(), "--source", (dir / "source").string(), "--package",
           ADDON, "--trust", trust, (dir / ("in" + std::to_string(i)) / "Trailvex").string()},
          std::to_string(i));
      ::_exit(ran.status);
    }
    children.push_back(pid);
  }
  std::vector<std::string> builds;
  for (int i = 0; i < COUNT; ++i) {
    int status = 0;
    ::waitpid(children[static_cast<size_t>(i)], &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string out = testing::read_text(dir / ("out-" + std::to_string(i)));
    EXPECT_EQ(WEXITSTATUS(status), 0) << testing::read_text(dir / ("err-" + std::to_string(i)));
    if (WEXITSTATUS(status) != 0) continue;
    const auto at_build = out.find(" build ");
    ASSERT_NE(at_build, std::string::npos) << out;
    builds.push_back(out.substr(at_build + 7, 8));
  }
  const Manifest manifest = release::latest((dir / "source").string(), ADDON, testing::test_keys());
  EXPECT_NO_THROW(release::download((dir / "source").string(), manifest));
  std::set<std::string> listed = {manifest.build};
  if (manifest.history.is_array())
    for (const auto& entry : manifest.history) listed.insert(entry["build"].get<std::string>());
  for (const auto& build : builds) EXPECT_TRUE(listed.count(build)) << build;
  EXPECT_EQ(listed.size(), builds.size());
}

// ---- What players would refuse, or must never get ----

TEST(PublishRefusal, OnlyAKeyTheAppTrustsOrThatSignedTheBuildNowPublished) {
  TempDir dir;
  const auto maker = publish::make_key(), stray = publish::make_key();
  publish::BuildOptions options = at("2026-11-01T00:00:00Z");
  options.package = ADDON;
  options.trusted = {maker.public_key};
  const Files files = testing::sample_files(ADDON, "1");
  const auto first = publish::publish_files(dir.path(), maker, options, files);

  // The stray key is refused, whether or not a build is published yet.
  TempDir empty;
  for (const auto& source : {dir.path(), empty.path()}) {
    const std::string refused =
        message_of([&] { publish::publish_files(source, stray, options, files); });
    EXPECT_NE(refused.find("is not one the app trusts"), std::string::npos) << refused;
  }
  EXPECT_FALSE(fs::exists(empty / ADDON));
  EXPECT_EQ(
      release::latest(dir.path().string(), ADDON, std::vector<std::string>{maker.public_key}).build,
      first.manifest["build"]);

  // With no list, the key that signed the build published now goes on signing.
  options.trusted.clear();
  options.published = "2026-11-02T00:00:00Z";
  EXPECT_EQ(message_of([&] {
              publish::publish_files(dir.path(), maker, options, testing::sample_files(ADDON, "2"));
            }),
            "(no error)");
  EXPECT_NE(message_of([&] {
              publish::publish_files(empty.path(), maker, options, files);
            }).find("is not one the app trusts"),
            std::string::npos);
}

TEST(PublishRefusal, NamesWindowsCannotHoldAndPrivateKeys) {
  struct Case {
    Files files;
    std::string message;
  };
  const std::string pem = publish::make_key().private_pem;
  const Case cases[] = {
      {{{"Trailvex/a?.lua", "x"}},
       "refusing Trailvex/a?.lua: Windows cannot hold the name 'a?.lua' (it holds '?')"},
      {{{"Trailvex/a<b.lua", "x"}},
       "refusing Trailvex/a<b.lua: Windows cannot hold the name 'a<b.lua' (it holds '<')"},
      {{{"Trailvex/a>b", "x"}},
       "refusing Trailvex/a>b: Windows cannot hold the name 'a>b' (it holds '>')"},
      {{{"Trailvex/a|b", "x"}},
       "refusing Trailvex/a|b: Windows cannot hold the name 'a|b' (it holds '|')"},
      {{{"Trailvex/a*b", "x"}},
       "refusing Trailvex/a*b: Windows cannot hold the name 'a*b' (it holds '*')"},
      {{{"Trailvex/a\"b", "x"}},
       "refusing Trailvex/a\"b: Windows cannot hold the name 'a\"b' (it holds '\"')"},
      {{{"Trailvex/core.lua.", "x"}},
       "refusing Trailvex/core.lua.: Windows cannot hold the name 'core.lua.' (it ends in a dot)"},
      {{{"Trailvex/Data /x.lua", "x"}},
       "refusing Trailvex/Data /x.lua: Windows cannot hold the name 'Data ' (it ends in a space)"},
      {{{"Trailvex/NUL.lua", "x"}},
       "refusing Trailvex/NUL.lua: Windows cannot hold the name 'NUL.lua' (Windows reserves the "
       "name nul)"},
      {{{"Trailvex/con", "x"}},
       "refusing Trailvex/con: Windows cannot hold the name 'con' (Windows reserves the name con)"},
      {{{"Trailvex/Com7.txt", "x"}},
       "refusing Trailvex/Com7.txt: Windows cannot hold the name 'Com7.txt' (Windows reserves the "
       "name com7)"},
      {{{"Trailvex/lpt1/x.lua", "x"}},
       "refusing Trailvex/lpt1/x.lua: Windows cannot hold the name 'lpt1' (Windows reserves the "
       "name lpt1)"},
      {{{"Trailvex/Core.lua", "x"}, {"Trailvex/core.lua", "y"}},
       "refusing Trailvex/core.lua: Trailvex/Core.lua differs from it only in case, and Windows "
       "holds one of the two"},
      {{{"Trailvex/Data/a.lua", "x"}, {"Trailvex/data/b.lua", "y"}},
       "refusing Trailvex/data: Trailvex/Data differs from it only in case, and Windows holds one "
       "of the two"},
      {{{"Trailvex/keys/maker.pem", pem}},
       "refusing Trailvex/keys/maker.pem: it holds a private key"},
      {{{"Trailvex/notes.txt", "see\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n"}},
       "refusing Trailvex/notes.txt: it holds a private key"},
      {{{"Trailvex/archive.asc", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nabc\n"}},
       "refusing Trailvex/archive.asc: it holds a private key"},
      // The app's own reasons come first.
      {{{"Trailvex/a:b.lua", "x"}}, "refusing a file outside the addon folders: Trailvex/a:b.lua"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(message_of([&] { testing::make_build(dir.path(), ADDON, c.files); }), c.message);
    EXPECT_FALSE(fs::exists(dir / ADDON));
  }
  // Names that only look close to the reserved ones are fine.
  TempDir dir;
  EXPECT_EQ(message_of([&] {
              testing::make_build(dir.path(), ADDON,
                                  {{"Trailvex/console.lua", "x"},
                                   {"Trailvex/com10.lua", "y"},
                                   {"Trailvex/nul_data.lua", "z"}});
            }),
            "(no error)");
}

TEST(PublishRefusal, ImpossibleOrEarlierPublicationTimes) {
  TempDir dir;
  publish::BuildOptions options = at("2026-11-01T12:00:00Z");
  options.package = ADDON;
  options.trusted = testing::test_keys();
  publish::publish_files(dir.path(), testing::test_key(), options,
                         testing::sample_files(ADDON, "1"));
  for (const char* bad : {"2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z",
                          "2026-12-01T24:00:00Z", "2026-12-01T10:60:00Z", "2026-12-01 10:00:00Z",
                          "2026-12-00T00:00:00Z"}) {
    options.published = bad;
    EXPECT_EQ(message_of([&] {
                publish::publish_files(dir.path(), testing::test_key(), options,
                                       testing::sample_files(ADDON, "2"));
              }),
              "the publication time " + std::string(bad) +
                  " is not a real moment in the form YYYY-MM-DDTHH:MM:SSZ");
  }
  EXPECT_TRUE(publish::valid_time("2028-02-29T23:59:59Z"));
  options.published = "2026-11-01T11:59:59Z";
  EXPECT_EQ(message_of([&] {
              publish::publish_files(dir.path(), testing::test_key(), options,
                                     testing::sample_files(ADDON, "2"));
            }),
            "the publication time 2026-11-01T11:59:59Z is before that of the build published now "
            "(2026-11-01T12:00:00Z); players would keep that build");
  options.published = "2026-11-01T12:00:00Z";
  EXPECT_EQ(message_of([&] {
              publish::publish_files(dir.path(), testing::test_key(), options,
                                     testing::sample_files(ADDON, "2"));
            }),
            "(no error)");
}

TEST(PublishHistory, OldestEntriesAreDroppedToStayUnderOneMegabyte) {
  TempDir dir;
  std::vector<publish::Published> made;
  for (int i = 0; i < 6; ++i) {
    publish::BuildOptions options = at("2026-11-0" + std::to_string(i + 1) + "T00:00:00Z");
    options.version = "1." + std::to_string(i);
    options.notes = ordered_json::array({std::string(300'000, static_cast<char>('a' + i))});
    made.push_back(testing::make_build(dir.path(), ADDON,
                                       testing::sample_files(ADDON, std::to_string(i)), options));
  }
  const auto& last = made.back();
  EXPECT_LE(last.manifest_bytes.size(), 1'000'000u);
  EXPECT_EQ(release::latest(dir.path().string(), ADDON, testing::test_keys()).json, last.manifest);
  // The newest entries stay: the build before, then the one before that.
  ASSERT_GE(last.manifest["history"].size(), 1u);
  EXPECT_EQ(last.manifest["history"][0]["version"], "1.4");
  EXPECT_LT(last.manifest["history"].size(), 5u);
  bool told = false;
  for (const auto& notice : last.notices)
    told = told || notice.find("oldest history entries to keep the manifest under 1 MB") !=
                       std::string::npos;
  EXPECT_TRUE(told);
  EXPECT_TRUE(made[1].notices.empty());
}

TEST(PublishArchives, ThePreviousArchiveStaysAndOlderOnesGo) {
  TempDir dir;
  std::vector<std::string> zips;
  for (int i = 0; i < 3; ++i)
    zips.push_back(testing::make_build(dir.path(), ADDON,
                                       testing::sample_files(ADDON, std::to_string(i)),
                                       at("2026-11-0" + std::to_string(i + 1) + "T00:00:00Z"))
                       .manifest["zip"]["name"]);
  std::vector<std::string> expected = {"manifest.json", "manifest.sig", zips[1], zips[2]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir / ADDON), expected);
  // A player who read the previous manifest can still download its archive.
  EXPECT_EQ(release::fetch(dir.path().string(), ADDON + "/" + zips[1]).size(),
            fs::file_size(dir / ADDON / zips[1]));
}

TEST(PublishNotice, ABuildThatDropsAFolderSaysSo) {
  TempDir dir;
  Files both = testing::sample_files(ADDON, "1");
  both["Trailvex_Mail/mail.lua"] = "mail";
  testing::make_build(dir.path(), ADDON, both);
  const auto next = testing::make_build(dir.path(), ADDON, testing::sample_files(ADDON, "2"),
                                        at("2026-11-01T00:00:00Z"));
  EXPECT_EQ(next.notices, std::vector<std::string>{
                              "this build drops folders the previous build had: Trailvex_Mail"});
}

TEST(PublishNotice, APathDeeperThan200CharactersBelowAddOnsIsNamed) {
  // Lengths as Windows counts them: one unit per character, two for one past U+FFFF. The
  // tails are four units long but the last.
  auto path_of = [](size_t length, const std::string& tail) {
    std::string head = "Trailvex/";
    return head + std::string(length - head.size() - 4, 'd') + tail;
  };
  struct Case {
    std::string path;
    bool named;
  } cases[] = {
      {path_of(200, "/a.l"), false},
      {path_of(201, "/a.l"), true},
      {path_of(200, "/\xc3\xa9.l"), false},         // 201 bytes, 200 characters
      {path_of(200, "/\xf0\x9f\x98\x80.l"), true},  // 200 characters, 201 units
  };
  for (const Case& c : cases) {
    Files files = testing::sample_files(ADDON, "1");
    files[c.path] = "deep";
    std::optional<std::string> notice = publish::deep_path_notice(files);
    EXPECT_EQ(notice.has_value(), c.named) << c.path.size();
    if (notice) {
      std::string shown = c.path;
      std::replace(shown.begin(), shown.end(), '/', '\\');
      EXPECT_NE(notice->find(shown), std::string::npos) << *notice;
      EXPECT_NE(notice->find(" 201 characters below Interface\\AddOns"), std::string::npos)
          << *notice;
    }
  }
  // A published build carries the notice among the others.
  TempDir dir;
  Files deep = testing::sample_files(ADDON, "1");
  deep[path_of(230, "/x.lua")] = "deep";
  const auto made = testing::make_build(dir.path(), ADDON, deep);
  ASSERT_EQ(made.notices.size(), 1u);
  EXPECT_TRUE(made.notices[0].starts_with("the deepest path, Trailvex\\ddd")) << made.notices[0];
}

TEST(PublishCollect, SkipsDotFilesAndBackupsAndRefusesConfusingInputs) {
  TempDir dir;
  const auto addon = dir / "addons/Trailvex";
  testing::write_text(addon / "core.lua", "x");
  testing::write_text(addon / "data/routes.lua", "y");
  for (const char* clutter :
       {".DS_Store", ".git/config", ".git/objects/ab/cd", "core.lua~", "data/.routes.lua.swp",
        "core.lua.bak", "data/old.BAK", ".idea/workspace.xml", "data/.swo.swo"})
    testing::write_text(addon / clutter, "clutter");
  const auto got = publish::collect({addon}, ADDON);
  EXPECT_EQ(got.files, (Files{{"Trailvex/core.lua", "x"}, {"Trailvex/data/routes.lua", "y"}}));
  std::vector<std::string> skipped = got.skipped;
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped,
            (std::vector<std::string>{"Trailvex/.DS_Store", "Trailvex/.git/", "Trailvex/.idea/",
                                      "Trailvex/core.lua.bak", "Trailvex/core.lua~",
                                      "Trailvex/data/.routes.lua.swp", "Trailvex/data/.swo.swo",
                                      "Trailvex/data/old.BAK"}));

  testing::write_text(dir / "elsewhere/Trailvex/other.lua", "z");
  EXPECT_EQ(message_of([&] {
              publish::collect({addon, dir / "elsewhere/Trailvex"}, ADDON);
            }),
            "two input folders are named Trailvex: " + addon.string() + " and " +
                (dir / "elsewhere/Trailvex").string());
  EXPECT_EQ(message_of([&] { publish::collect({addon}, ADDON, addon / "builds"); }),
            "the source folder " + (addon / "builds").string() + " lies inside the addon folder " +
                addon.string() + "; it would be packed into the build");
  testing::write_text(dir / "addons/Other/x.lua", "x");
  EXPECT_EQ(message_of([&] {
              publish::collect({addon, dir / "addons/Other"}, ADDON);
            }),
            "the build names folders its package does not own: ['Trailvex', 'Other']");
  EXPECT_EQ(message_of([&] { publish::collect({addon}, ADDON, dir / "source"); }), "(no error)");
}

}  // namespace
}  // namespace trailvex
