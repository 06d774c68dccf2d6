// The parts of desktop integration that only the desktop unit's sources and its tests call:
// the process listing and the game test by name, the start-at-login entry's places, and the
// pure text builders, which follow the WINDOWS and MAC flags so every system's form can be
// checked anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop.h"

namespace trailvex {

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
// The command that starts the app at login, hidden: the packaged executable, or the runner
// and launch script of a developer copy, then "--background".
std::vector<std::string> launch_args();
// ~/Library/LaunchAgents/<APP_ID>.plist
fs::path launch_agent();
// The XDG autostart entry of other systems: <APP_ID>.desktop in the autostart folder of
// $XDG_CONFIG_HOME (when it is an absolute path), else of ~/.config.
fs::path autostart_entry();

// note_installed_version with its parts given: the entry's key under HKEY_CURRENT_USER, the
// running program and its stamp. True when it wrote DisplayVersion (false when the entry is
// missing, names another folder or already shows this build). Windows only; registry errors
// throw std::system_error.
bool note_installed_version(const std::string& key, const fs::path& program,
                            const BuildStamp& stamp);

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

}  // namespace trailvex
