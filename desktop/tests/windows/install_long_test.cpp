// The installer on the Windows disk with a game client in a folder 200 characters deep and
// addon files that reach 300 characters, past Windows' 260 (their copies in staging/ and
// previous/ lie deeper still): install, repair, roll-back and the next install all work and
// leave nothing behind. Built with the Windows program (its libraries), run under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>

#include "install.h"
#include "install_testing.h"
#include "release_codec.h"
#include "system.h"
#include "disk.h"

namespace trailvex {
namespace {

using Tree = std::map<std::string, std::string>;

std::string text_of(const fs::path& path) {
  std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// Every file below `folder`: relative path ("/" separators) -> contents.
Tree tree(const fs::path& folder) {
  Tree out;
  if (!files::folder(folder)) return out;
  for (const fs::path& file : files::below(folder))
    out[text_of(file.lexically_relative(folder))] = read_file(file);
  return out;
}

Tree only(const Tree& files, const std::string& prefix) {
  Tree out;
  for (const auto& [path, text] : files)
    if (path.starts_with(prefix)) out[path.substr(prefix.size())] = text;
  return out;
}

// A build by hand, as the publish tool lists it.
struct Build {
  Manifest manifest;
  Files files;
};

Build build(const std::string& id, const std::string& published, const Tree& files) {
  ordered_json listed = ordered_json::object();
  for (const auto& [path, text] : files) listed[path] = sha256(text);
  ordered_json addons = ordered_json::array();
  for (const std::string& folder : folders("tolvane-coach"))
    for (const auto& [path, text] : files)
      if (path.starts_with(folder + "/")) {
        addons.push_back(folder);
        break;
      }
  ordered_json json = {{"format", 1},
                       {"package", "tolvane-coach"},
                       {"build", id},
                       {"version", "1.0 " + id},
                       {"published", published},
                       {"zip", {{"name", "b.zip"}, {"sha256", std::string(64, '0')}}},
                       {"addons", addons},
                       {"files", listed}};
  return {read_manifest(json), Files(files.begin(), files.end())};
}

class LongPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    root = fs::path(temp) / (L"trailvex-long-" + std::to_wstring(GetCurrentProcessId()));
    // The player's library: long folder names, one in letters no ANSI code page spells.
    game = root / L"Spielebibliothek \u0416\u0443\u0440\u043d\u0430\u043b";
    for (int i = 0; game.native().size() + 40 <= 200; ++i)
      game /= std::wstring(36, static_cast<wchar_t>(L'k' + i)) + L" " + std::to_wstring(i);
    game /= std::wstring(200 - game.native().size() - 1, L'w');
    ASSERT_EQ(game.native().size(), 200u);
    addons = game / "Interface" / "AddOns";
    state = game / "Interface" / ".tolvane-companion" / "tolvane-coach";
    disk().make_folder(addons);
    // Files whose full path is 300 characters: their relative path is what is left.
    size_t rest = 300 - (addons.native().size() + 1);
    std::string inner = "Trailvex/guides/";
    deep = inner + std::string(rest - inner.size() - 4, 'g') + ".lua";
    deep_mail = "Trailvex_Mail/" + std::string(rest - 14 - 9, 'm') + "/mail.lua";
    ASSERT_EQ((addons / utf8_path(deep)).native().size(), 300u);
  }
  void TearDown() override {
    disk().remove(root);
    EXPECT_FALSE(files::present(root));
  }

  // What the state folder holds besides previous/: the record alone, never staging/, a
  // journal or a temporary file.
  void expect_nothing_left() {
    Tree held = tree(state);
    for (const auto& [path, text] : held)
      EXPECT_TRUE(path == "installed.json" || path.starts_with("previous/")) << path;
    EXPECT_FALSE(files::present(state / "staging"));
  }

  fs::path root, game, addons, state;
  std::string deep, deep_mail;
};

TEST_F(LongPaths, InstallRepairRollBackAndTheNextInstallWorkAndLeaveNothingBehind) {
  const Build b1 = build("b1", "2026-10-01T00:00:00Z",
                         {{"Trailvex/Trailvex.toc", "## Title: Trailvex\n"},
                          {deep, "guide 1"},
                          {deep_mail, "mail 1"},
                          {"Trailvex_Mail/Trailvex_Mail.toc", "## Title: Mail\n"}});
  const Build b2 = build("b2", "2026-10-18T00:00:00Z",
                         {{"Trailvex/Trailvex.toc", "## Title: Trailvex\n"},
                          {deep, "guide 2"},
                          {"Trailvex/core.lua", "core 2"},
                          {deep_mail, "mail 2"},
                          {"Trailvex_Mail/Trailvex_Mail.toc", "## Title: Mail\n"}});
  const Tree first(b1.files.begin(), b1.files.end()), second(b2.files.begin(), b2.files.end());

  // Install.
  installer::Result result = installer::install(game, b1.manifest, b1.files);
  EXPECT_EQ(result.build, "b1");
  EXPECT_EQ(tree(addons), first);
  EXPECT_TRUE(local_changes(game, "tolvane-coach").empty());
  expect_nothing_left();

  // Repair: a deep file changed and one added by the player come back as the build has them.
  disk().write(addons / utf8_path(deep), "edited");
  disk().write(addons / utf8_path(deep + ".mine.lua"), "added");
  std::vector<std::string> changes = local_changes(game, "tolvane-coach");
  EXPECT_EQ(changes, (std::vector<std::string>{"changed " + deep, "added " + deep + ".mine.lua"}));
  result = installer::install(game, b1.manifest, b1.files);
  EXPECT_EQ(result.needs, Needs::reload);
  EXPECT_EQ(tree(addons), first);
  EXPECT_TRUE(local_changes(game, "tolvane-coach").empty());
  expect_nothing_left();

  // The next build, with the repaired copy kept for a roll-back.
  result = installer::install(game, b2.manifest, b2.files);
  EXPECT_EQ(result.previous, "b1");
  EXPECT_EQ(tree(addons), second);
  Tree kept = only(tree(state), "previous/");
  kept.erase("installed.json");
  EXPECT_EQ(kept, first);
  expect_nothing_left();

  // Roll back: b1 is in AddOns again, nothing is kept.
  EXPECT_EQ(roll_back(game, "tolvane-coach"), "b1");
  EXPECT_EQ(tree(addons), first);
  EXPECT_EQ(installed(game, "tolvane-coach")->build, "b1");
  EXPECT_FALSE(files::present(state / "previous"));
  expect_nothing_left();

  // And the next install after it.
  result = installer::install(game, b2.manifest, b2.files);
  EXPECT_EQ(result.build, "b2");
  EXPECT_EQ(tree(addons), second);
  EXPECT_TRUE(local_changes(game, "tolvane-coach").empty());
  expect_nothing_left();
}

// The player's undos of an unticked addon on the Windows disk, paths past 260 characters:
// Remove from AddOns moves its folders out whole, Put back brings them back whole; and so
// for an addon whose Trailvex_Mail folder the player had deleted by hand, what was left.
TEST_F(LongPaths, RemoveFromAddOnsAndPutBackWorkAndLeaveNothingBehind) {
  const Build b1 = build("b1", "2026-10-01T00:00:00Z",
                         {{"Trailvex/Trailvex.toc", "## Title: Trailvex\n"},
                          {deep, "guide 1"},
                          {deep_mail, "mail 1"},
                          {"Trailvex_Mail/Trailvex_Mail.toc", "## Title: Mail\n"}});
  const Tree first(b1.files.begin(), b1.files.end());
  installer::install(game, b1.manifest, b1.files);

  installer::remove(game, "tolvane-coach");
  EXPECT_TRUE(tree(addons).empty());
  EXPECT_FALSE(installed(game, "tolvane-coach"));
  ASSERT_TRUE(installer::kept(game, "tolvane-coach"));
  EXPECT_FALSE(files::present(state / "swap.json"));
  EXPECT_EQ(roll_back(game, "tolvane-coach"), "b1");
  EXPECT_EQ(tree(addons), first);
  EXPECT_EQ(installed(game, "tolvane-coach")->build, "b1");
  EXPECT_FALSE(files::present(state / "previous"));
  expect_nothing_left();

  disk().remove(addons / "Trailvex_Mail");
  installer::remove(game, "tolvane-coach");
  ASSERT_TRUE(installer::kept(game, "tolvane-coach"));
  EXPECT_EQ(roll_back(game, "tolvane-coach"), "b1");
  Tree left = first;
  std::erase_if(left, [](const auto& file) { return file.first.starts_with("Trailvex_Mail/"); });
  EXPECT_EQ(tree(addons), left);
  expect_nothing_left();
}

}  // namespace
}  // namespace trailvex
