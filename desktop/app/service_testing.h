// The update service's helpers that only its own sources and its tests call.
#pragma once

#include "service.h"

namespace trailvex {

// Where the settings file lies: companion.json in the data folder.
fs::path settings_path();

// Sections of release notes: a list of lines becomes one "Changes" section; of a list of
// sections, those with items are kept.
ordered_json sections(const ordered_json& notes);

}  // namespace trailvex
