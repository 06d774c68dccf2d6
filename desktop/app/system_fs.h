// The short name of std::filesystem that the app's code uses; no more, so that a file that only
// handles paths pulls in nothing else.
#pragma once

#include <filesystem>

namespace trailvex {

namespace fs = std::filesystem;

}  // namespace trailvex
