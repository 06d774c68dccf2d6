// Update service: the update pass (the settings it reads are in settings.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "auth.h"
#include "games.h"
#include "release.h"
#include "settings.h"
#include "system.h"
#include "desktop.h"
#include "system_json.h"

// ---- Update pass ----
namespace trailvex {

class Account;
class Catalog;

inline constexpr int CHECK_EVERY = 900;
inline constexpr int WAITING_EVERY = 60;

// A notice for the player.
enum class EventKind { error, signin, waiting, installed };
struct Event {
  EventKind kind;
  std::string package;  // empty for a notice about the whole pass
  std::string text;
  bool operator==(const Event&) const = default;
};

// Where a ticked package stands after the update pass's last step for it.
enum class PackageState {
  locked,       // the catalog does not offer it to this account
  needs,        // a package it needs is not ticked
  signin,       // the source wants a sign-in
  none,         // no build published yet
  error,        // the last check failed
  current,      // up to date
  waiting,      // an update waits for the game to close
  downloading,  // being downloaded
  installing,   // being installed
  installed,    // just installed
  held,         // the player went back to an earlier build and it is kept
};

// What the player asked to undo: go back to the kept earlier build (and hold it), move an
// unticked addon out of AddOns, or put a removed one back.
enum class Undo { go_back, remove, put_back };

// An undo the player asked for, as the page shows it until the pass has made it.
struct UndoStatus {
  Undo what = Undo::remove;
  // What the card says: that it waits for the game to close, or why it could not be done.
  std::string text;
  bool failed = false;
  bool operator==(const UndoStatus&) const = default;
};
// The state's text in the state document: "locked", "needs", ... as the names
// above.
const char* state_text(PackageState state);

// A ticked package's status as the update pass last noted it, for the window.
struct PackageStatus {
  PackageState state = PackageState::none;
  std::string text;
  // Downloading or installing: the share done (0..1), nothing while it is not
  // known.
  std::optional<double> progress;
  // The installed and offered builds, from the last note that named one.
  std::optional<std::string> installed;          // build id
  std::optional<std::string> installed_version;  // version label
  std::optional<std::string> offered;            // build id
  std::optional<std::string> offered_version;    // version label
  std::optional<std::string> published;          // the offered build's
  std::optional<std::string> edition;            // the offered build's, else the installed one's
  std::optional<std::string> channel;            // likewise
  BuildNotes notes;                              // the offered build's, `Manifest::build_notes`
  std::vector<Release> releases;                 // the offered build's, `Manifest::releases`
};

// A build installed in a game client, as its record (installed.json) says.
struct InstalledBuild {
  std::string build;    // build id
  std::string version;  // version label: the manifest's `version`, else the build id
  // The build's addon folders that were in AddOns when the pass last read the client.
  std::vector<std::string> folders;
  bool operator==(const InstalledBuild&) const = default;
};

// The last pass's status as the tray shows it: one line per ticked package, in the settings'
// order, or one line of the whole pass when it stopped before the packages (or failed).
struct PassStatus {
  struct Line {
    std::string package;  // the package the line is of; empty for a line of the whole pass
    std::string text;
    // The line begins with the app's own name (a package of that name, or the app speaking of
    // itself), so that the tray does not say the name twice.
    bool names_app = false;
    bool operator==(const Line&) const = default;
  };
  std::vector<Line> lines;
  // The lines one below the other, as the log records the pass.
  std::string text() const;
  bool operator==(const PassStatus&) const = default;
};

// The newest `published` time the app has verified, per package and channel, kept in
// `seen.json` beside the settings (in memory only when there is no file), so that a source
// offering an older build of a channel than it offered before (a mirror, a stale cache) is
// refused across restarts. Written through the disk seam, whole or not at all; a file that
// cannot be read counts as empty, and one that cannot be written is tried again at the next
// sighting. Update loop only.
class SeenBuilds {
 public:
  explicit SeenBuilds(std::optional<fs::path> file = std::nullopt);
  // The newest time seen; empty when none.
  std::string newest(const std::string& package, const std::string& channel) const;
  // Records a verified build's time, saving when it is newer than what was held.
  void saw(const std::string& package, const std::string& channel, const std::string& published);

 private:
  std::optional<fs::path> file_;
  std::map<std::string, std::map<std::string, std::string>> newest_;
  bool unsaved_ = false;
};

// The background updater: one pass over the ticked packages installs, holds back or reports.
//
// Threads: `check`, `check_app` and `app_source` run on the update loop only, one at a time.
// Every other member may be called from any thread at any moment, also during a pass; the
// shared maps and texts are guarded and handed out as copies, and no lock is held across a
// fetch, a download, an install or a game-running test.
class Updater {
 public:
  using Running = std::function<bool()>;
  using Clock = std::function<double()>;  // Unix seconds with fraction

  // `settings` and `account` must outlive the updater. `running` defaults to game_running,
  // `app` is the running app's build stamp (nothing: a developer copy, which never updates
  // itself), `catalog` defaults to one made as described in the header comment of Catalog (a
  // cache beside the settings file when there is an account).
  explicit Updater(SharedSettings& settings,
                   std::optional<std::vector<std::string>> keys = std::nullopt,
                   Running running = nullptr, std::optional<BuildStamp> app = STAMP,
                   Account* account = nullptr, std::shared_ptr<Catalog> catalog = nullptr);

  // The game client folder: the setting, else discovery. Error when neither gives one.
  // Discovery looks at the disk; its answer is remembered for `known_game`.
  fs::path game() const;
  // The game client folder without looking at the disk: the setting, else what the last
  // discovery found; nothing when neither gives one. Answers at any moment.
  std::optional<fs::path> known_game() const;
  // What the last discovery found; nothing before one ran (none runs while the setting names
  // the client). Answers at any moment.
  std::optional<Discovery> discovery() const;
  int next_delay() const;
  // One pass; the events worth telling the player (each at most once per run, but installs).
  // It begins with `recover`.
  std::vector<Event> check();
  // Finishes or undoes every folder swap that a crash cut short in the game client, whether
  // or not the game runs, so no addon folder stays missing; a failure is the pass's to tell.
  // Update loop only. Nothing when no game client can be told.
  void recover();
  // Lets the sign-in notices be said again.
  void signed_in();

  // ---- Shared state (copies) ----
  PassStatus status() const;
  // The status of a pass that failed, one line of the whole pass: `text` is also the reason
  // `stopped` gives until a pass reaches the packages again.
  void set_status(const std::string& text);
  // Why the last pass ended before it reached the packages (no game client, no build source,
  // a failure of the whole pass); nothing once a pass has reached them.
  std::optional<std::string> stopped() const;
  // What is installed in the game client per registry package, ticked or not, as the last
  // pass that reached the client read it before asking the source (and as its installs left
  // it): nothing for a package without a record. A package is absent until a pass read it.
  std::map<std::string, std::optional<InstalledBuild>> installed_builds() const;
  std::map<std::string, PackageStatus> packages() const;  // package id -> its status
  std::optional<double> checked_at() const;
  std::map<std::string, std::string> waiting() const;
  std::set<std::string> forced() const;
  void force(const std::string& package);  // the player's "Install now"
  // The player's undo of a package, made by the next pass (which it wakes no sooner: the
  // caller wakes the loop). Asking again replaces an earlier ask of the same package.
  void ask(const std::string& package, Undo what);
  // The undos asked and not yet made or given up, and those that failed (until the next ask).
  std::map<std::string, UndoStatus> undos() const;
  // The earlier build kept in each package's previous/ that `roll_back` can put back, as the
  // last pass read it: nothing for a package without one. Absent until a pass read it.
  std::map<std::string, std::optional<InstalledBuild>> kept_builds() const;
  // Ends a package's hold, saving the settings at once; false when there was none. The next
  // pass offers the package's newest build again. Filesystem errors reach the caller.
  bool let_go(const std::string& package);
  Catalog& catalog() const { return *catalog_; }
  Account* account() const { return account_; }
  SharedSettings& settings() const { return settings_; }
  const std::optional<std::vector<std::string>>& keys() const { return keys_; }
  // The running build's stamp; nothing in a developer copy.
  const std::optional<BuildStamp>& stamp() const { return stamp_; }

  // ---- The app's own update check (self-update) ----
  // (source, token): the settings' source and the account's token (nothing without one).
  std::pair<std::string, std::optional<std::string>> app_source();
  // The manifest of a newer app build (or nothing) and the events to tell.
  // Never fails.
  std::pair<std::optional<Manifest>, std::vector<Event>> check_app();

  // ---- Internal operations (also used by the window and tests) ----
  // Records a package's state and text (and, when either is given, the facts of
  // its installed and offered builds) in one locked step; `progress`, kept only
  // while downloading or installing, is set in that same step.
  void _note(const std::string& package, PackageState state, const std::string& text,
             const Manifest* current = nullptr, const Manifest* offered = nullptr,
             std::optional<double> progress = std::nullopt);
  std::vector<Event>& _once(std::vector<Event>& events, const Event& event);
  std::optional<std::string> _token(std::vector<Event>& events);
  // Refreshes the catalog; when the server refuses the sign-in it was sent, renews the token
  // once and asks again. A renewal the server refuses ends the sign-in (the account forgets
  // it), and the pass goes on without a token.
  void _refresh_catalog(std::optional<std::string>& token);
  // One package's check: the source's build against the record; installs, holds
  // back or notes it. The line for the status text.
  std::string _check(const fs::path& game, const std::string& package, std::vector<Event>& events,
                     std::optional<std::string>& token);

 private:
  void _recover(const fs::path& client, std::vector<Event>& events);
  // The steps of a pass.
  std::vector<Event>& _stop(const PassStatus::Line& status, const Event& event,
                            std::vector<Event>& events);
  void _read_installed(const fs::path& client);
  // The package's record in the client as this pass read it (once, when first asked) or its
  // own installs and undos left it. A step that changes the record sets it here, or drops it
  // when the change failed, so it is read again.
  const std::optional<Manifest>& _record(const fs::path& client, const std::string& package);
  // The undos asked of unticked packages (removal, put back), and holds for those asked to go
  // back; each told as an event.
  void _undo(const fs::path& client, const std::vector<std::string>& ticked,
             std::vector<Event>& events);
  void _undone(const std::string& package, std::optional<UndoStatus> status);
  std::string _go_back(const fs::path& client, const std::string& package, const Manifest& recorded,
                       const Hold& hold, std::vector<Event>& events);
  std::string _keep_held(const std::string& package, const Manifest& recorded,
                         const Manifest& offered, const Hold& hold);
  void _forget_unticked(const std::vector<std::string>& ticked);
  std::optional<std::string> _held_back(const std::string& package, const Settings& settings);
  std::string _check_signed(const fs::path& client, const std::string& package,
                            std::vector<Event>& events, std::optional<std::string>& token);
  std::string _failed(const std::string& package, const Error& error, std::vector<Event>& events);
  // The steps of one package's check.
  std::string _keep_newer(const std::string& package, const Manifest& recorded,
                          const Manifest& offered);
  void _trust(const std::string& package, const std::optional<Manifest>& recorded,
              const Manifest& offered);
  // Error Kind::expired when the manifest is past its `expires`.
  void _refuse_expired(const Manifest& offered) const;
  std::string _up_to_date(const fs::path& client, const std::string& package,
                          std::optional<Manifest> recorded, const Manifest& offered);
  std::string _wait_for_game(const std::string& package, const Manifest& recorded,
                             const Manifest& offered, std::vector<Event>& events);
  std::string _install(const fs::path& client, const std::string& package,
                       const std::optional<Manifest>& recorded, const Manifest& offered,
                       bool switching, std::vector<Event>& events,
                       const std::optional<std::string>& token);
  SharedSettings& settings_;
  std::optional<std::vector<std::string>> keys_;
  Running running_;
  std::optional<BuildStamp> stamp_;
  Account* account_;
  std::shared_ptr<Catalog> catalog_;
  Clock now_;
  SeenBuilds seen_;                                         // update loop only
  std::map<std::string, std::optional<Manifest>> records_;  // update loop only: see _record

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, std::string> waiting_;
  std::set<std::string> forced_;
  std::set<std::tuple<EventKind, std::string, std::string>> said_;  // kind, package, text
  mutable std::optional<fs::path> found_;                           // the last discovery's answer
  mutable std::optional<Discovery> discovery_;
  PassStatus status_{{{"", "Not checked yet", false}}};
  std::optional<std::string> stopped_;
  std::map<std::string, PackageStatus> packages_;
  std::map<std::string, std::optional<InstalledBuild>> installed_;
  std::map<std::string, std::optional<InstalledBuild>> kept_;
  std::map<std::string, UndoStatus> undos_;
  std::optional<double> checked_at_;
};

// What a card says of a package the player keeps at an earlier build.
std::string held_text(const Hold& hold);

// ---- Desktop integration: the first-start default ----
// Turns start at login on once per user: only when `packaged` and `autostart_set` is still
// false, it calls `setter(true)`, then sets `autostart_set` and saves the settings. When the
// setter throws, nothing changes and nothing is saved, so the next start tries again; the
// failure (like a failed save) reaches the caller. Main thread, before the loops start.
using StartAtLoginSetter = std::function<void(bool)>;
void start_with_windows_by_default(SharedSettings& settings, bool packaged,
                                   const StartAtLoginSetter& setter = set_start_at_login);
void start_with_windows_by_default(Settings& settings, bool packaged,
                                   const StartAtLoginSetter& setter = set_start_at_login);

}  // namespace trailvex
