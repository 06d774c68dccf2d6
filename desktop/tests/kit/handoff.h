// What the app handed the player's browser: on Linux a hand-off file of the player's own that
// sends the browser on to the secret address (desktop.h), elsewhere the address.
#pragma once

#include <string>

namespace trailvex::testing {

// The address behind `handed` (a "file://" address, a file path or an address itself),
// checking with gtest that a hand-off file is private (0600 in a 0700 folder) and holds one
// redirect. Empty when the file is not there (already used) or leads nowhere.
std::string handed_over(std::string handed);

}  // namespace trailvex::testing
