// The update service's helpers that only its own sources and its tests call.
#pragma once

#include "service.h"

namespace trailvex {

// Where the settings file lies: companion.json in the data folder.
fs::path settings_path();

}  // namespace trailvex
