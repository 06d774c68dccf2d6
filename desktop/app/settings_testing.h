// The settings' helpers that only their own sources and the tests call.
#pragma once

#include "settings.h"

namespace trailvex {

// Where the settings file lies: companion.json in the data folder.
fs::path settings_path();

}  // namespace trailvex
