// The installer's entry points that only its own sources and its tests call: the folders it
// works in and the rename map of the settings carry-over.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "install.h"

namespace trailvex {

// `game/Interface/AddOns`, after checking that it is a folder.
fs::path addons_dir(const fs::path& game);
// `game/Interface/.tolvane-companion/<package>`; the registry's error for an unknown package.
// Does not create the folder.
fs::path state_dir(const fs::path& game, const std::string& package);

// Forgets which client locks this process holds without dropping them: a forked child then
// acts as another copy of the app would (tests only).
void forget_client_locks();

// The union of the registry's `renamed` maps, in registry order; a later package's entry
// for the same old name wins (keeping the place of the first).
std::vector<std::pair<std::string, std::string>> rename_map();

}  // namespace trailvex
