// App shell: the entry point's flags and start-up, the controller with the page's state document
// and the bridge's method table (tray_state.cpp), the self-test.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "system.h"

namespace trailvex {

// The command-line flags: each is a whole argument anywhere; everything else is ignored.
struct Flags {
  bool selftest = false;                     // --selftest was given
  std::optional<std::string> selftest_path;  // the argument after its first occurrence
  bool after_update = false;
  bool background = false;
  bool help = false;     // --help: print the usage text and end
  bool version = false;  // --version: print the version and end
};
Flags parse_flags(const std::vector<std::string>& args);
// What --help prints: the flags a player or a packager may give.
std::string usage_text();
// What --version prints: "Trailvex <build> (published <time>)", or "Trailvex dev".
std::string version_text();
// The program's arguments after its name, as UTF-8 (on Windows read afresh as UTF-16 from the
// command line, since `argv` there is in the ANSI code page).
std::vector<std::string> program_args(int argc, char** argv);

}  // namespace trailvex

#include "window.h"

namespace trailvex {

// Writes the self-test report to `out`: {"build": ..., "page": N, "logo": B, "keys": N,
// "frozen": B} on one line. Throws (and writes nothing) when a value cannot be gathered.
void selftest(const fs::path& out);

}  // namespace trailvex

// ---- The app controller ----
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "auth.h"
#include "pageserver.h"
#include "service.h"
#include "shell.h"
#include "system_json.h"
#include "uploads.h"

namespace trailvex {

// A wake-up event: set from any thread; a wait ends early when it is set.
class Signal {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits up to `seconds` or until set; true when set.
  bool wait(double seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The notice the first time the close button hides the window to the tray. The tray's menu
// has "Open Trailvex" on every desktop, whatever a click on the icon does there.
inline const std::string HIDDEN_NOTICE =
    "Trailvex is still running in the tray. To open it again, choose Open Trailvex in its tray "
    "menu, or start Trailvex again from your menu.";

// The notice when the server no longer takes the player's sign-in; the page says it too, with
// its "Sign in again" button.
inline const std::string ENDED_NOTICE =
    "Your Discord sign-in to Trailvex has ended. Open Trailvex and choose Sign in again to get "
    "the Velkarn members' builds.";

// The sign-in status the page shows; replaced whole on each change.
struct SignInStatus {
  bool busy = false;
  std::optional<std::string> url;
  std::optional<std::string> error;
  // The companion server's code when it refused the account ("not_member", ...), so the page
  // can give the next step; nothing for any other failure.
  std::optional<std::string> refused;
};

// The app's own update while it runs; none when no update is under way.
struct AppUpdate {
  enum class Stage { downloading, installing, failed };
  Stage stage = Stage::downloading;
  std::optional<double> progress;  // 0 to 1; nothing while the size is unknown
  std::string text;                // failed: why, and what happens next, in the player's words
  bool operator==(const AppUpdate&) const = default;
};

// Parts of the controller that a caller may supply; what is left empty is made as the app
// makes it (settings from companion.json, an account for its server, and so on).
struct TrayOptions {
  std::shared_ptr<SharedSettings> settings;
  bool show = true;
  std::shared_ptr<Account> account;
  std::shared_ptr<Updater> updater;
  bool make_window = true;
  std::shared_ptr<Uploader> uploader;
  Shell shell;  // default: headless
  // Opens an address in the web browser: the sign-in's start link and the page's launch
  // address. Default: open_secret_in_browser, so no secret stands on a command line, the page
  // in an app window where the app has no window of its own that works.
  std::function<void(const std::string&)> open_browser;
};

// The app while it runs: settings, account, updater, uploader, the two loops, the tray icon,
// the window and every player action.
//
// Threads: construction and `run` on the main thread. `loop` and `upload_loop` run on their
// own threads; `quit`, `notify`, the actions and `ui_state` may be called from any thread and
// never wait for a pass or a look. Every thread the controller starts (the two loops, a
// sign-in, the sharing message) is detached and ends on its own; a live count tells how many
// still run. The running app never destroys its controller (the process ends with
// quick_exit); the destructor, for tests, quits and waits until that count is zero.
class Tray {
 public:
  explicit Tray(TrayOptions options = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void run();
  void loop();
  void upload_loop();
  void notify(const std::string& text);
  // Brings the page on screen: the window, or the page in the player's browser where the
  // window has no web view, its web view could not start, or the player chose the browser.
  void show_window();
  bool page_in_browser() const;
  bool update_self();
  void quit();

  // ---- The page's side ----
  // The state document, built from what is in memory (but whether a start-at-login entry
  // exists, a small file or registry value): it never reads the credential store, looks for
  // game clients or waits for a pass, so the window answers it on its own thread.
  ordered_json ui_state();
  ordered_json state_since(const ordered_json& held);
  void sign_in(std::function<void(const std::string&)> open_browser = nullptr);
  void reopen_signin();
  void cancel_signin();
  void skip_signin();
  void sign_out();
  // The player put the damaged-settings notice away: no state document shows it again while
  // the app runs (every page, a new browser tab too), unless the settings are found damaged
  // anew with another text.
  void dismiss_settings_notice();
  void set_wanted(const std::string& package, bool on);
  void set_game(const std::string& folder);
  void update_now(const std::string& package);
  void set_start(bool on);
  void set_sharing(bool on);
  void open_addons();
  // Shows the folder of the copies kept of the player's saved files (made when missing).
  void open_backups();
  // The player's undos. Going back (to the kept earlier build, then held there), removing an
  // unticked addon from AddOns and putting a removed one back are made by the next update
  // pass, which each of these wakes; a package the registry does not know is ignored.
  void go_back(const std::string& package);
  void let_go(const std::string& package);
  void remove_addon(const std::string& package);
  void put_back(const std::string& package);
  // Puts a kept copy of a saved file back, by the upload loop with the game closed: only a
  // file and copy of the list the state document shows (`file` its path as text, `copy` the
  // copy's file name); anything else is ignored.
  void restore_saved(const std::string& file, const std::string& copy);
  // The bridge: the method table and its dispatcher (argument conversions included). Beside
  // the page's actions: `state` with one argument, the tag of the document the page holds,
  // answers {"tag"} alone while the document is unchanged, else {"tag", "state"}, so that a
  // page in the browser is sent a document only when it changed; `image` with an image's
  // short name (the state document's `logo` and `crest`) gives its data URI.
  Bridge api();
  ordered_json call(const std::string& method, const ordered_json& args);

  // ---- Fields ----
  SharedSettings& settings() { return *settings_; }
  Account& account() { return *account_; }
  Updater& updater() { return *updater_; }
  Uploader& uploader() { return *uploader_; }
  Signal wake, upload_wake;
  std::atomic<bool> stopping{false};
  std::atomic<bool> checking{false};
  SignInStatus signin() const;
  std::optional<AppUpdate> app_update() const;
  bool welcome();
  const std::string& logo() const { return logo_; }
  const std::string& crest() const { return crest_; }
  TrayIcon& icon() { return *icon_; }
  NativeWindow* window() { return window_.get(); }
  // How many threads the controller started that are still running.
  int live_threads() const;

 private:
  void _set_signin(SignInStatus status);
  // Whether the sign-in that was just cancelled is to begin again (reopen_signin); clears it.
  bool _take_signin_again();
  void _set_app_update(std::optional<AppUpdate> value);
  void _start_worker(std::function<void()> work);
  // Logs a failed pass and makes its status text ("Check failed: ..."), which it returns.
  std::string _fail_pass(std::exception_ptr failure);
  void _open_page();
  // Upload loop: the restore the player asked for, then the list of saved files with copies.
  void _restore_asked(const fs::path& game);
  void _list_backups(const fs::path& game);
  // Tells the player once that the server ended the sign-in (any loop, after its work).
  void _tell_if_ended();
  // The bridge's methods, one row each: the names the page may call, which of them are quick,
  // and what each does. `_pick_game` is the row of `pick_game`: a listed client, else the picker.
  struct Method;
  static const std::vector<Method>& _methods();
  void _pick_game(const std::optional<ordered_json>& listed);

  std::shared_ptr<SharedSettings> settings_;
  std::shared_ptr<Account> account_;
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<Uploader> uploader_;
  Shell shell_;
  std::function<void(const std::string&)> open_browser_;
  std::function<void(const std::string&)> open_page_;  // open_browser_, or in an app window
  std::string logo_, crest_;
  // The images' short names in the state document ("image:" and 32 hex digits of the data
  // URI's SHA-256); the page asks `image` for the data URI once.
  std::string logo_ref_, crest_ref_;
  std::unique_ptr<TrayIcon> icon_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<NativeWindow> window_;
  // The page for the browser; serves from its first launch address on.
  std::unique_ptr<PageServer> page_server_;
  std::atomic<bool> web_view_failed_{false};
  std::atomic<bool> told_no_web_view_{false};
  std::atomic<bool> told_hidden_{false};  // the close button's notice was given this run
  Signal quit_signal_;                    // holds `run` without a window
  // The app build this run put in place and could not start (update loop only): it is not
  // downloaded and swapped in again at every turn.
  std::string applied_;
  // The app build whose update last failed, and when it may be tried again (update loop only):
  // at the pace of the normal checks, not at every turn.
  std::string failed_build_, failed_text_;
  std::chrono::steady_clock::time_point retry_after_;
  // Whether a start-at-login entry exists, as last asked (for each state document and after
  // each change); it stands in when asking fails.
  std::atomic<bool> start_at_login_{false};

  mutable std::mutex mutex_;  // guards the values below
  SignInStatus signin_;
  // Why the folder the player chose last was refused; nothing once one was taken.
  std::optional<std::string> game_error_;
  // The damaged-settings notice the player dismissed.
  std::optional<std::string> dismissed_damage_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  // Set by reopen_signin: the sign-in being cancelled begins again with a new link.
  bool signin_again_ = false;
  std::optional<AppUpdate> app_update_;
  // The client's saved files with kept copies, as the upload loop last listed them.
  std::vector<uploads::SavedBackups> saved_;
  // The restore the player asked for: waiting for the game to close, or why it failed.
  struct RestoreAsk {
    fs::path file, copy;
    std::string name, at;  // the file's and the copy's words for the player
    std::string text;      // what the page says while it waits, or why it failed
    bool failed = false;
  };
  std::optional<RestoreAsk> restore_;

  // The threads still running; shared with each of them so that a thread's last touch of it
  // never outlives the object it counts in.
  struct Live {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
  };
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

}  // namespace trailvex
