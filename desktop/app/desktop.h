// Desktop integration: the process list and the game test, opening a folder, macOS
// notifications, the start-at-login entry and the show request of a second start. Child
// processes are started through process.h.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system.h"

namespace trailvex {

// ---- Desktop integration ----
// What the app asks of the desktop: the process list and the game test, opening a folder,
// macOS notifications and the start-at-login entry. The OS-facing operations are in the
// platform files; on POSIX systems the MAC flag picks the macOS branch at run time. The text
// builders they use are pure and follow the WINDOWS and MAC flags, so every system's form can
// be checked anywhere (desktop_testing.h).

// Reverse-DNS identifier of the app; the macOS launch agent is named after it.
extern const std::string APP_ID;
// The Windows start-at-login entry: a REG_SZ value under HKEY_CURRENT_USER.
extern const std::string RUN_KEY;
extern const std::string RUN_NAME;

// True when any running process is the game client. Each call runs its own listing.
bool game_running();
// Shows a folder in the system's file browser. Windows: failures of the shell action throw
// std::system_error. Elsewhere the opener is started and not waited for; only a failure to
// start it throws.
void open_folder(const fs::path& path);
// Opens `url` in the player's default web browser: the one opener of web addresses. POSIX:
// the desktop's opener is started with the address as its one argument and not waited for; an
// address that starts with "-" throws std::system_error. Windows: the shell's open action;
// its failure throws std::system_error.
void open_in_browser(const std::string& url);
// ---- Addresses that hold a secret ----
// The page's launch address and the sign-in's start link are opened so that the secret stands
// in no process's arguments, which every user of the computer can read. POSIX: the browser is
// started on a hand-off file of the player's own (mode 0600, in the 0700 folder `open` of the
// data folder) that sends it on to the address; the file is removed once the address is used
// (`forget_handoff`), or by the next hand-off or start when it is older than HANDOFF_WITHIN.
// A browser in a snap's or a flatpak's sandbox cannot read that file: it is given the address
// itself, which only this user's programs can use (the listeners close every other user's
// connection unanswered); the log says which way was taken. Windows, where another user cannot
// read a process's arguments: the address itself.
// `app_window`: in an app window of its own, when a browser that makes one is installed (Edge,
// found through its App Paths key, on Windows; Chromium elsewhere), else the default browser.
// Throws as open_in_browser does.
void open_secret_in_browser(const std::string& url, bool app_window = false);
// Seconds a hand-off file is kept when its address is never used.
inline constexpr double HANDOFF_WITHIN = 180;
// Writes the hand-off file for `url` through the disk seam, private from its first byte, and
// returns its path. Throws std::filesystem::filesystem_error.
fs::path write_handoff(const std::string& url);
// The hand-off file's text: a page that sends the browser on to `url` at once.
std::string handoff_page(const std::string& url);
// Removes the hand-off file made for `url` by this process, if any. Never throws.
void forget_handoff(const std::string& url);
// Removes the hand-off files older than `older_than` seconds (all of them with 0: the app's
// start, when none can still be waited for). Never throws.
void clear_handoffs(double older_than = 0);
// The folder of the hand-off files.
fs::path handoff_dir();

// Shows a macOS notification through osascript, not waited for, output discarded. A failure
// to start osascript throws std::system_error.
void mac_notify(const std::string& title, const std::string& text);
// Whether a start-at-login entry exists (one registry read or one file test; elsewhere the
// autostart entry, which also counts as off when the desktop's settings set Hidden=true in
// it). Never throws.
bool starts_at_login();
// Writes (on, through write_atomic) or removes (off) the entry: the Run value on Windows, the
// launch agent on macOS, the autostart entry elsewhere. Registry and file errors throw;
// removing an entry that is not there is no error.
void set_start_at_login(bool on);

// ---- Show request ----
// A second start from the menu asks the copy that holds the lock to show its window. The
// channel reaches only this user's copy: on Windows a named event in the lock's namespace (the
// session's own), elsewhere a named pipe inside the private data folder, which other users
// cannot open and a web page cannot reach. `on_show` runs on a detached thread of its own, once
// per request; it must not throw. Main thread, once, after the lock is held and the data
// folder made private.
void listen_for_show(std::function<void()> on_show);
// Asks the running copy to show its window; false when no copy listens. Never throws.
bool ask_to_show();

// ---- The installed program's entry (Windows) ----
// The entry the Windows setup writes for "Installed apps", under HKEY_CURRENT_USER.
extern const std::string UNINSTALL_KEY;
// The entry's DisplayVersion for a build: its version label, the publication time as
// "YYYY.MM.DD.HHMM", then the build id in brackets: "2026.12.01.0930 (0a1b2c3d)". The setup
// writes the same text (scripts/make-windows-setup).
std::string display_version(const BuildStamp& stamp);
// Packaged app at start, after the lock: when the entry's InstallLocation is the folder the
// running program lies in (or one above it), writes this build's DisplayVersion there, so
// the entry follows the app's own updates. Never throws; does nothing outside Windows, in a
// developer copy or for a copy run from anywhere else.
void note_installed_version();

}  // namespace trailvex
