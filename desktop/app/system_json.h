// JSON at the app's edges: the files on disk, the network and the page. Only the files that
// read or write those include this; between units data travels as typed records.
//
// Every function here may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trailvex {

// Keeps keys in the order they came, so a manifest or a settings file is stored back as read.
using ordered_json = nlohmann::ordered_json;

// JSON forms, all ASCII-only with \u escapes (surrogate pairs above U+FFFF).
std::string json_indented(const ordered_json& value);  // indent 1: settings, installed, uploads
std::string json_line(const ordered_json& value);      // one line, ", " and ": "
std::string json_compact(const ordered_json& value);   // "," and ":"
// Parses JSON text; nothing when it is not JSON.
std::optional<ordered_json> parse_json(std::string_view text);

namespace stamp {
// The build stamp (system.h) as the self-test report writes it: {"build": ..., "published":
// ...}, or null in a developer copy.
ordered_json current();
}  // namespace stamp

}  // namespace trailvex
