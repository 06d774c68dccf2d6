// The steps of game client discovery that only the unit's sources and its tests call: the
// install roots (usual places, the Windows registry, Wine prefixes) and the client folders in
// them. Tests give their own registry and environment readers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games.h"

namespace trailvex {

// A client folder and whether its Interface/AddOns holds one of ADDONS.
struct Client {
  fs::path folder;
  bool has_addon = false;
  bool operator==(const Client&) const = default;
};

// The install paths the registry names (InstallPath of the game's two uninstall keys, in
// order), as read; entries that are missing or unreadable are left out. Empty on every
// system but Windows.
std::vector<std::string> registry_install_paths();
using RegistryReader = std::function<std::vector<std::string>()>;

// The usual places for this platform (by the run-time flags), "~" expanded, before any
// check that they exist.
std::vector<fs::path> usual_roots();
// The install root a registry InstallPath stands for: its parent when its last component
// (ignoring trailing "\" and "/") begins with "_", else the path itself. Both separators
// count, so a Windows path reads the same on every system.
std::string registry_root(const std::string& install_path);
// The text two roots are compared by: lower case, trailing "\" and "/" removed.
std::string root_key(const fs::path& root);

// ---- Wine prefixes (systems other than Windows and macOS) ----
// There the game runs under Wine (plain, Lutris, Steam's Proton, Bottles), so its install
// roots lie inside Wine prefixes: the usual places under the prefix's drive_c, and the paths
// the prefix's own registry (system.reg) names.

// What the prefix search takes from the environment; tests give their own.
struct WineEnvironment {
  fs::path home;                       // the user's home folder
  std::optional<fs::path> wineprefix;  // WINEPREFIX, when set to a non-empty text
};
// home_dir() and WINEPREFIX of this process.
WineEnvironment wine_environment();
using WineEnvironmentReader = std::function<WineEnvironment()>;

// At most this many prefixes are looked in per call, and at most WINE_LISTING_LIMIT entries
// of each folder that holds prefixes are looked at, so no call turns into a deep scan.
inline constexpr size_t WINE_PREFIX_LIMIT = 32;
inline constexpr size_t WINE_LISTING_LIMIT = 256;
// Largest system.reg read; a bigger one is skipped like an unreadable one.
inline constexpr uintmax_t WINE_REGISTRY_LIMIT = 64'000'000;

// The Wine prefixes that exist (a folder holding drive_c), each once (by its resolved path),
// in this order: WINEPREFIX, ~/.wine, ~/Games/<name> (Lutris), <steam>/steamapps/compatdata/
// <id>/pfx for Steam in ~/.steam/steam, ~/.local/share/Steam and the Flatpak's folder, then
// the bottles of Bottles (its own and the Flatpak's); entries of one folder by name. The
// paths are resolved (no symbolic links). Folders that cannot be read are skipped.
std::vector<fs::path> wine_prefixes(const WineEnvironment& env);
// The InstallPath values that a Wine registry file (system.reg, keys relative to
// HKEY_LOCAL_MACHINE) holds under the game's two install keys, in the order the Windows
// registry is read (the Wow6432Node key first). Backslash escapes are undone and "\x"
// escapes (UTF-16 code units) become UTF-8; values that are not strings are left out.
std::vector<std::string> wine_registry_install_paths(std::string_view system_reg);
// A Windows path of a prefix ("C:\...", or another drive letter) as a path of this system:
// the drive through the prefix's dosdevices/<letter>: link (C: falls back to drive_c), the
// rest matched component by component, letter case ignored when the exact name is absent, as
// Wine does. Nothing when the path is not a drive path or does not exist; otherwise resolved.
std::optional<fs::path> wine_path(const fs::path& prefix, std::string_view windows_path);
// The install roots one prefix offers, in order: drive_c's two usual places, then the roots
// of its registry's InstallPath values (registry_root). Only existing folders, resolved. An
// unreadable system.reg adds nothing.
std::vector<fs::path> wine_roots(const fs::path& prefix);

// The install roots that exist, without repeats: the usual places, then on Windows the
// registry's, and on systems other than Windows and macOS those of the Wine prefixes, prefix
// by prefix. `registry` replaces the registry read and `wine` the environment (tests).
std::vector<fs::path> install_roots(const RegistryReader& registry = registry_install_paths,
                                    const WineEnvironmentReader& wine = wine_environment);

// The client folders of `roots` (or of install_roots()), root by root, by name. A root that
// does not exist is skipped; one that cannot be listed throws std::filesystem::filesystem_error.
std::vector<Client> clients(const std::optional<std::vector<fs::path>>& roots = std::nullopt);

}  // namespace trailvex
