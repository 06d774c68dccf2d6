// Every text the player can read, listed in one place (TEXTS below), made by the app's own
// code with sample values, and the rules each keeps: a sentence that stands alone begins with
// a capital and ends with a full stop, a count agrees with its noun, a build with a version
// label is named by that label, and a path uses the separator of the platform it is shown on.
// The page's own texts are held to the same rules over its rendered states by the page test
// (desktop/tests/page). A new text the player can read gets its row in TEXTS.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>

#include "auth_testing.h"
#include "catalog.h"
#include "install.h"
#include "install_testing.h"
#include "kit/builds.h"
#include "kit/companion_server.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "kit/upload_server.h"
#include "release.h"
#include "service.h"
#include "system_refusal.h"
#include "system_testing.h"
#include "tray.h"
#include "uploads.h"

namespace trailvex {
namespace {

// How a text stands: a sentence of its own, or a line that is no sentence (a tooltip's status
// line, a label).
enum class Form { sentence, line };

struct Shown {
  std::string text;
  Form form = Form::sentence;
};

// What is wrong with `shown` on the platform it is made for (WINDOWS as set now).
std::vector<std::string> problems(const Shown& shown) {
  std::vector<std::string> found;
  const std::string& t = shown.text;
  if (t.empty()) return {"empty"};
  if (shown.form == Form::sentence) {
    if (t[0] >= 'a' && t[0] <= 'z') found.push_back("begins in lower case");
    if (!(t.ends_with(".") || t.ends_with("?") || t.ends_with("!") || t.ends_with("\u2026")))
      found.push_back("has no full stop at its end");
  }
  static const std::regex one_many(
      R"((^|[^0-9.])1 (new )?(rows|files|folders|tries|items|addons|builds|minutes)\b)");
  static const std::regex many_one(
      R"((^|[^0-9.])([02-9]|[1-9][0-9]+) (new )?(row|file|folder|try|item|addon|build|minute)\b)");
  if (std::regex_search(t, one_many)) found.push_back("a count of one with a plural");
  if (std::regex_search(t, many_one)) found.push_back("a count of many with a singular");
  if (!WINDOWS && t.find('\\') != std::string::npos) found.push_back("a backslash on this system");
  static const std::regex forward(R"([A-Za-z]/[A-Za-z])");
  if (WINDOWS && std::regex_search(t, forward) && t.find("http") == std::string::npos)
    found.push_back("a forward slash in a Windows path");
  return found;
}

// A folder as the platform writes it.
fs::path sample_folder() {
  return WINDOWS ? fs::path("C:\\Games\\World of Warcraft\\_classic_\\Interface\\AddOns")
                 : fs::path("/home/player/Games/World of Warcraft/_classic_/Interface/AddOns");
}

// A path below `folder` as the platform writes it (this test runs on Linux, where fs::path
// joins with "/" only).
fs::path below(const fs::path& folder, const std::string& rest) {
  std::string text = folder.string() + "/" + rest;
  if (WINDOWS) std::replace(text.begin(), text.end(), '/', '\\');
  return fs::path(text);
}

struct Row {
  const char* where;
  // The texts of this row on the current platform.
  std::function<std::vector<Shown>()> make;
  // Made from real folders of this computer: shown on this platform only.
  bool here_only = false;
};

std::vector<Shown> sentences(std::initializer_list<std::string> texts) {
  std::vector<Shown> out;
  for (const std::string& t : texts) out.push_back({t, Form::sentence});
  return out;
}

// What the update pass says of the player's undos, made by real passes over a folder source:
// going back while the game runs and after it closed, the hold, the hold ending, a removal
// that waits and one that is made, a put-back, and the undos that cannot be made.
std::vector<std::string> undo_texts() {
  testing::TempDir dir;
  testing::GameClient client(dir.path());
  auto game_on = std::make_shared<std::atomic<bool>>(false);
  SharedSettings settings{[&] {
    Settings s;
    s.source = (dir / "source").string();
    s.game = client.game().string();
    s.path = dir / "data" / "companion.json";
    return s;
  }()};
  Updater updater(
      settings, testing::test_keys(), [game_on] { return game_on->load(); }, std::nullopt, nullptr,
      nullptr);
  std::vector<std::string> out;
  const auto pass = [&] {
    for (const Event& event : updater.check()) out.push_back(event.text);
    const auto status = updater.packages();
    if (status.count("tolvane-coach")) out.push_back(status.at("tolvane-coach").text);
    for (const auto& [package, undo] : updater.undos())
      if (!undo.text.empty()) out.push_back(undo.text);
  };
  const auto publish = [&](const std::string& version, const std::string& published) {
    publish::BuildOptions options;
    options.version = version;
    options.published = published;
    testing::make_build(dir / "source", "tolvane-coach",
                        testing::sample_files("tolvane-coach", version), options);
  };
  publish("2.1", "2026-11-01T10:00:00Z");
  pass();
  publish("2.2", "2026-11-02T10:00:00Z");
  pass();
  *game_on = true;
  updater.ask("tolvane-coach", Undo::go_back);
  pass();  // waits for the game
  *game_on = false;
  pass();  // goes back
  pass();  // held
  updater.ask("tolvane-coach", Undo::go_back);
  pass();  // nothing kept any more
  publish("2.3", "2026-11-03T10:00:00Z");
  pass();  // the hold ends
  settings.update([](Settings& s) { s.packages = {}; });
  *game_on = true;
  updater.ask("tolvane-coach", Undo::remove);
  pass();  // waits for the game
  *game_on = false;
  pass();  // removed
  testing::write_text(client.addons() / "Trailvex" / "mine.lua", "by hand");
  updater.ask("tolvane-coach", Undo::put_back);
  pass();  // a folder of its names is there again
  fs::remove_all(client.addons() / "Trailvex");
  updater.ask("tolvane-coach", Undo::put_back);
  pass();  // put back
  updater.ask("tolvane-coach", Undo::remove);
  installer::remove(client.game(), "tolvane-coach");
  pass();  // nothing installed to remove
  return out;
}

// ---- The list ----
const Row TEXTS[] = {
    {"notice: the window hid to the tray", [] { return sentences({HIDDEN_NOTICE}); }},
    {"notice and page: the sign-in ended", [] { return sentences({ENDED_NOTICE}); }},
    {"notice: the settings file could not be read", [] { return sentences({DAMAGED_NOTICE}); }},
    {"page: what the settings file lost and kept",
     [] {
       testing::TempDir dir;
       std::vector<Shown> out;
       for (const char* text :
            {"{not json", R"({"server": 7})", R"({"server": 7, "sharing": 1})"}) {
         testing::write_text(dir / "companion.json", text);
         out.push_back({*Settings::load(dir / "companion.json").damaged});
       }
       return out;
     },
     true},
    {"card and notice: failures, with their next step",
     [] {
       std::vector<Shown> out;
       for (const PlayerWords& row : PLAYER_WORDS) {
         const Error error = Error(
             row.kind, "could not download the build's list of files: " + std::string(row.reason));
         out.push_back({sentence(player_text(error))});
         out.push_back({"Trailvex: " + full_stop(player_text(error))});
         out.push_back({"Check failed: " + full_stop(player_text(error))});
       }
       out.push_back({"Check failed: " + std::string(UNEXPECTED_FAILURE)});
       return out;
     }},
    {"card: a game folder that is not a client, or none found",
     [] {
       testing::TempDir dir;
       std::vector<Shown> out;
       try {
         addons_dir(dir.path());
       } catch (const Error& e) {
         out.push_back({sentence(e.what())});
       }
       return out;
     },
     true},
    {"notice and page: a chosen folder without AddOns",
     [] {
       testing::TempDir dir;
       Tray tray([&] {
         TrayOptions options;
         Settings s;
         s.path = dir / "companion.json";
         options.settings = std::make_shared<SharedSettings>(s);
         options.account =
             std::make_shared<Account>("https://example.invalid", std::make_shared<MemoryStore>());
         options.make_window = false;
         return options;
       }());
       tray.set_game(WINDOWS ? "C:\\Games\\World of Warcraft"
                             : "/home/player/Games/World of Warcraft");
       return sentences({tray.ui_state()["game_error"].get<std::string>()});
     }},
    {"refusal: a file held open, a folder without rights",
     [] {
       const fs::path folder = sample_folder(), file = below(folder, "Trailvex/core.lua");
       std::vector<Shown> out;
       using refusal::Kind;
       for (const refusal::Refusal& r : {refusal::Refusal{Kind::held, file, {}},
                                         refusal::Refusal{Kind::held, file, {"Wow.exe"}},
                                         refusal::Refusal{Kind::held, file, {"Wow.exe", "Scan"}},
                                         refusal::Refusal{Kind::no_rights, folder, {}}})
         out.push_back({*refusal::message(r)});
       return out;
     }},
    {"sign-in: the server's refusals",
     [] {
       std::vector<Shown> out;
       for (const char* code : {"access_denied", "not_member", "no_role", "expired",
                                "discord_unavailable", "signin_required", "odd_code"})
         out.push_back({auth_error(code).what()});
       return out;
     }},
    {"card: catalog and registry texts",
     [] {
       std::vector<Shown> out;
       for (const auto& [id, package] : PACKAGES) out.push_back({package.about});
       Catalog catalog(std::nullopt);
       for (const CatalogEntry& row : catalog.entries()) {
         if (!row.about.empty()) out.push_back({row.about});
         if (auto reason = catalog.locked_reason(row.id)) out.push_back({*reason});
       }
       out.push_back({*catalog.locked_reason("retired-package")});
       return out;
     }},
    {"card and notice: going back, the hold, removing and putting back",
     [] {
       std::vector<Shown> out;
       for (const std::string& text : undo_texts()) out.push_back({text});
       out.push_back({held_text(Hold{"b1", "2.1", "b2", "2.2", "2026-11-02T10:00:00Z"})});
       return out;
     },
     true},
    {"page: the saved files with kept copies, and a restore",
     [] {
       testing::TempDir dir;
       testing::EnvOverride home("HOME", dir.path().string());
       testing::GameClient client(dir.path());
       const fs::path account = client.account_saved() / "Trailvex.lua";
       const fs::path tessa =
           client.character_saved("ACCOUNT", "Argent Dawn", "Tessa") / "Trailvex.lua";
       std::vector<Shown> out;
       for (const fs::path& file : {account, tessa}) {
         testing::write_text(file, "TrailvexOptions = { scale = 1 }\n");
         keep_backup(file);
       }
       for (const uploads::SavedBackups& listed : uploads::saved_backups(client.game()))
         out.push_back({listed.name, Form::line});
       SharedSettings settings{Settings()};
       Uploader running(
           settings, nullptr, [] { return true; }, dir / "uploads.json");
       try {
         running.restore(client.game(), account, kept_copies(account).at(0).path);
       } catch (const Error& e) {
         out.push_back({e.what()});
       }
       return out;
     },
     true},
};

TEST(Wording, EveryListedTextKeepsTheRulesOnEveryPlatform) {
  for (bool windows : {false, true}) {
    PlatformOverride platform(windows, false);
    for (const Row& row : TEXTS) {
      if (row.here_only && windows) continue;
      SCOPED_TRACE(std::string(row.where) + (windows ? " (Windows)" : " (Linux)"));
      const std::vector<Shown> shown = row.make();
      EXPECT_FALSE(shown.empty()) << "the row makes no text";
      for (const Shown& s : shown) EXPECT_EQ(problems(s), std::vector<std::string>{}) << s.text;
    }
  }
}

// The rules find what they are for: each of these breaks one.
TEST(Wording, TheRulesCatchTheFaultsTheyAreFor) {
  struct Case {
    bool windows;
    Shown shown;
    const char* problem;
  } cases[] = {
      {false, {"Sent 1 new rows."}, "a count of one with a plural"},
      {false, {"After 5 try it failed."}, "a count of many with a singular"},
      {false, {"could not download the build."}, "begins in lower case"},
      {false, {"Installed 2.1"}, "has no full stop at its end"},
      {false, {"/games/wow has no Interface\\AddOns folder."}, "a backslash on this system"},
      {true, {"C:\\Games has no Interface/AddOns folder."}, "a forward slash in a Windows path"},
  };
  for (const Case& c : cases) {
    PlatformOverride platform(c.windows, false);
    const std::vector<std::string> found = problems(c.shown);
    EXPECT_NE(std::find(found.begin(), found.end(), c.problem), found.end()) << c.shown.text;
  }
  PlatformOverride linux_(false, false);
  EXPECT_EQ(problems({"Trailvex 1.5.0, up to date", Form::line}), std::vector<std::string>{});
}

// The texts of a real pass and a real look: a first install, a reinstall over folders deleted
// by hand, an update, and what the uploader says of one row and of two.
TEST(Wording, WhatAPassAndALookSayKeepsTheRules) {
  testing::TempDir dir;
  testing::GameClient client(dir.path());
  SharedSettings settings{[&] {
    Settings s;
    s.source = (dir / "source").string();
    s.game = client.game().string();
    s.path = dir / "data" / "companion.json";
    return s;
  }()};
  Updater updater(
      settings, testing::test_keys(), [] { return false; }, std::nullopt, nullptr, nullptr);
  std::vector<Shown> shown;
  std::vector<std::string> ids;
  const auto pass = [&] {
    for (const Event& event : updater.check()) shown.push_back({event.text});
    const PackageStatus info = updater.packages()["tolvane-coach"];
    shown.push_back({info.text});
    shown.push_back({updater.status(), Form::line});
    return info.text;
  };
  const auto publish = [&](const std::string& version, const std::string& salt) {
    publish::BuildOptions options;
    options.version = version;
    ids.push_back(testing::make_build(dir / "source", "tolvane-coach",
                                      testing::sample_files("tolvane-coach", salt), options)
                      .manifest["build"]);
  };
  publish("2.1", "a");
  EXPECT_EQ(pass(), "Installed 2.1. It loads next time you start the game.");
  for (const auto& entry : fs::directory_iterator(client.addons())) fs::remove_all(entry.path());
  EXPECT_EQ(pass(), "Reinstalled 2.1. It loads next time you start the game.")
      << "the same version again is no update";
  publish("2.2", "b");
  EXPECT_EQ(pass(), "Updated to 2.2. It loads next time you start the game.");

  testing::CompanionServer server;
  testing::UploadServer uploads(server);
  settings.update([&](Settings& s) { s.server = server.url(); });
  Uploader uploader(
      settings, nullptr, [] { return false; }, dir / "uploads.json");
  const fs::path records =
      client.game() / "WTF" / "Account" / "ACC" / "SavedVariables" / "Trailvex.lua";
  for (int rows : {1, 2}) {
    std::string text = "TrailvexRecords = {\n\t[\"rows\"] = {\n";
    for (int id = 1; id <= rows; ++id)
      text += "\t\t{\n\t\t\t[\"id\"] = " + std::to_string(10 * rows + id) + ",\n\t\t},\n";
    testing::write_text(records, text + "\t},\n}\n");
    fs::last_write_time(records, fs::last_write_time(records) + std::chrono::seconds(rows));
    uploader.look(client.game());
    shown.push_back({uploader.last()["text"].get<std::string>()});
  }
  EXPECT_EQ(shown.back().text, "Sent 2 new rows.");
  EXPECT_EQ(shown[shown.size() - 2].text, "Sent 1 new row.");

  for (const Shown& s : shown) {
    EXPECT_EQ(problems(s), std::vector<std::string>{}) << s.text;
    for (const std::string& id : ids)
      EXPECT_EQ(s.text.find(id), std::string::npos) << "named by its id: " << s.text;
  }
}

}  // namespace
}  // namespace trailvex
