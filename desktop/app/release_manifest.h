// The one writer of a manifest, beside its reader (`read_manifest`, release.h): the publish
// tool signs what this writes, so the app and the tool share one definition of the form. A
// manifest is signed as bytes, so the form is exact: a new manifest's keys come in one order
// (format, package, build, version, published, expires, channel, edition, notes, history,
// zip, addons, files) and a manifest read from JSON keeps the keys and the order it came with.
//
// Pure functions; any thread.
#pragma once

#include <string>

#include "release.h"
#include "system_json.h"

namespace trailvex {

// The manifest's JSON. Starts from `manifest.json` (empty for a new manifest): a key whose
// field still says the same is kept as it stands, in its place (keys this app does not read
// included), a changed field is written in the key's place, a field that is now absent
// removes its key, and a field the JSON lacks is added after the others, in the order above.
// `format` is FORMAT unless the JSON names one. read_manifest of the result gives `manifest`'s
// fields back.
ordered_json manifest_json(const Manifest& manifest);

// A manifest's bytes as published: the JSON indented by one space, ASCII only, then a line
// break.
std::string manifest_text(const ordered_json& json);
std::string manifest_text(const Manifest& manifest);

}  // namespace trailvex
