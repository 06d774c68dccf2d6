// The settings file companion.json: defaults, load with its two migrations, save.
#include <algorithm>
#include <sstream>

#include "settings.h"
#include "release_registry.h"
#include "settings_testing.h"
#include "disk.h"

namespace trailvex {

namespace {

// Empty items are dropped, so "a,,b" gives a and b. migrated relies on this: an empty prefix would
// match every value and put SERVER in front of it. Spaces around an item are kept.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Swaps only the matching prefix and keeps the rest of the value. The loop goes on with the
// rewritten value, so a later entry is tested against the result, not against the stored text.
std::string migrated(std::string value) {
  for (const auto& old : OLD_SERVERS)
    if (value.starts_with(old)) value = SERVER + value.substr(old.size());
  return value;
}

// The setting each key holds, as the page names it (or, for those the page does not show,
// as the player knows them).
const char* setting_name(const std::string& key) {
  // page_in_browser has no line of its own and gets the last return, as would any key not listed
  // here. A new key therefore needs its own line, or the player reads the wrong name.
  if (key == "source") return "the build source";
  if (key == "server") return "the Trailvex server";
  if (key == "game") return "the game folder";
  if (key == "packages") return "the ticked addons";
  if (key == "skipped_signin") return "the choice to go on without signing in";
  if (key == "autostart_set") return "the start at login";
  if (key == "sharing") return "the switch Share what the game records";
  if (key == "holds") return "the addons kept at an earlier build";
  return "the choice to open the page in the browser";
}

// Keeps a copy of a file the app cannot read, so the first save never loses it, and says so:
// which settings went back to their defaults (`bad`, every one when empty) and where the copy
// is.
void keep_bad_file(Settings& settings, const std::vector<std::string>& bad) {
  // settings.path must be set before the call; load does that first.
  const fs::path& path = *settings.path;
  fs::path kept = path;
  kept += ".bad";
  // UTF-8 on every platform, whatever the native path encoding, so the path can go into the
  // message byte by byte.
  std::u8string shown = kept.u8string();
  std::string what;
  // With three keys, the second is preceded by a comma and the last by "and": "a, b and c". With
  // two, only "and" is used.
  for (size_t i = 0; i < bad.size(); ++i)
    what += (i == 0                ? ""
             : i + 1 == bad.size() ? " and "
                                   : ", ") +
            std::string(setting_name(bad[i]));
  settings.damaged =
      bad.empty()
          ? "Trailvex could not read its settings file, so all settings went back to the "
            "defaults."
          : "Trailvex could not read all of its settings file, so " + what +
                (bad.size() == 1 ? " went back to the default." : " went back to the defaults.");
  try {
    copy_keeping_attributes(path, kept);
    *settings.damaged +=
        " The old file is kept as " + std::string(shown.begin(), shown.end()) + ".";
  } catch (const fs::filesystem_error&) {
    // The settings still load with their defaults; the next save replaces the file.
    *settings.damaged += " The old file could not be kept.";
  }
}

// A stored hold, or nothing when one of its fields is not text.
std::optional<Hold> hold_from_json(const ordered_json& entry) {
  // A missing field rejects the entry just as a field of the wrong kind does, so a hold is either
  // complete or absent. Extra fields are ignored.
  if (!entry.is_object()) return std::nullopt;
  Hold hold;
  const std::pair<const char*, std::string*> fields[] = {{"build", &hold.build},
                                                         {"version", &hold.version},
                                                         {"from", &hold.from},
                                                         {"from_version", &hold.from_version},
                                                         {"from_published", &hold.from_published}};
  for (auto [key, field] : fields) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return hold;
}

}  // namespace

#ifndef TRAILVEX_OLD_SERVERS
#define TRAILVEX_OLD_SERVERS ""
#endif

// Filled during static initialization, so load must not be called from another file's static
// initializer: migrated could then run before this list exists.
const std::vector<std::string> OLD_SERVERS = split_list(TRAILVEX_OLD_SERVERS);
// The same keys, in the same order, that to_json writes and load reads. Keep the three in step.
const std::vector<std::string> Settings::KEYS = {"source",   "server",          "game",
                                                 "packages", "skipped_signin",  "autostart_set",
                                                 "sharing",  "page_in_browser", "holds"};

fs::path settings_path() { return data_dir() / "companion.json"; }

// Starts from the defaults and replaces only what the file holds in the right kind, so a missing
// key keeps its default without being reported. The path is stored in the result, so a later save
// goes back to the same file.
Settings Settings::load(std::optional<fs::path> path) {
  Settings settings;
  settings.path = path ? *path : settings_path();
  const fs::path& file = *settings.path;
  std::error_code ec;
  // With an error code, exists returns false instead of throwing, so a file whose status cannot be
  // read counts as absent.
  if (!fs::exists(file, ec)) return settings;

  std::optional<ordered_json> parsed = parse_json(read_file(file));
  if (!parsed || !parsed->is_object()) {
    keep_bad_file(settings, {});
    return settings;
  }
  ordered_json& data = *parsed;
  std::vector<std::string> bad;  // the keys that hold a value of the wrong kind
  // The contains test comes first because data[key] on a missing key would insert a null.
  auto text = [&](const char* key, std::string& field) {
    if (!data.contains(key)) return;
    if (data[key].is_string())
      field = migrated(data[key].get<std::string>());
    else
      bad.push_back(key);
  };
  auto flag = [&](const char* key, bool& field) {
    if (!data.contains(key)) return;
    if (data[key].is_boolean())
      field = data[key].get<bool>();
    else
      bad.push_back(key);
  };
  text("source", settings.source);
  text("server", settings.server);
  // Null is a valid value here, since to_json writes it when no folder is set; only other kinds
  // are reported.
  if (data.contains("game")) {
    if (data["game"].is_string())
      settings.game = data["game"].get<std::string>();
    else if (!data["game"].is_null())
      bad.push_back("game");
  }
  if (data.contains("packages")) {
    const ordered_json& list = data["packages"];
    // All or nothing: ["a", 3] leaves the default list whole and reports the key.
    bool all_text = list.is_array() &&
                    std::all_of(list.begin(), list.end(), [](auto& v) { return v.is_string(); });
    if (all_text) {
      // Drops the defaults, so an empty array means no addons rather than the default ones.
      settings.packages.clear();
      for (const auto& id : list) settings.packages.push_back(id.get<std::string>());
    } else {
      bad.push_back("packages");
    }
  }
  // Runs outside the block above so that it also filters the default list. Removed ids are not
  // reported as damage.
  std::erase_if(settings.packages, [](const std::string& id) {
    return std::find(RETIRED.begin(), RETIRED.end(), id) != RETIRED.end();
  });
  flag("skipped_signin", settings.skipped_signin);
  flag("autostart_set", settings.autostart_set);
  flag("sharing", settings.sharing);
  flag("page_in_browser", settings.page_in_browser);
  if (data.contains("holds")) {
    // Unlike packages, entries are judged one by one: with one good and one bad entry, the good
    // hold stays and the key is reported once.
    bool readable = data["holds"].is_object();
    if (readable)
      for (const auto& [package, entry] : data["holds"].items()) {
        std::optional<Hold> hold = hold_from_json(entry);
        if (hold)
          settings.holds[package] = *hold;
        else
          readable = false;
      }
    if (!readable) bad.push_back("holds");
  }
  // Called once after all keys are read, so a single message names every bad setting.
  if (!bad.empty()) keep_bad_file(settings, bad);
  return settings;
}

// Built from the fields alone, so a key that load does not know disappears from the file at the
// next save.
ordered_json Settings::to_json() const {
  ordered_json out = ordered_json::object();
  out["source"] = source;
  out["server"] = server;
  out["game"] = game ? ordered_json(*game) : ordered_json(nullptr);
  out["packages"] = packages;
  out["skipped_signin"] = skipped_signin;
  out["autostart_set"] = autostart_set;
  out["sharing"] = sharing;
  // Written only when chosen, so the file of every other player keeps its form.
  if (page_in_browser) out["page_in_browser"] = true;
  if (!holds.empty()) {
    ordered_json held = ordered_json::object();
    for (const auto& [package, hold] : holds)
      held[package] = {{"build", hold.build},
                       {"version", hold.version},
                       {"from", hold.from},
                       {"from_version", hold.from_version},
                       {"from_published", hold.from_published}};
    out["holds"] = held;
  }
  return out;
}

// An explicit target wins, then the path the settings were loaded from, then the default place.
// Saving to a target leaves path unchanged.
void Settings::save(std::optional<fs::path> target) const {
  fs::path file = target ? *target : path ? *path : settings_path();
  write_atomic(file, json_indented(to_json()));
}

}  // namespace trailvex
