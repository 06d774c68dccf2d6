// The desktop shell as the controller sees it: the native window with its page bridge, the
// tray icon and the notifier. Each is an interface with a GTK implementation (the app,
// shell_window_gtk.cpp and shell_tray_gtk.cpp, linked only into `trailvex`), a Windows one
// (shell_win.cpp) and a headless one that records what it is asked (shell_headless.cpp, for
// tests and for running without a window system); macOS has a notifier of its own
// (shell_osascript.cpp).
//
// Threads. The factories and `run` are called on the main thread (the one that will run the
// window's event loop). Every other operation may be called from any thread; the GTK
// implementations hand the work to the main thread. Callbacks that the shell calls (the
// bridge, the menu actions, `stopping`) must not throw; an exception that escapes one is
// caught and dropped (a bridge call's exception rejects the page's Promise with its message).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "system.h"
#include "system_json.h"

namespace trailvex {

// The controller's dispatcher for the page's calls: runs `method` with the page's arguments
// (a JSON array) and returns its result (null for methods that return nothing), or throws.
// Called on a worker thread, possibly on several at once; the methods named in `Bridge::quick`
// are called on the main thread instead.
using BridgeCall = std::function<ordered_json(const std::string& method, const ordered_json& args)>;

// What the page may call: exactly the names in `methods`, each dispatched through `call`.
// A call to any other name is refused by the window before it reaches `call`. The names in
// `quick` (a part of `methods`) answer from memory at once and never wait for anything, so
// the window runs them on its own thread rather than starting a worker for each call. Called
// without arguments, their answer is one the page may keep: the window then asks for it again
// itself once a second while the page runs, and after each other call, and hands the page
// only a changed answer. The page's once-a-second state poll thus costs no thread and, while
// nothing changes, no message between the window's processes.
struct Bridge {
  std::vector<std::string> methods;
  BridgeCall call;
  std::vector<std::string> quick;
};

// Thrown for a call the bridge refuses (a name outside the table, a malformed message).
class BridgeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the window is on screen and its size, in the window system's pixels; the position may
// be negative on a desktop of several screens.
struct WindowPlace {
  int x = 0;
  int y = 0;
  int width = 400;
  int height = 540;
  bool operator==(const WindowPlace&) const = default;
};

// How the window is made: the page's HTML is given as content, never as an address.
struct WindowSetup {
  std::string html;
  Bridge bridge;
  bool show = false;               // on screen from the start
  std::function<bool()> stopping;  // read by the close handler (main thread); null = false
  std::string icon_png;            // PNG bytes of the window's icon; empty = none
  // Opens an http(s) link the player followed in the page; null = the default browser.
  // Main thread.
  std::function<void(const std::string& url)> open_link;
  // Called (main thread) when the window cannot show the page because its web view cannot
  // start; the controller then shows the page in the browser. Null = nothing.
  std::function<void()> no_web_view;
  // Whether a tray icon is on screen to bring the window back (main thread). Without one the
  // close button minimises the window instead of hiding it. Null = there is one.
  std::function<bool()> tray_shown;
  // Called (main thread) each time the close button hid the window. Null = nothing.
  std::function<void()> hidden;
  // Where the window opens; nothing = its default size, placed by the window system. A place
  // that no screen shows any more keeps its size but not its position.
  std::optional<WindowPlace> place;
  // Called (main thread) when the window is hidden or closed after the player moved or
  // resized it, with its last place. Null = nothing.
  std::function<void(const WindowPlace&)> placed;
  // Ctrl+Q in the window: quit the app (main thread). Null = nothing.
  std::function<void()> quit;
};

// The native window. "Trailvex", 400 x 540, at least 360 x 420, background #14110d. Esc does
// what the close button does; Ctrl+Q calls `quit`.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Brings the window on screen, un-minimised and in front. Any thread.
  virtual void show() = 0;
  // Closes the window for good; `run` then returns. Any thread; calling it before `run`
  // makes `run` return at once.
  virtual void destroy() = 0;
  // The event loop; main thread only. Returns after `destroy`.
  virtual void run() = 0;
  // The folder picker, shown on the main thread, opening in `start` (a UTF-8 path) when it is
  // given and exists. Blocks the caller until the player closes it; the chosen folder, or
  // nothing when cancelled (or while another picker is open). Call it from a bridge worker,
  // not from the main thread's event handlers.
  virtual std::optional<std::string> choose_folder(
      const std::optional<std::string>& start = std::nullopt) = 0;
  // Whether the window is on screen now (hidden by the close button, shown by `show`).
  virtual bool visible() const = 0;
};

// The tray icon's menu: "Open Trailvex", "Check now", a separator, "Quit". Each action runs
// on the thread that serves the icon (the main thread with GTK).
struct TrayMenu {
  std::function<void()> open;
  std::function<void()> check_now;
  std::function<void()> quit;
};

// The menu's labels in order, TRAY_SEPARATOR standing for the separator.
inline const std::string TRAY_SEPARATOR = "-";
std::vector<std::string> tray_menu_labels();

struct TraySetup {
  std::string name = "TolvaneCoachCompanion";  // the identifier some systems keep
  std::string icon_png;                        // PNG bytes of the logo image
  std::string badge_png;                       // the logo with its badge (see set_badge)
  std::string title = "Trailvex";              // shown as the tooltip
  TrayMenu menu;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Puts the icon on screen without taking the calling thread. Any thread.
  virtual void show() = 0;
  // The tooltip title. Any thread.
  virtual void set_title(const std::string& title) = 0;
  // Removes the icon for good. Any thread.
  virtual void stop() = 0;
  // The menu as it stands: labels in order, TRAY_SEPARATOR for a separator. Any thread.
  virtual std::vector<std::string> menu_items() const = 0;
  // Activates the menu item with this label as a click would (on the thread that serves the
  // icon, waiting until it has run); false when there is no such item. For tests.
  virtual bool activate(const std::string& label) = 0;
  // Whether the desktop has a tray host that shows the icon (on Linux, a StatusNotifierItem
  // watcher on the session bus); true until known otherwise. Any thread.
  virtual bool hosted() const { return true; }
  // Shows the badged logo (a build waits for the game, or the last pass failed) or the plain
  // one. Any thread.
  virtual void set_badge(bool on) { (void)on; }
  // The status and the time of the last check, where the player looks for them: the menu's
  // first line, which cannot be chosen (AppIndicator shows no tooltip), or the tooltip. Any
  // thread.
  virtual void set_status(const std::string& line) { set_title(line); }
};

// System notifications, titled by the caller ("Trailvex"). A notice that cannot be shown
// (no notification service answers) is dropped silently; never throws. Any thread; may block
// the caller for as long as the notification service takes to answer.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& title, const std::string& text) = 0;
  // The app's icon (PNG bytes) shown with every later notice, and what a click on one does
  // (`open` runs on the main thread; it must not throw). Where clicks reach the tray icon
  // instead (Windows' balloons), the icon's "Open Trailvex" does it. Main thread, before the
  // first notice.
  virtual void set_app(const std::string& icon_png, std::function<void()> open) {
    (void)icon_png;
    (void)open;
  }
};

// The three factories of one shell, so the controller can be given either kind.
struct Shell {
  std::function<std::unique_ptr<NativeWindow>(WindowSetup)> make_window;
  std::function<std::unique_ptr<TrayIcon>(TraySetup)> make_tray;
  std::function<std::unique_ptr<Notifier>()> make_notifier;
  // Whether the window shows the page itself. Without a web view the window only runs the
  // event loop and the folder picker, and the page is served to the browser.
  bool web_view = true;
};

// ---- macOS (shell_osascript.cpp) ----
// Notices through osascript, titled as given; a notice that cannot be shown is logged.
std::unique_ptr<Notifier> make_mac_notifier();
// The shell with the notifier of the system the app runs on: while the MAC flag is set (read
// each time a notifier is made) the macOS one in place of the shell's own, else the shell's
// own. The GTK and headless shells come this way.
Shell with_platform_notifier(Shell shell);

// ---- GTK: shell_gtk.h ----

// ---- Windows (shell_win.cpp; only in the Windows program) ----
// The tray icon, its menu and notices through Shell_NotifyIcon, served by a thread of its own;
// the window is the headless one, and showing it puts up a plain message instead of the page.
Shell win_shell();

// ---- Headless (shell_headless.cpp) ----

// A shell without a window system: a window whose `run` waits until `destroy` and whose
// folder picker cancels, a tray icon and a notifier that only keep what they are told (on
// macOS the macOS notifier, as with_platform_notifier gives). The controller runs on it when
// it is given no shell, and the Windows program's window is its window. Its kinds, with what
// a test reads from them, are in shell_testing.h.
Shell headless_shell();

}  // namespace trailvex
