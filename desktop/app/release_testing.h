// The release unit's entry points that only its own sources and its tests call.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "release.h"

namespace trailvex {
namespace release {

// The deadlines fetch keeps (the constants of release.h), changed by tests only while no
// fetch runs, so that a trickling server is shown ended in seconds rather than minutes.
struct Pace {
  double manifest_within = MANIFEST_WITHIN;
  double min_within = MIN_WITHIN;
  std::int64_t min_rate = MIN_RATE;
};
Pace& pace();

// Sections of release notes as published: a list of lines becomes one "Changes" section; of a
// list of sections, those with items are kept.
std::vector<NotesSection> notes_sections(const ordered_json& notes);
// A build's `notes` in their published form (`Manifest::build_notes`).
BuildNotes build_notes(const ordered_json& notes);
// The releases a manifest's fields tell (`Manifest::releases`).
std::vector<Release> read_releases(const Manifest& manifest);

// latest, then download, for one package: its verified manifest and files.
std::pair<Manifest, Files> load(const std::string& source, const std::string& package,
                                const std::optional<std::vector<std::string>>& keys = std::nullopt,
                                const std::optional<std::string>& token = std::nullopt);

}  // namespace release
}  // namespace trailvex
