// The manifest writer (release_manifest.h).
#include "release_manifest.h"

#include <optional>
#include <utility>

namespace trailvex {

namespace {

// Whether two JSON values say the same, whatever the order of their objects' keys.
bool same_value(const ordered_json& a, const ordered_json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !same_value(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Sets `key` of `out` to `value` (nothing: no key), leaving a key that says the same as it is.
// An absent value leaves a null key alone, since the reader takes the two alike.
void put(ordered_json& out, const char* key, const std::optional<ordered_json>& value) {
  const auto it = out.find(key);
  if (!value) {
    if (it != out.end() && !it->is_null()) out.erase(key);
    return;
  }
  if (it != out.end() && same_value(*it, *value)) return;
  out[key] = *value;
}

std::optional<ordered_json> text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return ordered_json(*value);
}

std::optional<ordered_json> unless_null(const ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

}  // namespace

ordered_json manifest_json(const Manifest& manifest) {
  ordered_json out = manifest.json.is_object() ? manifest.json : ordered_json::object();
  if (!out.contains("format")) out["format"] = FORMAT;
  put(out, "package", ordered_json(manifest.package));
  put(out, "build", ordered_json(manifest.build));
  put(out, "version", text(manifest.version));
  put(out, "published", text(manifest.published));
  put(out, "expires", text(manifest.expires));
  put(out, "channel", text(manifest.channel));
  put(out, "edition", text(manifest.edition));
  put(out, "notes", unless_null(manifest.notes));
  put(out, "history", unless_null(manifest.history));
  // A record may have no archive; a manifest always has one. Keys of the archive's entry that
  // this app does not read stay.
  std::optional<ordered_json> zip;
  if (!(manifest.zip == Manifest::Zip{})) {
    const auto it = out.find("zip");
    zip = it != out.end() && it->is_object() ? *it : ordered_json::object();
    (*zip)["name"] = manifest.zip.name;
    (*zip)["sha256"] = manifest.zip.sha256;
  }
  put(out, "zip", zip);
  put(out, "addons", ordered_json(manifest.addons));
  ordered_json files = ordered_json::object();
  for (const auto& [path, hash] : manifest.files) files[path] = hash;
  put(out, "files", std::move(files));
  return out;
}

std::string manifest_text(const ordered_json& json) { return json_indented(json) + "\n"; }

std::string manifest_text(const Manifest& manifest) {
  return manifest_text(manifest_json(manifest));
}

}  // namespace trailvex
