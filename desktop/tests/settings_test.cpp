/*
 * Checks how settings travel between memory and a JSON file. The tests that use a file work in a
 * fresh temporary folder: they write text or call save, then load it and compare the fields, the
 * raw text, or both. Together they fix the defaults, the exact written form, the move away from
 * old server addresses and what happens to a file that can't be read in full. The last test goes
 * through SharedSettings, which adds saving on update to the same load and save.
 */
#include <gtest/gtest.h>

#include "kit/temp_dir.h"
#include "settings.h"

namespace trailvex {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Settings, NoFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  fs::path file = dir / "companion.json";
  Settings s = Settings::load(file);
  EXPECT_EQ(s.source, SERVER + "/builds");
  EXPECT_EQ(s.server, SERVER);
  EXPECT_FALSE(s.game.has_value());
  EXPECT_EQ(s.packages, std::vector<std::string>{"tolvane-coach"});
  EXPECT_FALSE(s.skipped_signin);
  EXPECT_FALSE(s.autostart_set);
  EXPECT_TRUE(s.sharing);
  EXPECT_FALSE(s.page_in_browser);
  // The path is remembered even though no file exists, so a later save() without an argument knows
  // where to write.
  EXPECT_EQ(s.path, file);
  EXPECT_FALSE(fs::exists(file));
}

TEST(Settings, SavedFileHasTheExactForm) {
  TempDir dir;
  Settings s;
  s.game = "C:/Games/Wörld";
  s.packages = {"tolvane-coach", "other"};
  s.save(dir / "sub/companion.json");
  EXPECT_EQ(read_text(dir / "sub/companion.json"),
            "{\n \"source\": \"" + SERVER + "/builds\",\n \"server\": \"" + SERVER +
                "\",\n \"game\": \"C:/Games/W\\u00f6rld\",\n \"packages\": [\n"
                "  \"tolvane-coach\",\n  \"other\"\n ],\n \"skipped_signin\": false,\n"
                " \"autostart_set\": false,\n \"sharing\": true\n}");
  Settings back = Settings::load(dir / "sub/companion.json");
  EXPECT_EQ(back, s);
  // The browser choice is written only when made, after the others.
  s.page_in_browser = true;
  s.save(dir / "browser.json");
  EXPECT_TRUE(read_text(dir / "browser.json")
                  .ends_with("\"sharing\": true,\n \"page_in_browser\": true\n}"));
  EXPECT_EQ(Settings::load(dir / "browser.json"), s);
  s.page_in_browser = false;
  s.packages = {};
  s.save(dir / "empty.json");
  // An empty list is a choice of its own and must survive the round trip; only an absent key
  // brings back the default package.
  EXPECT_NE(read_text(dir / "empty.json").find("\"packages\": [],"), std::string::npos);
  EXPECT_TRUE(Settings::load(dir / "empty.json").packages.empty());
}

TEST(Settings, MigrationsChangeOnlyTheRecord) {
  ASSERT_FALSE(OLD_SERVERS.empty());
  TempDir dir;
  fs::path file = dir / "companion.json";
  const std::string old = OLD_SERVERS.front();
  // The repeated x shows that migration doesn't remove duplicates in general: four entries go in
  // and three come out, with only tolvane-coach-vk gone.
  std::string text =
      R"({"source": ")" + old + R"(/builds", "server": ")" + old +
      R"(", "packages": ["tolvane-coach", "tolvane-coach-vk", "x", "x"], "extra": 1})";
  write_text(file, text);
  Settings s = Settings::load(file);
  EXPECT_EQ(s.source, SERVER + "/builds");
  EXPECT_EQ(s.server, SERVER);
  EXPECT_EQ(s.packages, (std::vector<std::string>{"tolvane-coach", "x", "x"}));
  // Loading migrates in memory only. The file keeps its old text until save() runs, which then
  // drops unknown keys such as extra.
  EXPECT_EQ(read_text(file), text);
  s.save();
  EXPECT_EQ(read_text(file).find("extra"), std::string::npos);
}

TEST(Settings, ValuesThatAreNotOldServersStay) {
  TempDir dir;
  fs::path file = dir / "companion.json";
  // Cutting two characters leaves a mere prefix of an old address, so a loose match would wrongly
  // replace it.
  std::string near = OLD_SERVERS.front().substr(0, OLD_SERVERS.front().size() - 2);
  write_text(file, R"({"source": ")" + near + R"(", "server": "/home/ann/builds"})");
  Settings s = Settings::load(file);
  EXPECT_EQ(s.source, near);
  EXPECT_EQ(s.server, "/home/ann/builds");
  EXPECT_EQ(s.packages, std::vector<std::string>{"tolvane-coach"});  // key absent: default
  EXPECT_TRUE(s.sharing);
}

TEST(Settings, EmptySourceMeansNone) {
  Settings s;
  s.source = "";
  EXPECT_EQ(s.active_source(), "");
}

TEST(Settings, UnreadableFileIsKeptBesideAndDefaultsUsed) {
  // The page names what went back to the default, in the file's order of keys.
  struct Case {
    const char* text;
    bool packages_default;
    bool sharing;
    // Opening sentence of the message. One lost setting gives "default", several give "defaults".
    // In the fourth case the server is named before the addons although the text has packages
    // first, and the single 3 discards the whole list, "a" included.
    const char* told;
  } cases[] = {
      {"{not json", true, true,
       "Trailvex could not read its settings file, so all settings went back to the defaults."},
      {"[1, 2]", true, true,
       "Trailvex could not read its settings file, so all settings went back to the defaults."},
      {R"({"packages": "tolvane-coach", "sharing": false})", true, false,
       "Trailvex could not read all of its settings file, so the ticked addons went back to the "
       "default."},
      {R"({"packages": ["a", 3], "server": 7, "sharing": "no"})", true, true,
       "Trailvex could not read all of its settings file, so the Trailvex server, the ticked "
       "addons and the switch Share what the game records went back to the defaults."},
      {R"({"game": 12, "packages": ["a"]})", false, true,
       "Trailvex could not read all of its settings file, so the game folder went back to the "
       "default."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path file = dir / "companion.json";
    write_text(file, c.text);
    Settings s = Settings::load(file);
    EXPECT_EQ(s.server, SERVER) << c.text;
    EXPECT_FALSE(s.game.has_value()) << c.text;
    EXPECT_EQ(s.packages == std::vector<std::string>{"tolvane-coach"}, c.packages_default)
        << c.text;
    EXPECT_EQ(s.sharing, c.sharing) << c.text;
    ASSERT_TRUE(fs::exists(dir / "companion.json.bad")) << c.text;
    EXPECT_EQ(read_text(dir / "companion.json.bad"), c.text);
    // ASSERT leaves the test on failure, so the dereference below never runs on an empty value.
    ASSERT_TRUE(s.damaged) << "the player is told";
    EXPECT_EQ(*s.damaged, std::string(c.told) + " The old file is kept as " +
                              (dir / "companion.json.bad").string() + ".");
    // Saving afterwards must write a new settings file and leave the kept copy untouched.
    s.save();
    EXPECT_EQ(read_text(dir / "companion.json.bad"), c.text);
    EXPECT_EQ(Settings::load(file), s);
  }
}

TEST(SharedSettings, UpdateSavesAndCopiesAreIndependent) {
  TempDir dir;
  Settings s = Settings::load(dir / "companion.json");
  SharedSettings shared(s);
  Settings before = shared.get();
  shared.update([](Settings& x) { x.packages.push_back("more"); });
  // get() hands out a copy: the earlier one still has the single default package, while the shared
  // state and the file both have two.
  EXPECT_EQ(before.packages.size(), 1u);
  EXPECT_EQ(shared.get().packages.size(), 2u);
  EXPECT_EQ(Settings::load(dir / "companion.json").packages.size(), 2u);
}

}  // namespace
}  // namespace trailvex
