// Desktop integration and child processes: the process list and the game test, opening a
// folder, macOS notifications, the start-at-login entry, and `spawn`, the one way the app
// starts a program.
#pragma once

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
// builders below are pure and follow the WINDOWS and MAC flags, so every system's form can be
// checked anywhere.

// Reverse-DNS identifier of the app; the macOS launch agent is named after it.
extern const std::string APP_ID;
// The Windows start-at-login entry: a REG_SZ value under HKEY_CURRENT_USER.
extern const std::string RUN_KEY;
extern const std::string RUN_NAME;

// Names of the running processes, listed afresh: tasklist on Windows; on Linux each process's
// command_names() from /proc, so a game started by Wine is seen under its .exe name whether
// it runs as its own process or inside a Wine loader; ps elsewhere (and on a Linux without
// /proc). A failure to start the listing tool throws std::system_error; its exit status is
// not used.
std::vector<std::string> process_names();
// The programs of Wine that load a Windows program named by their arguments.
extern const std::vector<std::string> WINE_LOADERS;
// The names one process goes by, from its argument list and its kernel name (on Linux
// /proc/<pid>/cmdline and /proc/<pid>/comm): the last component of its program, split at "/"
// and "\" (Wine writes the Windows path of the program it runs there); the kernel name when
// it differs; and when the program is a Wine loader, the last component of each argument
// ending with ".exe". A process without arguments (a kernel thread) goes by its kernel name.
std::vector<std::string> command_names(const std::vector<std::string>& argv, std::string_view comm);
// True when a process name is the game client: lower-cased, it begins with "wow" and ends
// with ".exe", or contains "world of warcraft".
bool is_game(std::string_view name);
// True when any running process is the game client. Each call runs its own listing.
bool game_running();
// Shows a folder in the system's file browser. Windows: failures of the shell action throw
// std::system_error. Elsewhere the opener is started and not waited for; only a failure to
// start it throws.
void open_folder(const fs::path& path);
// Shows a macOS notification through osascript, not waited for, output discarded. A failure
// to start osascript throws std::system_error.
void mac_notify(const std::string& title, const std::string& text);
// The command that starts the app at login, hidden: the packaged executable, or the runner
// and launch script of a developer copy, then "--background".
std::vector<std::string> launch_args();
// ~/Library/LaunchAgents/<APP_ID>.plist
fs::path launch_agent();
// The XDG autostart entry of other systems: <APP_ID>.desktop in the autostart folder of
// $XDG_CONFIG_HOME (when it is an absolute path), else of ~/.config.
fs::path autostart_entry();
// Whether a start-at-login entry exists (one registry read or one file test; elsewhere the
// autostart entry, which also counts as off when the desktop's settings set Hidden=true in
// it). Never throws.
bool starts_at_login();
// Writes (on, through write_atomic) or removes (off) the entry: the Run value on Windows, the
// launch agent on macOS, the autostart entry elsewhere. Registry and file errors throw;
// removing an entry that is not there is no error.
void set_start_at_login(bool on);

// Pure parts, following the platform flags where they differ.
// One line of `tasklist /FO CSV /NH`: the first column without its surrounding quotes.
std::string parse_tasklist_line(std::string_view line);
// The names in a listing tool's output: tasklist lines when WINDOWS, else trimmed ps lines.
// Output without text gives no names.
std::vector<std::string> parse_process_list(std::string_view output);
// The Run value: arguments joined by spaces, each in double quotes unless it begins with "--".
std::string run_command_line(const std::vector<std::string>& args);
// The launch agent's XML property list for these launch arguments.
std::string launch_agent_plist(const std::vector<std::string>& args);
// The Exec value of a desktop entry that runs these arguments: an argument that is empty or
// holds a space or another character the desktop entry format reserves is put in double
// quotes with a backslash before " ` $ and \; "%" is doubled; then the value is escaped as
// every desktop entry text is ("\\", "\n", "\t", "\r").
std::string desktop_exec(const std::vector<std::string>& args);
// The autostart entry's text for these launch arguments.
std::string autostart_desktop_entry(const std::vector<std::string>& args);
// Whether a desktop entry's text starts its program at login: it has a [Desktop Entry] group
// whose Hidden key is not true.
bool desktop_entry_enabled(std::string_view text);
// A double-quoted AppleScript string literal that holds `text` and that no text can end:
// quote and backslash are escaped, newline, return and tab are written as \n, \r, \t,
// other control characters and line separators become spaces, characters outside ASCII
// stay as UTF-8 (malformed UTF-8 becomes U+FFFD).
std::string applescript_literal(std::string_view text);
// "display notification {text} with title {title}" with both quoted as above.
std::string notification_script(const std::string& title, const std::string& text);

// ---- Child processes (POSIX: posix_spawn; Windows: CreateProcessW) ----
// Every child process of the app is started by `spawn`. No shell is involved: argv[0] is the
// program (a bare name is searched in PATH, a path is used as given), each further element one
// argument, so no text in them can change what runs. The child inherits no file or handle of
// this process but its standard streams: standard input is the null device, standard error
// is discarded, standard output is collected (`wait`) or discarded.

// Variable name -> value.
using Environment = std::map<std::string, std::string>;

struct SpawnOptions {
  // Wait for the child to end and collect what it wrote to standard output. Otherwise `spawn`
  // returns once the child has started and the child is reaped in the background, so it never
  // stays behind as a zombie.
  bool wait = false;
  // The child's whole environment; this process's own when absent.
  std::optional<Environment> environment = std::nullopt;
};

struct Spawned {
  long pid = 0;
  // With `wait`: the exit status (-1 when the child did not exit normally) and its output.
  int status = -1;
  std::string out;
};

// Throws std::system_error when the program cannot be started (an empty `argv` included).
Spawned spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// This process's environment, as a child started with no `environment` gets it.
Environment process_environment();

}  // namespace trailvex
