// Platform facts and services: platform flags, the data folder, the build stamp, single
// instance, the exit guard and the quit request. The JSON forms are in system_json.h (only the
// files that read or write JSON at the edges include it). Units above this one: the disk seam
// and atomic write (disk.h), the log (log.h), child processes (process.h), desktop
// integration and the show request (desktop.h).
//
// Everything here may be called from any thread unless noted. The platform flags and the
// build stamp are fixed for the process's life; tests may override them before use.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system_fs.h"

namespace trailvex {

// ---- Platform flags (run-time values so tests can reach every system's branch) ----
// Each is set by the system's own file (system_posix.cpp, system_linux.cpp, system_win.cpp).
extern bool WINDOWS;
extern bool MAC;

// ---- Data folder ----
// A path from UTF-8 text (the settings, a manifest, the page). fs::path(std::string) reads
// the text in the ANSI code page on Windows; path.string() gives UTF-8 back everywhere.
fs::path utf8_path(std::string_view text);
// Appends the UTF-8 form of one code point (below 0x110000) to `out`.
void append_utf8(std::string& out, char32_t cp);

// The user's home folder (HOME or the password database; USERPROFILE on Windows).
fs::path home_dir();
// An environment variable as a path, read in the system's own text (UTF-16 on Windows, where
// the ANSI form loses every letter outside the code page); nothing when unset or empty.
std::optional<fs::path> environment_path(const char* name);
// The per-user folder of the app's own files; computed, never created here.
fs::path data_dir();
// Makes `folder` and all it holds private to the user: on POSIX folders 0700 and files 0600
// (links are left alone and never followed); the app's start applies it to the data folder,
// so an install made before keeps nothing readable by others. On Windows nothing is changed:
// the data folder lies in %LOCALAPPDATA%, whose inherited access list already admits only
// the user, SYSTEM and the administrators. Best effort: a file that cannot be changed is
// skipped.
void make_private(const fs::path& folder);

// ---- Build stamp and packaged app ----
struct BuildStamp {
  std::string build;      // 8 lower-case hex digits
  std::string published;  // YYYY-MM-DDTHH:MM:SSZ
};
// The stamp compiled into a published build, or nothing in a developer copy. Tests may set it.
extern std::optional<BuildStamp> STAMP;
bool packaged();
// The running executable's resolved path.
fs::path executable_path();
// The launcher of the Windows program (system_layout.h) when `exe` is an app in its versions
// folder and the launcher is there; else nothing (and always elsewhere than on Windows).
std::optional<fs::path> launcher_of(const fs::path& exe);
// What the player starts: the launcher when the app runs under one, else the executable.
// The start-at-login entry, the relaunch after an update and the resource files use it.
fs::path entry_point();
// Where the packaged app keeps its data files: <prefix>/share/trailvex beside <prefix>/bin on
// Linux, Contents/Resources in a macOS bundle, the entry point's folder on Windows. Tests may
// set RESOURCE_DIR to use another folder.
extern std::optional<fs::path> RESOURCE_DIR;
fs::path resource_dir();
fs::path bundled(const std::string& name, const fs::path& dev_path);
// A data file packed into the program itself, or nothing. The Windows app carries its page and
// images in its own resources (named as the file, upper-case, every character but letters and
// digits an underscore: "app/ui.html" is APP_UI_HTML), so an update of the program brings them
// and no copy beside the launcher can go stale; elsewhere programs carry none.
std::optional<std::string> packed_file(const std::string& name);
// A data file's bytes: packed into the packaged program, else read from bundled(). Throws
// std::filesystem::filesystem_error when neither holds it.
std::string bundled_bytes(const std::string& name, const fs::path& dev_path);
// The project's top folder, where a developer copy finds its data files.
fs::path source_dir();
// The running .app folder when packaged on macOS, else nothing.
std::optional<fs::path> mac_bundle();

// ---- Single instance ----
// Takes the lock, retrying every 0.5 s for up to `wait` seconds. Main thread, before any loop.
bool single_instance(double wait = 0);
bool _try_lock();

// ---- Exit guard ----
// Held by every change that must never be left half done (a folder swap and its record, a
// saved file's rename: milliseconds each). The exit path locks it, and never unlocks it,
// before ending the process, so quitting waits for the change in progress and starts no other.
std::mutex& exit_guard();

// ---- Quit request ----
// The Windows setup and uninstaller ask the running copy to quit before they replace or
// remove its files: a named event in the namespace of the single-instance lock, so it reaches
// the copy that holds the lock. `on_quit` runs once, on a detached thread of its own, when the
// event is set; it must not throw. Elsewhere nothing asks and this does nothing. Main thread,
// once, after the lock is held.
void listen_for_quit(std::function<void()> on_quit);

// ---- The app's files ----
// Reads a whole file as bytes. Throws std::filesystem::filesystem_error.
std::string read_file(const fs::path& path);

// The calendar fields of a Unix time in UTC, and in this computer's time zone.
std::tm utc_time(std::time_t at);
std::tm local_time(std::time_t at);

// A moment as UTC text: "2026-12-01T09:30:00Z", with `millis` "2026-12-01T09:30:00.123Z"
// (the fraction cut, never rounded up into the next second).
std::string utc_text(std::chrono::system_clock::time_point moment, bool millis = false);

// ---- Paths of any length ----
// The form of `path` to hand to the system: on Windows its absolute \\?\ form (\\?\UNC\ for
// a share), which Win32 takes past 260 characters and uses as it stands; elsewhere `path`
// itself. A path already in that form comes back as it is.
fs::path system_path(const fs::path& path);
// Questions about paths that hold past 260 characters on Windows, where the standard
// library's do not (it lists folders through the C runtime, which stops at 260 characters,
// and its status calls refuse the \\?\ form).
namespace files {
bool present(const fs::path& path);  // anything by that name; a link counts as itself
bool folder(const fs::path& path);
bool file(const fs::path& path);  // a regular file
// Every regular file below `folder`, at any depth, as `folder / <relative path>`, in no set
// order; links to folders are not followed. Throws std::filesystem::filesystem_error when a
// folder cannot be listed.
std::vector<fs::path> below(const fs::path& folder);
}  // namespace files

}  // namespace trailvex
