// Game client discovery: the World of Warcraft install folders on this computer, the game
// client folders inside them, and the one client to install into.
//
// Nothing is kept between calls: every call looks at the disk (and, on Windows, the
// registry) again. Any thread may call these; the update loop is the one that does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system.h"

namespace trailvex {

// The usual install roots on Windows and on every system other than macOS.
extern const std::vector<std::string> DEFAULT_ROOTS;
// The usual install roots on macOS; "~" stands for the user's home folder.
extern const std::vector<std::string> MAC_ROOTS;
// Addon folder names whose presence in a client's AddOns means it has the product.
extern const std::vector<std::string> ADDONS;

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

// The install roots that exist, without repeats: the usual places, then (on Windows) the
// registry's. `registry` replaces the registry read (tests).
std::vector<fs::path> install_roots(const RegistryReader& registry = registry_install_paths);

// The client folders of `roots` (or of install_roots()), root by root, by name. A root that
// does not exist is skipped; one that cannot be listed throws std::filesystem::filesystem_error.
std::vector<Client> clients(const std::optional<std::vector<fs::path>>& roots = std::nullopt);

// The one client to install into, or nothing when it cannot be told.
std::optional<fs::path> pick(const std::optional<std::vector<fs::path>>& roots = std::nullopt);

}  // namespace trailvex
