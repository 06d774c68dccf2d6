// The update service's helpers that only its own sources and its tests call.
#pragma once

#include "service.h"

namespace trailvex {

// Sections of release notes: a list of lines becomes one "Changes" section; of a list of
// sections, those with items are kept.
ordered_json sections(const ordered_json& notes);

}  // namespace trailvex
