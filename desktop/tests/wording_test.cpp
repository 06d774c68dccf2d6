// Every text the player can read, listed in one place (TEXTS below), made by the app's own
// code with sample values, and the rules each keeps: a sentence that stands alone begins with
// a capital and ends with a full stop, a count agrees with its noun, a build with a version
// label is named by that label, and a path uses the separator of the platform it is shown on.
// The page's own texts are held to the same rules over its rendered states by the page test
// (desktop/tests/page). A new text the player can read gets its row in TEXTS.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <set>

#include "auth_testing.h"
#include "catalog.h"
#include "install.h"
#include "install_testing.h"
#include "kit/builds.h"
#include "kit/companion_server.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/http_server.h"
#include "kit/temp_dir.h"
#include "kit/upload_server.h"
#include "kit/update_world.h"
#include "release.h"
#include "service.h"
#include "disk_testing.h"
#include "disk_refusal.h"
#include "system_testing.h"
#include "trailvex_paths.h"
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

// ---- What a real pass and a real look say ----
// The texts of passes over a folder build source and an http one, and of looks at saved
// files: a first install, a reinstall over folders deleted by hand, an update, a build that
// waits for the game, the game's own advice, a source that wants a sign-in, has no build or
// cannot be reached; rows sent. `ids` gets the id of every build published (each has a
// version label, so no text may name one by its id); `cards` what the card said after each
// pass, in order.
struct PassTexts {
  std::vector<Shown> shown;
  std::vector<std::string> ids, cards;
};

PassTexts pass_and_look() {
  PassTexts out;
  testing::UpdateWorld world;
  const testing::TempDir& dir = world.dir;
  testing::GameClient& client = world.client;
  SharedSettings& settings = world.settings;
  Updater& updater = world.updater;
  const std::string PKG = "tolvane-coach";
  const auto pass = [&] {
    for (const Event& event : updater.check()) out.shown.push_back({event.text});
    const PackageStatus info = updater.packages()[PKG];
    out.shown.push_back({info.text});
    out.cards.push_back(info.text);
    out.shown.push_back({updater.status().text(), Form::line});
    if (updater.stopped()) out.shown.push_back({*updater.stopped()});
  };
  int salt = 0;
  const auto publish = [&](const std::string& version, bool restart) {
    publish::BuildOptions options;
    options.version = version;
    Files files = testing::sample_files(PKG, restart ? std::to_string(++salt) : "");
    if (!restart) files = testing::sample_files(PKG, std::to_string(salt));
    files["Trailvex/version.lua"] = "-- " + version + "\n";
    out.ids.push_back(testing::make_build(dir / "source", PKG, files, options).manifest["build"]);
  };
  publish("2.1", true);
  pass();  // installed
  pass();  // up to date
  for (const auto& entry : fs::directory_iterator(client.addons())) fs::remove_all(entry.path());
  pass();  // reinstalled
  publish("2.2", true);
  pass();  // updated
  *world.game_on = true;
  publish("2.3", false);
  pass();  // contents only, with the game running: the advice to type /reload
  publish("2.4", true);
  pass();  // waits for the game
  *world.game_on = false;

  // An http source: a sign-in wanted, then no build at all, then nothing listening.
  {
    testing::HttpServer source(dir / "source");
    testing::Reply wants;
    wants.status = 401;
    wants.body = R"({"error": "invalid_token"})";
    wants.times = 1;
    source.on("/" + PKG + "/manifest.json", wants);
    settings.update([&](Settings& s) { s.source = source.url(); });
    pass();
    testing::Reply none;
    none.status = 404;
    source.on("/" + PKG + "/manifest.json", none);
    pass();
  }
  pass();  // the server is gone
  settings.update([&](Settings& s) { s.source = ""; });
  pass();
  settings.update([&](Settings& s) { s.game = (dir / "no client").string(); });
  settings.update([&](Settings& s) { s.source = (dir / "source").string(); });
  pass();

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
    out.shown.push_back({uploader.last().value().text});
    out.cards.push_back(uploader.last().value().text);
  }
  return out;
}

// ---- What the update pass says of the player's undos ----
// Real passes over a folder source: going back while the game runs and after it closed (the
// card's words while it goes back included), the hold, the hold ending, a go-back whose kept
// copy went, a removal that waits and one that is made, a put-back over a folder that is
// there again and one that is made, and the undos that cannot be made.
std::vector<Shown> undo_texts() {
  testing::UpdateWorld world;
  const testing::TempDir& dir = world.dir;
  testing::GameClient& client = world.client;
  SharedSettings& settings = world.settings;
  Updater& updater = world.updater;
  const std::string PKG = "tolvane-coach";
  std::vector<Shown> out;
  std::set<std::string> seen;
  const auto add = [&](const std::string& text, Form form = Form::sentence) {
    if (!text.empty() && seen.insert(text).second) out.push_back({text, form});
  };
  // Each pass's notices, the card's words (also those it shows while the pass works, looked
  // at before every disk operation), the undos' words and the status line.
  const auto pass = [&] {
    testing::FaultDisk watch([&](testing::DiskOp, int, int, const fs::path&, const fs::path&) {
      const auto status = updater.packages();
      if (status.count(PKG)) add(status.at(PKG).text);
    });
    std::vector<Event> events;
    {
      DiskOverride use(watch);
      events = updater.check();
    }
    for (const Event& event : events) add(event.text);
    const auto status = updater.packages();
    if (status.count(PKG)) add(status.at(PKG).text);
    for (const auto& [package, undo] : updater.undos()) add(undo.text);
    add(updater.status().text(), Form::line);
  };
  const auto publish = [&](const std::string& version, const std::string& published) {
    publish::BuildOptions options;
    options.version = version;
    options.published = published;
    testing::make_build(dir / "source", PKG, testing::sample_files(PKG, version), options);
  };
  publish("2.1", "2026-11-01T10:00:00Z");
  pass();
  publish("2.2", "2026-11-02T10:00:00Z");
  pass();
  *world.game_on = true;
  updater.ask(PKG, Undo::go_back);
  pass();  // waits for the game
  *world.game_on = false;
  pass();  // goes back
  pass();  // held
  updater.ask(PKG, Undo::go_back);
  pass();  // nothing kept any more
  publish("2.3", "2026-11-03T10:00:00Z");
  pass();  // the hold ends
  *world.game_on = true;
  updater.ask(PKG, Undo::go_back);
  pass();  // waits for the game, and meanwhile its kept copy goes
  fs::remove_all(client.state(PKG) / "previous");
  *world.game_on = false;
  pass();
  settings.update([](Settings& s) { s.packages = {}; });
  *world.game_on = true;
  updater.ask(PKG, Undo::remove);
  pass();  // waits for the game
  *world.game_on = false;
  pass();  // removed
  testing::write_text(client.addons() / "Trailvex" / "mine.lua", "by hand");
  updater.ask(PKG, Undo::put_back);
  pass();  // a folder of its names is there again
  fs::remove_all(client.addons() / "Trailvex");
  updater.ask(PKG, Undo::put_back);
  pass();  // put back
  updater.ask(PKG, Undo::remove);
  installer::remove(client.game(), PKG);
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
    {"card, notice and tooltip: what real passes and looks say",
     [] { return pass_and_look().shown; }, true},
    {"card: the states of a pass as written",
     [] {
       return std::vector<Shown>{{"Checking for updates\u2026"},
                                 {"Not checked yet."},
                                 {"The last check did not get through; see Addons above."},
                                 {"Not kept up to date."},
                                 {"Downloading\u2026"},
                                 {"Downloading\u2026", Form::line},
                                 {"Installing\u2026"},
                                 {"Up to date (2.1, newer than the server's)."},
                                 {"Needs Annalore. Tick it too."},
                                 {"The install stopped unexpectedly. " + std::string(RETRIED)},
                                 {"Not checked yet", Form::line},
                                 {"No build source set", Form::line}};
     }},
    {"notice: the app itself",
     [] {
       return sentences(
           {"Trailvex cannot show its own window on this computer, so it opens its page in "
            "your web browser instead.",
            "Trailvex could not open its page in your web browser. To try once more, choose "
            "Open Trailvex in its tray menu.",
            "The Trailvex update was not installed: the download does not match the signed "
            "build (damaged or replaced). Trailvex carries on as it is and tries again in 15 "
            "minutes.",
            "The Trailvex update was not installed: could not replace the app (the disk is "
            "full); it carries on as it was. Free some space on the disk; Trailvex tries again "
            "in 15 minutes.",
            "The Trailvex update was not installed: something went wrong inside Trailvex. It "
            "carries on as it is and tries again in 15 minutes.",
            "The Trailvex update at the build source is not a Trailvex program for Windows, so "
            "it was not installed and Trailvex carries on as it is. Tell your guild's maker; "
            "Trailvex tries again later.",
            "Updating Trailvex to 2.4.",
            "Trailvex could not restart itself to finish its update. Quit it and open it "
            "again; the new version starts then.",
            "Signed in as Tessa.", "Signed in as a guild member.",
            "Trailvex update: " + full_stop("the build is not signed by Trailvex"),
            "Upload failed, will try again: something went wrong inside Trailvex.",
            "Could not make the backups folder. " + std::string("Free some space."),
            "Trailvex cannot start: its data folder /home/player/.tolvane-coach-app cannot be "
            "made or locked (Permission denied).",
            "Trailvex cannot show its window: no display to show the window on."});
     },
     true},
    {"sign-in: the tab and the page",
     [] {
       return sentences(
           {"Signed in. You can close this tab.",
            "Sign-in did not finish. The Trailvex window says why; you can close this tab.",
            "Sign-in did not finish. That Discord account is not in the Velkarn Discord. The "
            "Trailvex window says what to do next; you can close this tab.",
            "Someone else opened this sign-in link; try again.", "Sign-in timed out. Try again.",
            "This sign-in link is too old. Start signing in again from Trailvex.",
            "Sign-in did not finish. Try again.",
            "The Trailvex server sent an unusable sign-in. Try again.",
            "The Trailvex server is too slow to answer. The app tries again later.",
            "The sign-in has expired.", "Sign in with Discord to get this build.",
            "Sign-in failed: something went wrong inside Trailvex. Try signing in again.",
            "Sign in with Discord to get Trailvex. The sign-in has expired."});
     }},
    {"page in the browser: the app's answers",
     [] {
       return sentences(
           {"Trailvex could not make a secret for its page on this computer.",
            "This Trailvex link was already used. Open Trailvex again from its icon in the "
            "notification area.",
            "Trailvex could not read its page. Reinstall Trailvex to repair it.",
            "That did not work.",
            "Trailvex could not open its page: this computer gave it no local port. Restart "
            "Trailvex and try again.",
            "Updates come through your package manager."});
     }},
    {"page: the start-at-login switch the system refuses",
     [] {
       return sentences(
           {"Trailvex could not change Start at login: a file could not be changed. "
            "Try the switch again; Trailvex's log has the details.",
            "Trailvex could not change Start with Windows. Try the switch again; "
            "Trailvex's log has the details."});
     }},
    {"card: the installer's own words",
     [] {
       std::vector<Shown> out;
       out.push_back(
           {sentence("could not remove Trailvex's unfinished copy in " + sample_folder().string() +
                     ": the disk that holds it is read-only. Make it writable; "
                     "Trailvex tries again at the next check.")});
       out.push_back({sentence("could not remove Trailvex's old copy in " +
                               sample_folder().string() + ": a file in it is in use.")});
       out.push_back({sentence(
           "Another copy of Trailvex is changing this game's addons or saved files; this one "
           "waits and tries again at the next check.")});
       out.push_back({"The addon folders were not replaced; the old copy is still in place. " +
                      *refusal::message({refusal::Kind::no_rights, sample_folder(), {}})});
       return out;
     }},
    {"upload notices as written",
     [] {
       return sentences(
           {"Could not remove sent rows from a saved file: cannot write nil.",
            "Could not read a saved file: the saved file has text this reader does not "
            "understand.",
            "Could not clear a saved file: its records hold text that is not valid UTF-8.",
            "Upload failed, will try again: could not reach the Trailvex server: the server did "
            "not accept the connection.",
            "Could not reach the server: the connection broke off."});
     }},
    {"card: catalog and registry texts",
     [] {
       std::vector<Shown> out;
       for (const auto& [id, package] : PACKAGES) out.push_back({package.about});
       Catalog built_in(std::nullopt);
       for (const CatalogEntry& row : built_in.entries()) {
         if (!row.about.empty()) out.push_back({row.about});
         if (auto reason = built_in.locked_reason(row.id)) out.push_back({*reason});
       }
       out.push_back({*built_in.locked_reason("retired-package")});
       // A server's answer: a package this copy cannot install, one locked without a reason,
       // and none of the registry's own.
       testing::TempDir dir;
       testing::write_text(dir / "catalog.json",
                           R"({"packages": [{"id": "annalore", "status": "installable"},)"
                           R"( {"id": "brand-new", "status": "locked"}]})");
       Catalog answer(dir / "catalog.json");
       for (const char* id : {"annalore", "brand-new", "tolvane-coach"})
         out.push_back({*answer.locked_reason(id)});
       return out;
     }},
    {"card and notice: going back, the hold, removing and putting back", undo_texts, true},
    {"card: a removal whose folders cannot be moved",
     [] {
       testing::TempDir dir;
       testing::GameClient client(dir.path());
       testing::Build b1 = testing::make_build("b1", {{"Trailvex/core.lua", "core"}});
       installer::install(client.game(), b1.typed(), b1.files);
       testing::FaultDisk failing(
           [](testing::DiskOp op, int, int, const fs::path& from, const fs::path&) {
             if (op == testing::DiskOp::rename && fs::is_directory(from))
               throw fs::filesystem_error("busy", from, std::make_error_code(std::errc::io_error));
           });
       DiskOverride use(failing);
       std::vector<Shown> out;
       try {
         installer::remove(client.game(), "tolvane-coach");
       } catch (const Error& e) {
         out.push_back({e.what()});
       }
       return out;
     },
     true},
    {"page: the saved files with kept copies, and restores that cannot be made now",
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
       const fs::path copy = kept_copies(account).at(0).path;
       SharedSettings settings{Settings()};
       auto said = [&](const std::function<void()>& restore) {
         try {
           restore();
         } catch (const Error& e) {
           out.push_back({sentence(player_text(e))});
         }
       };
       Uploader running(
           settings, nullptr, [] { return true; }, dir / "uploads.json");
       said([&] { running.restore(client.game(), account, copy); });
       Uploader closed(
           settings, nullptr, [] { return false; }, dir / "uploads.json");
       said([&] { closed.restore(dir / "another client", account, copy); });
       testing::FaultDisk full = testing::FaultDisk::full_from(1);
       DiskOverride use(full);
       said([&] { closed.restore(client.game(), account, copy); });
       return out;
     },
     true},
    {"card: an undo or a restore that the system refuses or that fails inside Trailvex, and a copy "
     "gone from the backups",
     [] {
       testing::TempDir dir;
       testing::EnvOverride home("HOME", dir.path().string());
       std::vector<Shown> out;
       for (std::errc code : {std::errc::no_space_on_device, std::errc::io_error}) {
         const fs::filesystem_error e("refused", dir / "AddOns" / "Trailvex",
                                      std::make_error_code(code));
         out.push_back(
             {sentence(player_text_by_hand(disk_error(e, "could not put the addon back")))});
       }
       // A fault of the app's own.
       out.push_back({sentence(
           player_text_by_hand(as_error(std::make_exception_ptr(std::logic_error("no copy")),
                                        "could not put the saved file back")))});
       // The kinds whose system codes this platform explains in words of their own.
       for (Error::Kind kind : {Error::Kind::no_permission, Error::Kind::file_in_use}) {
         const Error e(kind, "could not put the addon back: " + player_reason(Error(kind, "")));
         out.push_back({sentence(player_text_by_hand(e))});
       }
       testing::GameClient client(dir.path());
       const fs::path file = client.account_saved() / "Trailvex.lua";
       testing::write_text(file, "TrailvexOptions = { scale = 1 }\n");
       const fs::path copy = *keep_backup(file);
       fs::remove(copy);
       SharedSettings settings{Settings()};
       Uploader closed(
           settings, nullptr, [] { return false; }, dir / "uploads.json");
       try {
         closed.restore(client.game(), file, copy);
       } catch (const Error& e) {
         out.push_back({sentence(player_text_by_hand(e))});
       }
       return out;
     },
     true},
    {"card and notice: no game folder can be told",
     [] {
       testing::TempDir dir;
       testing::EnvOverride home("HOME", dir.path().string());
       SharedSettings settings{Settings{}};
       Updater updater(
           settings, testing::test_keys(), [] { return false; }, std::nullopt, nullptr, nullptr);
       std::vector<Shown> out;
       try {
         updater.game();
       } catch (const Error& e) {
         out.push_back({e.what()});
       }
       out.push_back(
           {"Trailvex found more than one game folder; choose the one you play under "
            "Game folder in the Trailvex window."});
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

// A pass and a look, for real: the card names a reinstall as such and counts agree, and no
// text names a build by its id.
TEST(Wording, WhatAPassAndALookSayNamesBuildsAndCounts) {
  const PassTexts said = pass_and_look();
  ASSERT_GE(said.cards.size(), 6u);
  EXPECT_EQ(said.cards[0], "Installed 2.1. It loads next time you start the game.");
  EXPECT_EQ(said.cards[2], "Reinstalled 2.1. It loads next time you start the game.")
      << "the same version again is no update";
  EXPECT_EQ(said.cards[3], "Updated to 2.2. It loads next time you start the game.");
  EXPECT_EQ(said.cards[said.cards.size() - 2], "Sent 1 new row.");
  EXPECT_EQ(said.cards.back(), "Sent 2 new rows.");
  for (const Shown& s : said.shown) {
    EXPECT_EQ(problems(s), std::vector<std::string>{}) << s.text;
    for (const std::string& id : said.ids)
      EXPECT_EQ(s.text.find(id), std::string::npos) << "named by its id: " << s.text;
  }
}

// Every sentence the app's sources begin (a text of three words or more that starts with a
// capital) is one the list makes, so the list cannot fall behind the code: a new text is
// listed, and a changed one changes here too. Labels and names that are no sentences are
// named below.
TEST(Wording, EverySentenceInTheSourcesIsListed) {
  const std::set<std::string> not_sentences = {
      "Start with Windows",  // switch labels
      "Open at login",
      "Start at login",
      "Choose the game folder",  // the folder dialog's title
      "World of Warcraft",       // a folder's name
      "Trailvex needs a look",   // the tray's badge
      "Trailvex's unfinished copy",
      "Trailvex's old copy",  // folders named inside a message
  };
  std::vector<std::string> listed;
  for (bool windows : {false, true}) {
    PlatformOverride platform(windows, false);
    for (const Row& row : TEXTS)
      if (!(row.here_only && windows))
        for (const Shown& s : row.make()) listed.push_back(s.text);
  }
  const std::regex literals(R"re("((?:[^"\\\n]|\\.)*)"(?:\s*"((?:[^"\\\n]|\\.)*)")*)re");
  const std::regex one(R"re("((?:[^"\\\n]|\\.)*)")re");
  const std::regex head(R"(^[A-Z][a-z'\-]*[ ,].* .*)");
  const std::regex comment(R"(//[^\n]*)");
  int checked = 0;
  for (const auto& entry :
       fs::directory_iterator(fs::path(TRAILVEX_SOURCE_DIR) / "desktop" / "app")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string source =
        std::regex_replace(testing::read_text(entry.path()), comment, std::string());
    for (std::sregex_iterator m(source.begin(), source.end(), literals), end; m != end; ++m) {
      std::string text;
      const std::string whole = m->str();
      for (std::sregex_iterator p(whole.begin(), whole.end(), one); p != end; ++p)
        text += (*p)[1].str();
      if (!std::regex_match(text, head) || !std::regex_search(text, std::regex(" [a-z]"))) continue;
      // The escapes the sources write: the ellipsis, quotes.
      for (auto [from, to] : {std::pair<std::string, std::string>{"\\u2026", "\u2026"},
                              {"\\\"", "\""},
                              {"\\\\", "\\"}})
        for (size_t at; (at = text.find(from)) != std::string::npos;)
          text.replace(at, from.size(), to);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      if (not_sentences.count(text)) continue;
      ++checked;
      EXPECT_TRUE(
          std::any_of(listed.begin(), listed.end(),
                      [&](const std::string& t) { return t.find(text) != std::string::npos; }))
          << entry.path().filename().string() << ": \"" << text << "\" is in no listed text";
    }
  }
  EXPECT_GT(checked, 50) << "the sources were read";
}

}  // namespace
}  // namespace trailvex
