// Every write path of the app, ended at each of its disk operations in turn, as a kill or a
// power cut would end it: the next start (recovery, then the next pass) must find each
// addon folder whole, every file the player had still somewhere the app can give it back,
// and every file the app keeps still readable.
//
// A path runs in a forked child whose disk ends the process just before its k-th operation,
// for every k from 1 to the number of operations the path makes; a second round also cuts
// the files written since their last sync to nothing, as a power cut leaves them.
//
// Beyond kills, the same model holds for three more faults: after every kill point the swap
// journal is also damaged (cut short, zeroed, garbled) before the next start; at every disk
// operation the disk also fills up for good (the path fails, and leaves nothing behind); and
// at every disk operation of a path that changes a game client, a second copy of the app (a
// real process) tries to change the same client and must wait, changing nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "install.h"
#include "install_testing.h"
#include "kit/builds.h"
#include "kit/fault_disk.h"
#include "kit/game_client.h"
#include "kit/temp_dir.h"
#include "selfupdate.h"
#include "system_layout.h"
#include "selfupdate_testing.h"
#include "service.h"
#include "settings_testing.h"
#include "desktop.h"
#include "disk.h"
#include "disk_testing.h"
#include "log.h"
#include "system_testing.h"
#include "uploads.h"
#include "window.h"

namespace trailvex {
namespace {

using testing::Build;
using testing::count_disk_ops;
using testing::files_below;
using testing::GameClient;
using testing::KILLED;
using testing::make_build;
using testing::read_text;
using testing::run_killed_at;
using testing::TempDir;
using testing::tree_hash;
using testing::write_text;

const std::map<std::string, std::string> B1 = {
    {"Trailvex/Trailvex.toc", "## Title: Trailvex b1\n"},
    {"Trailvex/core.lua", "local b = 1\n"},
    {"Trailvex_Mail/Trailvex_Mail.toc", "## Title: Mail b1\n"},
};
const std::map<std::string, std::string> B2 = {
    {"Trailvex/Trailvex.toc", "## Title: Trailvex b2\n"},
    {"Trailvex/core.lua", "local b = 2\n"},
    {"Trailvex_Guild/Trailvex_Guild.toc", "## Title: Guild b2\n"},
};

std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& extra) {
  for (const auto& [path, text] : extra) base[path] = text;
  return base;
}

bool parses(const fs::path& file) { return parse_json(read_text(file)).has_value(); }

// One write path: what is there before, the path itself, and what the next start must find.
struct WritePath {
  const char* name;
  std::function<void(const TempDir&)> prepare;
  std::function<void(const TempDir&)> run;
  // Runs the next start on what the kill left, and checks it; `killed` says whether the
  // path was stopped (false once k is past its last operation).
  std::function<void(const TempDir&, bool killed)> next_start;
  // What a second copy of the app would do to the same game client meanwhile (nothing for
  // paths that change no game client).
  std::function<void(const TempDir&)> second = nullptr;
};

// The player's own edits in an installed b1: a changed file and a file of their own.
const std::map<std::string, std::string> EDITS = {{"Trailvex/core.lua", "local mine = true\n"},
                                                  {"Trailvex/notes.txt", "my notes\n"}};

GameClient client_in(const TempDir& dir) { return GameClient(dir.path()); }

// The build the Windows launcher starts from `versions`, found as it finds it (system_layout.h).
std::optional<std::string> launcher_start(const fs::path& versions) {
  std::optional<std::string> current;
  if (fs::exists(versions / "current")) current = layout::named(read_text(versions / "current"));
  std::vector<layout::Present> present;
  for (const auto& entry : fs::directory_iterator(versions)) {
    if (!entry.is_directory() || !fs::is_regular_file(entry.path() / "trailvex.exe")) continue;
    auto written = fs::last_write_time(entry.path() / "trailvex.exe").time_since_epoch().count();
    present.push_back({entry.path().filename().string(), static_cast<std::int64_t>(written)});
  }
  return layout::pick(current, present);
}

void install_b1_with_edits(const TempDir& dir) {
  GameClient client = client_in(dir);
  Build b1 = make_build("b1", B1, "2026-10-01T00:00:00Z");
  installer::install(client.game(), b1.typed(), b1.files);
  client.add(EDITS);
}

// Whether every edit of the player is in `files`.
bool holds_edits(const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : EDITS) {
    auto it = files.find(path);
    if (it == files.end() || it->second != text) return false;
  }
  return true;
}

const auto other_install = [](const TempDir& dir) {
  Build b2 = make_build("b2", B2, "2026-10-02T00:00:00Z");
  installer::install(client_in(dir).game(), b2.typed(), b2.files);
};

// ---- Going back by the update pass: two signed builds in a folder source ----

std::map<std::string, std::string> published_files(const std::string& version) {
  return {{"Trailvex/Trailvex.toc", "## Title: Trailvex " + version + "\n"},
          {"Trailvex/core.lua", "local v = '" + version + "'\n"}};
}

void publish_build(const TempDir& dir, const std::string& version, const std::string& published) {
  publish::BuildOptions options;
  options.version = version;
  options.published = published;
  Files files;
  for (const auto& [path, text] : published_files(version)) files[path] = text;
  testing::make_build(dir / "source", "tolvane-coach", files, options);
}

Updater pass_updater(const TempDir& dir, SharedSettings& settings) {
  settings.update([&](Settings& s) {
    s.source = (dir / "source").string();
    s.game = client_in(dir).game().string();
  });
  return Updater(
      settings, testing::test_keys(), [] { return false; }, std::nullopt, nullptr, nullptr);
}

// 1.0 installed by the pass and changed by the player, then 2.0 over it.
void prepare_going_back(const TempDir& dir) {
  SharedSettings settings(Settings::load());
  Updater updater = pass_updater(dir, settings);
  publish_build(dir, "1.0", "2026-10-01T00:00:00Z");
  updater.check();
  client_in(dir).add(EDITS);
  publish_build(dir, "2.0", "2026-10-02T00:00:00Z");
  updater.check();
}

// ---- A restore of a saved file, asked of the running app ----

const std::string RESTORE_NOW = "TrailvexOptions = { scale = 2 }\n";
const std::string RESTORE_KEPT = "TrailvexOptions = { scale = 1 }\n";

// The running app's uploader and the file and copy the player chose (made before the run,
// as the app had them before the player clicked; a forked run sees them too).
struct Restoring {
  std::unique_ptr<SharedSettings> settings;
  std::unique_ptr<Uploader> uploader;
  fs::path file, copy;
};
Restoring& restoring() {
  static Restoring r;
  return r;
}

void prepare_restore(const TempDir& dir) {
  GameClient client = client_in(dir);
  const fs::path file = client.account_saved() / "Trailvex.lua";
  write_text(file, RESTORE_KEPT);
  const fs::path copy = *keep_backup(file);
  // As many newer copies as are kept with it: keeping the current file would push the chosen
  // one out.
  for (int i = 1; i < BACKUPS_KEPT; ++i) {
    write_text(file, "TrailvexOptions = { scale = " + std::to_string(i + 2) + " }\n");
    keep_backup(file);
  }
  write_text(file, RESTORE_NOW);
  Restoring& r = restoring();
  r.uploader.reset();
  r.settings = std::make_unique<SharedSettings>(Settings());
  r.uploader = std::make_unique<Uploader>(
      *r.settings, nullptr, [] { return false; }, data_dir() / "uploads.json");
  r.file = file;
  r.copy = copy;
}

std::vector<WritePath> write_paths() {
  std::vector<WritePath> paths;

  paths.push_back({"install of a new build", install_b1_with_edits,
                   [](const TempDir& dir) {
                     Build b2 = make_build("b2", B2, "2026-10-02T00:00:00Z");
                     installer::install(client_in(dir).game(), b2.typed(), b2.files);
                   },
                   [](const TempDir& dir, bool) {
                     GameClient client = client_in(dir);
                     recover_all(client.game());
                     std::map<std::string, std::string> now = package_files(client);
                     bool old_copy = now == with(B1, EDITS), new_copy = now == B2;
                     EXPECT_TRUE(old_copy || new_copy) << "AddOns holds neither build whole";
                     if (new_copy) {
                       EXPECT_TRUE(holds_edits(previous_files(client)));
                     }
                     EXPECT_TRUE(parses(client.state() / "installed.json"));
                     // The next pass leaves the new build complete.
                     Build b2 = make_build("b2", B2, "2026-10-02T00:00:00Z");
                     installer::install(client.game(), b2.typed(), b2.files);
                     EXPECT_EQ(package_files(client), B2);
                     EXPECT_EQ(installed(client.game(), "tolvane-coach")->build, "b2");
                     EXPECT_TRUE(holds_edits(previous_files(client)))
                         << "the player's copy is kept";
                   }});

  paths.push_back({"repair reinstall", install_b1_with_edits,
                   [](const TempDir& dir) {
                     Build b1 = make_build("b1", B1, "2026-10-01T00:00:00Z");
                     installer::install(client_in(dir).game(), b1.typed(), b1.files);
                   },
                   [](const TempDir& dir, bool) {
                     GameClient client = client_in(dir);
                     recover_all(client.game());
                     std::map<std::string, std::string> now = package_files(client);
                     bool player = now == with(B1, EDITS), fresh = now == B1;
                     EXPECT_TRUE(player || fresh)
                         << "AddOns holds neither the player's copy nor the build";
                     if (fresh) {
                       EXPECT_TRUE(holds_edits(previous_files(client)));
                     }
                     Build b1 = make_build("b1", B1, "2026-10-01T00:00:00Z");
                     installer::install(client.game(), b1.typed(), b1.files);
                     EXPECT_EQ(package_files(client), B1);
                     EXPECT_TRUE(holds_edits(previous_files(client)))
                         << "the player's copy is kept";
                   }});

  paths.push_back({"roll-back",
                   [](const TempDir& dir) {
                     install_b1_with_edits(dir);
                     Build b2 = make_build("b2", B2, "2026-10-02T00:00:00Z");
                     installer::install(client_in(dir).game(), b2.typed(), b2.files);
                   },
                   [](const TempDir& dir) { roll_back(client_in(dir).game(), "tolvane-coach"); },
                   [](const TempDir& dir, bool) {
                     GameClient client = client_in(dir);
                     recover_all(client.game());
                     std::map<std::string, std::string> now = package_files(client);
                     bool rolled = now == with(B1, EDITS), kept = now == B2;
                     EXPECT_TRUE(rolled || kept) << "AddOns holds neither build whole";
                     std::string build = installed(client.game(), "tolvane-coach")->build;
                     EXPECT_EQ(build, rolled ? "b1" : "b2");
                     if (kept) {
                       EXPECT_TRUE(holds_edits(previous_files(client)));
                       EXPECT_EQ(roll_back(client.game(), "tolvane-coach"), "b1");
                       EXPECT_EQ(package_files(client), with(B1, EDITS));
                     }
                   }});

  // The account file under the old folder name is newer than the one under the new name,
  // which the carry-over replaces.
  paths.push_back(
      {"carry-over",
       [](const TempDir& dir) {
         GameClient client = client_in(dir);
         auto [old_name, new_name] = rename_map().front();
         fs::path saved = client.account_saved();
         write_text(saved / (old_name + ".lua"), "Old = { kept = true }\n");
         write_text(saved / (new_name + ".lua"), "New = { mine = true }\n");
         testing::set_mtime(saved / (new_name + ".lua"), 1'600'000'000);
         testing::set_mtime(saved / (old_name + ".lua"), 1'700'000'000);
       },
       [](const TempDir& dir) { move_saved_settings(client_in(dir).game()); },
       [](const TempDir& dir, bool) {
         GameClient client = client_in(dir);
         auto [old_name, new_name] = rename_map().front();
         fs::path saved = client.account_saved();
         clear_carry_leftovers(client.game());
         std::string now = read_text(saved / (new_name + ".lua"));
         EXPECT_TRUE(now == "New = { mine = true }\n" || now == "Old = { kept = true }\n") << now;
         if (now != "New = { mine = true }\n") {
           bool backed_up = false;
           for (const auto& [path, text] : files_below(backups_dir()))
             backed_up |= text == "New = { mine = true }\n";
           EXPECT_TRUE(backed_up) << "the replaced file is in backups/";
         }
         for (const auto& entry : fs::directory_iterator(saved))
           EXPECT_NE(entry.path().extension(), ".tvx-copy");
         move_saved_settings(client.game());
         EXPECT_EQ(read_text(saved / (new_name + ".lua")), "Old = { kept = true }\n");
       }});

  // While these run, another copy of the app tries to install b2 or carry settings over.
  for (WritePath& path : paths) path.second = other_install;
  paths.back().second = [](const TempDir& dir) { move_saved_settings(client_in(dir).game()); };

  // The player's undos of an addon: an unticked addon removed from AddOns, and put back.
  // Whenever it stops, the next start finds the player's whole copy in AddOns or whole in
  // previous/, never part in each, and Put back still gives it back.
  paths.push_back(
      {"removal from AddOns", install_b1_with_edits,
       [](const TempDir& dir) { installer::remove(client_in(dir).game(), "tolvane-coach"); },
       [](const TempDir& dir, bool killed) {
         GameClient client = client_in(dir);
         recover_all(client.game());
         std::map<std::string, std::string> now = package_files(client);
         const bool there = now == with(B1, EDITS), removed = now.empty();
         EXPECT_TRUE(there || removed) << "AddOns holds part of the addon";
         EXPECT_EQ(installed(client.game(), "tolvane-coach").has_value(), there);
         if (!killed) {
           EXPECT_TRUE(removed);
         }
         if (removed) {
           EXPECT_EQ(previous_files(client), with(B1, EDITS));
           EXPECT_EQ(roll_back(client.game(), "tolvane-coach"), "b1");
         }
         EXPECT_EQ(package_files(client), with(B1, EDITS));
         EXPECT_EQ(installed(client.game(), "tolvane-coach")->build, "b1");
       },
       other_install});
  paths.push_back({"put back into AddOns",
                   [](const TempDir& dir) {
                     install_b1_with_edits(dir);
                     installer::remove(client_in(dir).game(), "tolvane-coach");
                   },
                   [](const TempDir& dir) { roll_back(client_in(dir).game(), "tolvane-coach"); },
                   [](const TempDir& dir, bool killed) {
                     GameClient client = client_in(dir);
                     recover_all(client.game());
                     std::map<std::string, std::string> now = package_files(client);
                     const bool back = now == with(B1, EDITS), still_out = now.empty();
                     EXPECT_TRUE(back || still_out) << "AddOns holds part of the addon";
                     EXPECT_EQ(installed(client.game(), "tolvane-coach").has_value(), back);
                     if (!killed) {
                       EXPECT_TRUE(back);
                     }
                     if (still_out) {
                       EXPECT_EQ(roll_back(client.game(), "tolvane-coach"), "b1");
                     }
                     EXPECT_EQ(package_files(client), with(B1, EDITS));
                   },
                   other_install});
  // The same, of an addon whose Trailvex_Mail folder the player had deleted by hand before the
  // removal: what the removal took out comes back, and nothing else.
  paths.push_back({"put back into AddOns, a folder deleted by hand before the removal",
                   [](const TempDir& dir) {
                     install_b1_with_edits(dir);
                     fs::remove_all(client_in(dir).addons() / "Trailvex_Mail");
                     installer::remove(client_in(dir).game(), "tolvane-coach");
                   },
                   [](const TempDir& dir) { roll_back(client_in(dir).game(), "tolvane-coach"); },
                   [](const TempDir& dir, bool killed) {
                     GameClient client = client_in(dir);
                     recover_all(client.game());
                     std::map<std::string, std::string> left = with(B1, EDITS);
                     left.erase("Trailvex_Mail/Trailvex_Mail.toc");
                     std::map<std::string, std::string> now = package_files(client);
                     const bool back = now == left, still_out = now.empty();
                     EXPECT_TRUE(back || still_out) << "AddOns holds part of the addon";
                     EXPECT_EQ(installed(client.game(), "tolvane-coach").has_value(), back);
                     if (!killed) {
                       EXPECT_TRUE(back);
                     }
                     if (still_out) {
                       ASSERT_TRUE(installer::kept(client.game(), "tolvane-coach"));
                       EXPECT_EQ(roll_back(client.game(), "tolvane-coach"), "b1");
                     }
                     EXPECT_EQ(package_files(client), left);
                   },
                   other_install});
  // Going back through the update pass, as the page asks it: the hold is saved before the
  // swap, so whenever it stops the next pass finds b2 and no hold, or goes back (again) to the
  // player's b1 and holds it; the source's b2 is never installed over a hold.
  paths.push_back({"going back and holding, by the update pass", prepare_going_back,
                   [](const TempDir& dir) {
                     SharedSettings settings(Settings::load());
                     Updater updater = pass_updater(dir, settings);
                     updater.ask("tolvane-coach", Undo::go_back);
                     updater.check();
                     if (installed(client_in(dir).game(), "tolvane-coach")->label() != "1.0")
                       throw std::runtime_error("it did not go back");
                   },
                   [](const TempDir& dir, bool killed) {
                     GameClient client = client_in(dir);
                     ASSERT_TRUE(parses(settings_path()));
                     SharedSettings settings(Settings::load());
                     Updater updater = pass_updater(dir, settings);
                     updater.check();  // the next start's first pass
                     const bool held = settings.get().holds.count("tolvane-coach") > 0;
                     std::map<std::string, std::string> now = package_files(client);
                     if (held) {
                       EXPECT_EQ(now, with(published_files("1.0"), EDITS));
                       EXPECT_EQ(installed(client.game(), "tolvane-coach")->label(), "1.0");
                     } else {
                       EXPECT_TRUE(killed) << "the hold was lost";
                       EXPECT_EQ(now, published_files("2.0"));
                       EXPECT_TRUE(holds_edits(previous_files(client)));
                     }
                   }});
  // A build newer than the one the player went back from, found by the pass: the hold ends
  // (a settings save) and the newer build is installed. Whenever it stops, the next start's
  // pass ends up with 3.0 installed and no hold, and the player's own 1.0 kept.
  paths.push_back({"a newer build ending the hold, by the update pass",
                   [](const TempDir& dir) {
                     prepare_going_back(dir);
                     SharedSettings settings(Settings::load());
                     Updater updater = pass_updater(dir, settings);
                     updater.ask("tolvane-coach", Undo::go_back);
                     updater.check();
                     publish_build(dir, "3.0", "2026-10-03T00:00:00Z");
                   },
                   [](const TempDir& dir) {
                     SharedSettings settings(Settings::load());
                     Updater updater = pass_updater(dir, settings);
                     updater.check();
                     if (installed(client_in(dir).game(), "tolvane-coach")->label() != "3.0")
                       throw std::runtime_error("the newer build was not installed");
                   },
                   [](const TempDir& dir, bool) {
                     GameClient client = client_in(dir);
                     ASSERT_TRUE(parses(settings_path()));
                     SharedSettings settings(Settings::load());
                     Updater updater = pass_updater(dir, settings);
                     updater.check();  // the next start's first pass
                     EXPECT_TRUE(settings.get().holds.empty());
                     EXPECT_EQ(package_files(client), published_files("3.0"));
                     EXPECT_EQ(installed(client.game(), "tolvane-coach")->label(), "3.0");
                     EXPECT_EQ(previous_files(client), with(published_files("1.0"), EDITS))
                         << "the player's own 1.0 is kept";
                   }});
  // A saved file put back from a kept copy, as the page asks it of the running app: the file
  // is its old self or the copy, whole; the version it replaced is kept; the copy itself is
  // never pruned away.
  paths.push_back(
      {"restore of a saved file", prepare_restore,
       [](const TempDir& dir) {
         restoring().uploader->restore(client_in(dir).game(), restoring().file, restoring().copy);
       },
       [](const TempDir& dir, bool killed) {
         GameClient client = client_in(dir);
         clear_carry_leftovers(client.game());  // the next start's clean-up
         const fs::path file = client.account_saved() / "Trailvex.lua";
         const std::string now = read_text(file);
         EXPECT_TRUE(now == RESTORE_NOW || now == RESTORE_KEPT) << now;
         if (!killed) {
           EXPECT_EQ(now, RESTORE_KEPT);
         }
         std::set<std::string> kept;
         for (const KeptCopy& copy : kept_copies(file)) kept.insert(read_text(copy.path));
         EXPECT_TRUE(kept.count(RESTORE_KEPT)) << "the copy put back stays kept";
         if (now == RESTORE_KEPT) {
           EXPECT_TRUE(kept.count(RESTORE_NOW)) << "the replaced version is kept";
         }
         for (const auto& entry : fs::directory_iterator(file.parent_path()))
           EXPECT_EQ(entry.path().filename(), "Trailvex.lua") << "a leftover beside the file";
         if (fs::exists(data_dir() / "uploads.json")) {
           EXPECT_TRUE(parses(data_dir() / "uploads.json"));
         }
       },
       [](const TempDir& dir) {
         // Another copy of the app, asked to put the same file back.
         SharedSettings settings{Settings()};
         Uploader other(
             settings, nullptr, [] { return false; }, dir / "other-uploads.json");
         other.restore(client_in(dir).game(), restoring().file, restoring().copy);
       }});

  paths.push_back({"settings save",
                   [](const TempDir&) {
                     Settings settings;
                     settings.packages = {"tolvane-coach"};
                     settings.save();
                   },
                   [](const TempDir&) {
                     Settings settings = Settings::load();
                     settings.packages = {};
                     settings.sharing = false;
                     settings.save();
                   },
                   [](const TempDir&, bool killed) {
                     ASSERT_TRUE(parses(settings_path()));
                     Settings settings = Settings::load();
                     EXPECT_FALSE(fs::exists(settings_path().string() + ".bad"));
                     if (!killed) {
                       EXPECT_FALSE(settings.sharing);
                     }
                     EXPECT_EQ(settings.sharing, settings.packages.size() == 1);
                   }});

  // The newest build seen per channel: a cut-short save keeps the older time or the newer,
  // never nothing, so a restart still refuses what was refused before.
  paths.push_back(
      {"seen builds save",
       [](const TempDir&) {
         SeenBuilds(data_dir() / "seen.json")
             .saw("tolvane-coach", "release", "2026-11-01T00:00:00Z");
       },
       [](const TempDir&) {
         SeenBuilds seen(data_dir() / "seen.json");
         seen.saw("tolvane-coach", "prerelease", "2026-11-03T00:00:00Z");
         seen.saw("tolvane-coach", "release", "2026-11-05T00:00:00Z");
         // A save the disk refused is held in memory for the next sighting; for the harness
         // that is a run that failed.
         if (SeenBuilds(data_dir() / "seen.json").newest("tolvane-coach", "release") !=
             "2026-11-05T00:00:00Z")
           throw std::runtime_error("the seen builds were not saved");
       },
       [](const TempDir&, bool killed) {
         ASSERT_TRUE(parses(data_dir() / "seen.json"));
         SeenBuilds seen(data_dir() / "seen.json");
         const std::string release = seen.newest("tolvane-coach", "release");
         EXPECT_TRUE(release == "2026-11-01T00:00:00Z" || release == "2026-11-05T00:00:00Z")
             << release;
         if (!killed) {
           EXPECT_EQ(release, "2026-11-05T00:00:00Z");
           EXPECT_EQ(seen.newest("tolvane-coach", "prerelease"), "2026-11-03T00:00:00Z");
         }
       }});

  // The log: lines appended past its limit, so the full file becomes the older one midway. A
  // stop loses at most the lines not yet written, never a whole line's neighbours, never
  // both files, and never another of the app's files.
  paths.push_back(
      {"log lines and rotation",
       [](const TempDir&) {
         Settings settings;
         settings.packages = {"tolvane-coach"};
         settings.save();
         write_text(older_log_path(), "oldest line\n");
         write_text(log_path(), std::string(LOG_LIMIT - 150, '-') + "\nfull log's last line\n");
       },
       [](const TempDir&) {
         for (int i = 1; i <= 4; ++i) log_line("pass", "line " + std::to_string(i));
         // A line the disk refused is dropped; for the harness that is a run that failed.
         if (!fs::exists(log_path()) ||
             read_text(log_path()).find("pass: line 4\n") == std::string::npos)
           throw std::runtime_error("the log dropped a line");
       },
       [](const TempDir&, bool killed) {
         ASSERT_TRUE(parses(settings_path()));
         EXPECT_EQ(Settings::load().packages, std::vector<std::string>{"tolvane-coach"});
         std::string both = (fs::exists(older_log_path()) ? read_text(older_log_path()) : "") +
                            (fs::exists(log_path()) ? read_text(log_path()) : "");
         EXPECT_NE(both.find("full log's last line\n"), std::string::npos)
             << "the full log was lost";
         ASSERT_TRUE(both.empty() || both.back() == '\n') << "a line was cut";
         // The new lines are there in order, whole, and only the last ones may be missing.
         int seen = 0;
         for (size_t at = both.find(" pass: line "); at != std::string::npos;
              at = both.find(" pass: line ", at + 1)) {
           const size_t end = both.find('\n', at);
           EXPECT_EQ(both.substr(at, end - at), " pass: line " + std::to_string(++seen));
         }
         if (!killed) {
           EXPECT_EQ(seen, 4);
         }
       }});

  // A hand-off file for the browser: whatever a stop leaves is never readable by another
  // user while it holds the address, and the next start removes it (its address died with
  // the process).
  paths.push_back({"browser hand-off file", [](const TempDir&) {},
                   [](const TempDir&) {
                     write_handoff("http://127.0.0.1:4242/launch/" + std::string(64, 'e'));
                   },
                   [](const TempDir&, bool) {
                     std::error_code ec;
                     for (fs::directory_iterator it(handoff_dir(), ec), end; !ec && it != end;
                          it.increment(ec)) {
                       if (read_text(it->path()).find("/launch/") == std::string::npos) continue;
                       EXPECT_EQ(fs::status(it->path()).permissions() & fs::perms::all,
                                 fs::perms::owner_read | fs::perms::owner_write)
                           << "the address in a file others may read";
                       EXPECT_EQ(fs::status(handoff_dir()).permissions() & fs::perms::all,
                                 fs::perms::owner_all);
                     }
                     clear_handoffs();
                     EXPECT_TRUE(fs::is_empty(handoff_dir(), ec) || ec) << "a hand-off stays";
                   }});

  // The window's place: a cut-short save leaves the old place or the new one, never a file
  // that the next start cannot read.
  paths.push_back({"window place save",
                   [](const TempDir&) {
                     save_window_place(window_place_file(), WindowPlace{10, 20, 400, 540});
                   },
                   [](const TempDir&) {
                     save_window_place(window_place_file(), WindowPlace{-300, 40, 820, 700});
                   },
                   [](const TempDir&, bool killed) {
                     std::optional<WindowPlace> place = load_window_place(window_place_file());
                     ASSERT_TRUE(place) << "the next start finds no place";
                     EXPECT_TRUE(*place == (WindowPlace{10, 20, 400, 540}) ||
                                 *place == (WindowPlace{-300, 40, 820, 700}));
                     if (!killed) {
                       EXPECT_EQ(*place, (WindowPlace{-300, 40, 820, 700}));
                     }
                   }});

  // The Windows form: the running executable is renamed aside, the new one takes its name.
  paths.push_back(
      {"self-update, executable",
       [](const TempDir& dir) { write_text(dir / "app" / "Trailvex.exe", "running build"); },
       [](const TempDir& dir) {
         PlatformOverride windows(true, false);
         _swap_exe("new build", dir / "app" / "Trailvex.exe");
       },
       [](const TempDir& dir, bool) {
         fs::path exe = dir / "app" / "Trailvex.exe";
         std::string now = fs::exists(exe) ? read_text(exe) : "";
         if (now.empty()) {
           // Between its two renames the app has no file of its name; both copies are whole.
           EXPECT_EQ(read_text(dir / "app" / "Trailvex.old.exe"), "running build");
           EXPECT_EQ(read_text(dir / "app" / "Trailvex.new.exe"), "new build");
           return;
         }
         EXPECT_TRUE(now == "running build" || now == "new build") << now;
         selfupdate::clean_up(exe);
         EXPECT_EQ(files_below(dir / "app"),
                   (std::map<std::string, std::string>{{"Trailvex.exe", now}}));
       }});

  // The Windows program under its launcher: the new build written whole beside the running
  // one, then `current` replaced in one rename. Whenever it stops, the launcher finds a whole
  // program to start, and the launcher itself is never touched.
  paths.push_back({"self-update, under the launcher",
                   [](const TempDir& dir) {
                     write_text(dir / "Trailvex" / "trailvex.exe", "launcher");
                     write_text(dir / "Trailvex" / "versions" / "b0" / "trailvex.exe",
                                "running build");
                     write_text(dir / "Trailvex" / "versions" / "current", "b0\n");
                   },
                   [](const TempDir& dir) {
                     PlatformOverride windows(true, false);
                     _swap_versioned("new build", dir / "Trailvex" / "trailvex.exe", "b1");
                   },
                   [](const TempDir& dir, bool killed) {
                     PlatformOverride windows(true, false);
                     fs::path versions = dir / "Trailvex" / "versions";
                     EXPECT_EQ(read_text(dir / "Trailvex" / "trailvex.exe"), "launcher");
                     std::optional<std::string> start = launcher_start(versions);
                     ASSERT_TRUE(start) << "the launcher finds no program";
                     fs::path program = versions / *start / "trailvex.exe";
                     std::string now = read_text(program);
                     EXPECT_TRUE(now == "running build" || now == "new build") << now;
                     if (!killed) {
                       EXPECT_EQ(now, "new build");
                     }
                     // The program it started cleans up: its own build stays, with `current`.
                     selfupdate::clean_up(program);
                     std::set<std::string> left;
                     for (const auto& entry : fs::directory_iterator(versions))
                       left.insert(entry.path().filename().string());
                     EXPECT_EQ(left, (std::set<std::string>{*start, "current"}));
                   }});

  // The macOS form: a bundle unpacked into a temporary folder, then swapped by two renames.
  paths.push_back(
      {"self-update, bundle",
       [](const TempDir& dir) {
         write_text(dir / "Applications" / "Trailvex.app" / "Contents" / "MacOS" / "Trailvex",
                    "running build");
       },
       [](const TempDir& dir) {
         PlatformOverride mac(false, true);
         _swap_bundle("zip", dir / "Applications" / "Trailvex.app",
                      [](const fs::path&, const fs::path& folder) {
                        write_text(folder / "Trailvex.app" / "Contents" / "MacOS" / "Trailvex",
                                   "new build");
                      });
       },
       [](const TempDir& dir, bool) {
         fs::path apps = dir / "Applications";
         fs::path app = apps / "Trailvex.app", program = fs::path("Contents/MacOS/Trailvex");
         if (!fs::exists(app)) {
           EXPECT_EQ(read_text(apps / "Trailvex.old.app" / program), "running build");
           return;
         }
         std::string now = read_text(app / program);
         EXPECT_TRUE(now == "running build" || now == "new build") << now;
         selfupdate::clean_up(app);
         std::set<std::string> left;
         for (const auto& entry : fs::directory_iterator(apps))
           left.insert(entry.path().filename().string());
         EXPECT_EQ(left, std::set<std::string>{"Trailvex.app"}) << "no leftover stays";
       }});
  return paths;
}

class Killed : public ::testing::TestWithParam<bool> {};

TEST_P(Killed, EveryWritePathAtEveryStep) {
  const bool lose_unsynced = GetParam();
  for (const WritePath& path : write_paths()) {
    SCOPED_TRACE(path.name);
    int steps = 0;
    {
      TempDir dir;
      testing::EnvOverride home("HOME", dir.path().string());
      path.prepare(dir);
      steps = count_disk_ops([&] { path.run(dir); });
    }
    ASSERT_GT(steps, 0) << "the path made no disk operation";
    for (int k = 1; k <= steps + 1; ++k) {
      SCOPED_TRACE("ended before disk operation " + std::to_string(k) + " of " +
                   std::to_string(steps));
      TempDir dir;
      testing::EnvOverride home("HOME", dir.path().string());
      path.prepare(dir);
      int status = run_killed_at(k, lose_unsynced, [&] { path.run(dir); });
      ASSERT_EQ(status, k <= steps ? KILLED : 0);
      path.next_start(dir, k <= steps);
      if (::testing::Test::HasFailure()) return;
    }
    std::cout << path.name << ": " << steps << " kill points"
              << (lose_unsynced ? ", unsynced writes lost" : "") << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Crash, Killed, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PowerCut" : "Kill"; });

// What a disk or a file-system repair can leave of a journal.
enum class Damage { cut_short, zeroed, garbled };

void damage(const fs::path& file, Damage how) {
  std::string bytes = read_text(file);
  if (how == Damage::cut_short) bytes.resize(bytes.size() / 2);
  if (how == Damage::zeroed) bytes.assign(bytes.size(), '\0');
  if (how == Damage::garbled)
    for (size_t at = bytes.size() / 3; at < bytes.size(); at += bytes.size() / 5 + 1)
      bytes[at] = static_cast<char>(bytes[at] ^ 0x2a);
  write_text(file, bytes);
}

// Every file left below `root` that a stopped or failed write path must not leave.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& name : testing::tree_list(root)) {
    const std::string file = fs::path(name).filename().string();
    if (file == "staging" || file == "swap.json" || file.ends_with(".tmp") ||
        file.ends_with(".tvx-copy") || file.ends_with(".tvx-tmp"))
      out.push_back(name);
  }
  return out;
}

TEST(CrashBeyondKills, EveryKillPointWithTheJournalDamaged) {
  for (const WritePath& path : write_paths()) {
    SCOPED_TRACE(path.name);
    int steps = 0;
    {
      TempDir dir;
      testing::EnvOverride home("HOME", dir.path().string());
      path.prepare(dir);
      steps = count_disk_ops([&] { path.run(dir); });
    }
    int damaged = 0;
    for (int k = 1; k <= steps; ++k) {
      for (Damage how : {Damage::cut_short, Damage::zeroed, Damage::garbled}) {
        SCOPED_TRACE("ended before disk operation " + std::to_string(k) + ", journal damaged " +
                     std::to_string(static_cast<int>(how)));
        TempDir dir;
        testing::EnvOverride home("HOME", dir.path().string());
        path.prepare(dir);
        ASSERT_EQ(run_killed_at(k, false, [&] { path.run(dir); }), KILLED);
        const fs::path journal = client_in(dir).state() / "swap.json";
        if (!fs::exists(journal)) break;  // no journal at this point: the kill test covers it
        damage(journal, how);
        ++damaged;
        path.next_start(dir, true);
        EXPECT_FALSE(fs::exists(journal)) << "the folders told which swap it was";
        if (::testing::Test::HasFailure()) return;
      }
    }
    std::cout << path.name << ": " << damaged << " damaged journals\n";
  }
}

TEST(CrashBeyondKills, EveryDiskOperationWithTheDiskFull) {
  for (const WritePath& path : write_paths()) {
    SCOPED_TRACE(path.name);
    int steps = 0;
    {
      TempDir dir;
      testing::EnvOverride home("HOME", dir.path().string());
      path.prepare(dir);
      steps = count_disk_ops([&] { path.run(dir); });
    }
    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE("disk full from operation " + std::to_string(k) + " of " +
                   std::to_string(steps));
      TempDir dir;
      testing::EnvOverride home("HOME", dir.path().string());
      path.prepare(dir);
      int status = testing::run_full_from(k, [&] { path.run(dir); });
      ASSERT_TRUE(status == 0 || status == 1) << "status " << status;
      // The failed path took back what it wrote; the next start, with room again, goes on.
      EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
      path.next_start(dir, status != 0);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(CrashBeyondKills, ASecondCopyAtEveryDiskOperationWaitsAndChangesNothing) {
  for (const WritePath& path : write_paths()) {
    if (!path.second) continue;
    SCOPED_TRACE(path.name);
    int steps = 0;
    {
      TempDir dir;
      testing::EnvOverride home("HOME", dir.path().string());
      path.prepare(dir);
      steps = count_disk_ops([&] { path.run(dir); });
    }
    int told = 0;
    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE("second copy at disk operation " + std::to_string(k));
      TempDir dir;
      testing::EnvOverride home("HOME", dir.path().string());
      path.prepare(dir);
      // The first copy runs the path; at its k-th operation a second process tries its own
      // change and reports 0 when it was told to wait and changed nothing.
      int status = run_killed_at(0, false, [&] {
        testing::FaultDisk disk(
            [&](testing::DiskOp, int number, int, const fs::path&, const fs::path&) {
              if (number != k) return;
              std::fflush(nullptr);
              pid_t other = ::fork();
              if (other == 0) {
                forget_client_locks();
                DiskOverride real(real_disk());
                const fs::path game = client_in(dir).game();
                const std::string before = tree_hash(game);
                int code = 0;  // it had nothing to change, or it was told to wait
                try {
                  path.second(dir);
                } catch (const Error& e) {
                  code = e.kind() == Error::Kind::busy ? 0 : 6;
                  if (code == 0) write_text(dir / "told to wait", "");
                } catch (...) {
                  code = 7;
                }
                if (code == 0 && tree_hash(game) != before) code = 8;
                ::_exit(code);
              }
              int other_status = 0;
              ::waitpid(other, &other_status, 0);
              if (!WIFEXITED(other_status) || WEXITSTATUS(other_status) != 0)
                ::_exit(50 + (WIFEXITED(other_status) ? WEXITSTATUS(other_status) : 0));
            });
        DiskOverride use(disk);
        path.run(dir);
      });
      ASSERT_EQ(status, 0) << "50 + the second copy's code (6: another error, 7: another "
                              "failure, 8: changed the client)";
      // A second copy with something to change is told to wait (one that finds its build in
      // place and nothing to clear answers at once, without the lock).
      told += fs::exists(dir / "told to wait") ? 1 : 0;
      path.next_start(dir, false);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(told, steps / 2) << "the second copy was told to wait at " << told << " of " << steps
                               << " operations";
    std::cout << path.name << ": second copy told to wait at " << told << " of " << steps
              << " operations\n";
  }
}

// A repair of the same build over the player's changes, stopped just after its first folder
// rename: the journal's record equals the installed one, yet the swap is not finished, so
// the player's folder comes back.
TEST(Journal, ARepairStoppedAfterItsFirstRenameIsUndone) {
  TempDir dir;
  testing::EnvOverride home("HOME", dir.path().string());
  install_b1_with_edits(dir);
  GameClient client = client_in(dir);
  int renames = 0;
  int status = testing::run_killed_at(0, false, [&] {
    testing::FaultDisk disk(
        [&](testing::DiskOp op, int, int, const fs::path& from, const fs::path&) {
          if (op == testing::DiskOp::rename && fs::is_directory(from) && ++renames == 2)
            ::_exit(KILLED);
        });
    DiskOverride use(disk);
    Build b1 = make_build("b1", B1, "2026-10-01T00:00:00Z");
    installer::install(client.game(), b1.typed(), b1.files);
  });
  ASSERT_EQ(status, KILLED);
  ASSERT_FALSE(fs::exists(client.addons() / "Trailvex")) << "the first rename was made";
  EXPECT_TRUE(installer::recover(client.game(), "tolvane-coach"));
  EXPECT_EQ(package_files(client), with(B1, EDITS));
}

}  // namespace
}  // namespace trailvex
