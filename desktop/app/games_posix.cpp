// Only Windows keeps the game's install path in a registry.
#include "games.h"
#include "games_testing.h"

namespace trailvex {

std::vector<std::string> registry_install_paths() { return {}; }

}  // namespace trailvex
