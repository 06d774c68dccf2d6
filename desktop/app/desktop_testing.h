// The parts of desktop integration that only the desktop unit's sources and its tests call:
// the process listing and the game test by name, the start-at-login entry's places, and the
// pure text builders, which follow the WINDOWS and MAC flags so every system's form can be
// checked anywhere.
#pragma once

#include <optional>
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
// The value of `key` in the group "[`group`]" of a desktop entry's or a MIME list's text,
// trimmed; nothing when the group or the key is not there.
std::optional<std::string> ini_value(std::string_view text, std::string_view group,
                                     std::string_view key);
// The words of a desktop entry's Exec value as the desktop splits them: at spaces and tabs
// outside double quotes; inside them a backslash takes the next character as it is.
std::vector<std::string> exec_words(std::string_view exec);

// ---- Sandboxed browsers (POSIX) ----
// A browser packaged as a snap or a flatpak runs in a sandbox that may not read hidden files
// of the home folder (the data folder is one), so it cannot open a hand-off file.
struct SandboxedBrowser {
  std::string app;   // the desktop file's name ("firefox_firefox.desktop") or the program's path
  std::string kind;  // "snap" or "flatpak"
};
// The sandbox of the program a desktop entry starts: "snap" or "flatpak" when its file lies in
// snapd's or flatpak's exported entries, carries their keys (X-SnapInstanceName, X-Flatpak),
// or its Exec (past `env` and its settings) runs /snap/..., `snap run`, `flatpak run` or a
// program that program_sandbox places; nothing otherwise.
std::optional<std::string> entry_sandbox(const fs::path& file, std::string_view text);
// The sandbox of a program (a bare name is found in PATH): under /snap/ or a link to snapd's
// `snap` launcher, in flatpak's exported programs, or a small script that runs one of these.
std::optional<std::string> program_sandbox(const fs::path& program);
// The desktop file the desktop opens files of `mime_type` with, found as the XDG MIME
// applications lists order it: each list ($XDG_CONFIG_HOME, $XDG_CONFIG_DIRS, then the
// applications folders of $XDG_DATA_HOME and $XDG_DATA_DIRS; the current desktops' own lists
// first) names defaults in turn and the first one installed wins; then defaults.list and
// mimeinfo.cache of each applications folder. Nothing when none is installed.
std::optional<fs::path> default_app(const std::string& mime_type);
// The browser that would open the hand-off file (the desktop's application for text/html,
// else for https addresses), when it is sandboxed; nothing when it is not or none is found.
std::optional<SandboxedBrowser> sandboxed_default_browser();

// A double-quoted AppleScript string literal that holds `text` and that no text can end:
// quote and backslash are escaped, newline, return and tab are written as \n, \r, \t,
// other control characters and line separators become spaces, characters outside ASCII
// stay as UTF-8 (malformed UTF-8 becomes U+FFFD).
std::string applescript_literal(std::string_view text);
// "display notification {text} with title {title}" with both quoted as above.
std::string notification_script(const std::string& title, const std::string& text);

}  // namespace trailvex
