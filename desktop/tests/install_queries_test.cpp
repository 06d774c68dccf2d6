// The installer's questions: the client's folders, the record, local changes, what the game
// needs, older builds, and the advice texts.
#include <gtest/gtest.h>

#include "install.h"
#include "install_testing.h"
#include "kit/checks.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"

namespace trailvex {
namespace {

using testing::Build;
using testing::GameClient;
using testing::make_build;
using testing::TempDir;
using testing::write_text;

// The message of the Error a call throws.
const auto release_error = testing::message_of<Error>;

// The folder is accepted for what is really at Interface/AddOns, not for its own name. One refused
// folder lacks AddOns and the other has a plain file there, and both get the same message, which
// starts with the path the player chose.
TEST(AddonsDir, NeedsInterfaceAddOns) {
  TempDir dir;
  GameClient client(dir.path());
  EXPECT_EQ(addons_dir(client.game()), client.addons());
  fs::path not_a_client = dir / "World of Warcraft";
  // Interface alone is made here, so the refusal depends on AddOns itself being absent and not on
  // an empty client folder.
  fs::create_directories(not_a_client / "Interface");
  EXPECT_EQ(release_error([&] { addons_dir(not_a_client); }),
            not_a_client.string() +
                " has no Interface/AddOns folder; choose the game's client folder, such as "
                "_classic_beta_, under Game folder in the Trailvex window.");
  // Something does exist at Interface/AddOns now, so a check for mere existence would accept it.
  // The path has to be a folder.
  write_text(dir / "file" / "Interface" / "AddOns", "a file, not a folder");
  EXPECT_EQ(release_error([&] { addons_dir(dir / "file"); }),
            (dir / "file").string() +
                " has no Interface/AddOns folder; choose the game's client folder, such as "
                "_classic_beta_, under Game folder in the Trailvex window.");
}

// Working out the state folder is a pure path calculation: asking for it must not leave a folder
// in a client where nothing was installed. An id the registry does not hold throws and yields no
// path, so a caller cannot go on to write below a made-up folder.
TEST(StateDir, AsksTheRegistryAndCreatesNothing) {
  TempDir dir;
  GameClient client(dir.path());
  EXPECT_EQ(state_dir(client.game(), "tolvane-coach"),
            client.game() / "Interface" / ".tolvane-companion" / "tolvane-coach");
  EXPECT_FALSE(fs::exists(client.game() / "Interface" / ".tolvane-companion"));
  for (const char* unknown : {"tolvane-coach-vk", "annalore", "nope"})
    EXPECT_EQ(release_error([&] { state_dir(client.game(), unknown); }),
              std::string("this app does not know the package '") + unknown +
                  "'; update the companion app");
}

// The record is the build's manifest saved as JSON in the state folder. With no such file the
// answer is nullopt, not an error, which is how a first install looks.
TEST(Installed, ReadsTheRecordOrNothing) {
  TempDir dir;
  GameClient client(dir.path());
  EXPECT_EQ(installed(client.game(), "tolvane-coach"), std::nullopt);
  Build build = make_build("b1", {{"Trailvex/Trailvex.toc", "## Title: Trailvex\n"}});
  write_text(client.state() / "installed.json", json_indented(build.manifest));
  EXPECT_EQ(installed(client.game(), "tolvane-coach"), build.typed());
  EXPECT_EQ(installed(client.game(), "tolvane-coach")->json, build.manifest);
  // Comparing the values need not show a changed key order, so the first key is checked by itself.
  // An object that sorted its keys would put "build" ahead of "format".
  EXPECT_EQ(installed(client.game(), "tolvane-coach")->json.begin().key(), "format")
      << "keys keep their order";
}

// A damaged record must not throw, or it would stop every caller that asks what is installed. It
// gives the same answer as no record.
TEST(Installed, ARecordThatCannotBeReadCountsAsNone) {
  // The texts fail at different depths: some do not parse, some parse to an array or a string
  // where an object is needed, and the rest are objects with "build" missing or a field of the
  // wrong type. The checks reach inside the containers too, as with the number 1 as a file's value
  // or as an entry of "addons".
  const char* damaged[] = {
      "",
      "{\"build\": \"b1\", \"files\": {",
      "[1, 2]",
      "\"text\"",
      "{\"package\": \"tolvane-coach\", \"files\": {}, \"addons\": []}",
      "{\"package\": \"tolvane-coach\", \"build\": 7, \"files\": {}, \"addons\": []}",
      "{\"package\": \"tolvane-coach\", \"build\": \"b1\", \"files\": [], \"addons\": []}",
      "{\"package\": \"tolvane-coach\", \"build\": \"b1\", \"files\": {\"Trailvex/a\": 1}, "
      "\"addons\": []}",
      "{\"package\": \"tolvane-coach\", \"build\": \"b1\", \"files\": {}, \"addons\": \"x\"}",
      "{\"package\": \"tolvane-coach\", \"build\": \"b1\", \"files\": {}, \"addons\": [1]}",
      "\xff\xfe{}",
  };
  for (const char* text : damaged) {
    TempDir dir;
    GameClient client(dir.path());
    // A real file in AddOns gives local_changes something it could wrongly report as added when
    // the record is unreadable.
    client.add({{"Trailvex/Trailvex.toc", "x"}});
    write_text(client.state() / "installed.json", text);
    EXPECT_EQ(installed(client.game(), "tolvane-coach"), std::nullopt) << text;
    EXPECT_TRUE(local_changes(client.game(), "tolvane-coach").empty()) << text;
  }
}

// Without a record there is nothing to compare with, so files the player put there by hand are not
// called added.
TEST(LocalChanges, EmptyWhenNothingIsRecorded) {
  TempDir dir;
  GameClient client(dir.path());
  client.add({{"Trailvex/Trailvex.toc", "x"}, {"Trailvex/core.lua", "y"}});
  EXPECT_TRUE(local_changes(client.game(), "tolvane-coach").empty());
}

// The recorded file list is compared with the disk in both directions: recorded files that are
// gone or differ, then files on disk that the record does not name. The search for added files
// stays inside the folders of the build's own addons.
TEST(LocalChanges, ListsMissingChangedAndAddedFiles) {
  TempDir dir;
  GameClient client(dir.path());
  std::map<std::string, std::string> files = {
      {"Trailvex/Trailvex.toc", "toc"},         {"Trailvex/core.lua", "core"},
      {"Trailvex/guides/a.lua", "a"},           {"Trailvex/guides/b.lua", "b"},
      {"Trailvex_Mail/Trailvex_Mail.toc", "m"}, {"Trailvex_Mail/mail.lua", "mail"},
  };
  Build build = make_build("b1", files);
  client.add(files);
  write_text(client.state() / "installed.json", json_indented(build.manifest));
  // The untouched copy must give an empty list first, so that what is listed below comes from the
  // edits alone.
  EXPECT_TRUE(local_changes(client.game(), "tolvane-coach").empty());

  write_text(client.addons() / "Trailvex/guides/b.lua", "edited");
  fs::remove(client.addons() / "Trailvex/core.lua");
  // Removing a whole addon folder is reported file by file, so both of its recorded files appear
  // as missing.
  fs::remove_all(client.addons() / "Trailvex_Mail");
  write_text(client.addons() / "Trailvex/guides/z.lua", "mine");
  write_text(client.addons() / "Trailvex/a_note.txt", "mine");
  write_text(client.addons() / "Trailvex_Guild/guild.lua", "not in the build's addons");
  write_text(client.addons() / "Other/other.lua", "another addon");
  // An empty folder is not a change, since the comparison is about files.
  fs::create_directories(client.addons() / "Trailvex/empty");
  // The order is part of the result. Missing and changed files come first, mixed together in path
  // order, and added files follow in their own path order. So "added Trailvex/a_note.txt" stands
  // after "missing Trailvex_Mail/mail.lua", although its path sorts earlier.
  EXPECT_EQ(local_changes(client.game(), "tolvane-coach"),
            (std::vector<std::string>{
                "missing Trailvex/core.lua",
                "changed Trailvex/guides/b.lua",
                "missing Trailvex_Mail/Trailvex_Mail.toc",
                "missing Trailvex_Mail/mail.lua",
                "added Trailvex/a_note.txt",
                "added Trailvex/guides/z.lua",
            }));
}

// Something exists at the recorded path, but a folder cannot be the recorded file. It counts as
// missing, not changed, and the folder is not listed as added either.
TEST(LocalChanges, AFolderWhereAFileWasIsMissing) {
  TempDir dir;
  GameClient client(dir.path());
  Build build = make_build("b1", {{"Trailvex/core.lua", "core"}});
  fs::create_directories(client.addons() / "Trailvex/core.lua");
  write_text(client.state() / "installed.json", json_indented(build.manifest));
  EXPECT_EQ(local_changes(client.game(), "tolvane-coach"),
            (std::vector<std::string>{"missing Trailvex/core.lua"}));
}

// A path added or removed needs a restart, and so does a changed .toc. When the paths are the
// same, other changed contents need a reload. With no old manifest the answer is restart, whatever
// the new build holds.
TEST(Needs, FromTheTwoFileLists) {
  std::map<std::string, std::string> base = {
      {"Trailvex/Trailvex.toc", "toc"}, {"Trailvex/core.lua", "core"}, {"Trailvex/ui.xml", "ui"}};
  // Changes are applied to a copy of base before the drops, so a rename is written as one new path
  // plus one dropped path. The build id is b2 even with no changes, so "the same files" also shows
  // that a new id alone needs nothing.
  auto with = [&](std::map<std::string, std::string> changes, std::vector<std::string> drop = {}) {
    auto files = base;
    for (const auto& [path, text] : changes) files[path] = text;
    for (const auto& path : drop) files.erase(path);
    return make_build("b2", files).typed();
  };
  Manifest old = make_build("b1", base).typed();
  struct Case {
    const char* what;
    std::optional<Manifest> old;
    Manifest now;
    Needs needs;
  } cases[] = {
      {"nothing recorded", std::nullopt, old, Needs::restart},
      {"the same files", old, with({}), Needs::nothing},
      {"a .lua file's contents", old, with({{"Trailvex/core.lua", "core 2"}}), Needs::reload},
      {"an .xml file's contents", old, with({{"Trailvex/ui.xml", "ui 2"}}), Needs::reload},
      {"a .toc file's contents", old, with({{"Trailvex/Trailvex.toc", "toc 2"}}), Needs::restart},
      {"a .TOC file is not a .toc file", make_build("b1", {{"Trailvex/X.TOC", "a"}}).typed(),
       make_build("b2", {{"Trailvex/X.TOC", "b"}}).typed(), Needs::reload},
      {"a file added", old, with({{"Trailvex/new.lua", "new"}}), Needs::restart},
      {"a file removed", old, with({}, {"Trailvex/ui.xml"}), Needs::restart},
      {"a file renamed", old, with({{"Trailvex/UI.xml", "ui"}}, {"Trailvex/ui.xml"}),
       Needs::restart},
  };
  for (const Case& c : cases) EXPECT_EQ(installer::needs(c.old, c.now), c.needs) << c.what;
}

// Timestamps of this fixed-width UTC form sort as text in the same order as in time, so no date is
// parsed: "2026-10-18..." comes before "2026-11-01..." at the month. The comparison is strict, so
// equal times are not older, and empty text sorts before a real time.
TEST(NewIsOlder, ComparesPublishedAsText) {
  struct Case {
    std::string old, now;
    bool older;
  } cases[] = {
      {"2026-10-18T01:36:42Z", "2026-10-18T01:36:41Z", true},
      {"2026-10-18T01:36:42Z", "2026-10-18T01:36:42Z", false},
      {"2026-10-18T01:36:42Z", "2026-11-01T00:00:00Z", false},
      {"2026-10-18T01:36:42Z", "", true},  // missing counts as empty text
      {"", "2026-10-18T01:36:42Z", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    // Both manifests hold the same file and keep the ids b1 and b2 in each case, so the published
    // text is what decides the answer.
    Manifest old = make_build("b1", {{"Trailvex/a.lua", "a"}}, c.old).typed();
    Manifest now = make_build("b2", {{"Trailvex/a.lua", "a"}}, c.now).typed();
    EXPECT_EQ(new_is_older(old, now), c.older) << c.old << " / " << c.now;
  }
}

// The needs value picks the sentence, and "(was ...)" appears after an install when a previous
// build is known. Each build falls back to its id separately: label 2.1 with no label for b1 reads
// "Trailvex 2.1 (was b1)".
TEST(Advice, OneSentencePerNeed) {
  struct Case {
    installer::Result result;
    std::string text;
  } cases[] = {
      // Without version labels the ids stand for the builds.
      {{"tolvane-coach", "b2", "b1", Needs::nothing, {}, "", "", std::nullopt},
       "Trailvex b2 is already installed."},
      {{"tolvane-coach", "b2", "b1", Needs::reload, {}, "", "", std::nullopt},
       "Installed Trailvex b2 (was b1). In game, type /reload."},
      {{"tolvane-coach", "b2", std::nullopt, Needs::reload, {}, "", "", std::nullopt},
       "Installed Trailvex b2. In game, type /reload."},
      {{"tolvane-coach", "b2", "b1", Needs::restart, {}, "", "", std::nullopt},
       "Installed Trailvex b2 (was b1). Restart the game fully (a /reload is "
       "not enough), and "
       "check Trailvex is ticked under AddOns at character select."},
      {{"tolvane-coach", "b2", std::nullopt, Needs::restart, {}, "", "", std::nullopt},
       "Installed Trailvex b2. Restart the game fully (a /reload is not "
       "enough), and check "
       "Trailvex is ticked under AddOns at character select."},
      // The version labels stand in for the ids wherever a build has one.
      {{"tolvane-coach", "b2", "b1", Needs::reload, {}, "2.1", "2.0", std::nullopt},
       "Installed Trailvex 2.1 (was 2.0). In game, type /reload."},
      {{"tolvane-coach", "b2", std::nullopt, Needs::restart, {}, "2.1", "", std::nullopt},
       "Installed Trailvex 2.1. Restart the game fully (a /reload is not enough), and check "
       "Trailvex is ticked under AddOns at character select."},
      {{"tolvane-coach", "b2", "b1", Needs::nothing, {}, "2.1", "2.1", std::nullopt},
       "Trailvex 2.1 is already installed."},
      {{"tolvane-coach", "b2", "b1", Needs::reload, {}, "2.1", "", std::nullopt},
       "Installed Trailvex 2.1 (was b1). In game, type /reload."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result.advice(), c.text);
  // A Result that nobody filled in asks for a restart, so a caller that forgets to set needs tells
  // the player to do too much, not too little.
  installer::Result fresh;
  EXPECT_EQ(fresh.needs, Needs::restart);
  EXPECT_EQ(fresh.previous, std::nullopt);
  EXPECT_TRUE(fresh.changed.empty());
}

}  // namespace
}  // namespace trailvex
