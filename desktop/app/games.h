// Game client discovery: the World of Warcraft install folders on this computer, the game
// client folders inside them, and the one client to install into.
//
// Nothing is kept between calls: every call looks at the disk (and the Windows registry, or
// the Wine prefixes' registry files) again. Any thread may call these; the update loop is the one
// that does.
#pragma once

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

// The one client to install into, or nothing when it cannot be told: among the client folders
// of `roots` (or of the install roots that exist; see games_testing.h).
namespace games {
std::optional<fs::path> pick(const std::optional<std::vector<fs::path>>& roots = std::nullopt);
}  // namespace games

// What one look finds: the install roots that exist, their client folders (root by root, by
// name), and the client `pick` gives among them. A root that cannot be listed throws
// std::filesystem::filesystem_error, as `pick` does.
struct Discovery {
  std::vector<fs::path> roots;
  std::vector<fs::path> clients;
  std::optional<fs::path> picked;
};
Discovery discover();

}  // namespace trailvex
