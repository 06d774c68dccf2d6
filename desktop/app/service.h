// Update service: the settings file and the update pass.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "release.h"
#include "system.h"

namespace trailvex {

// The companion server's base URL and the addresses earlier copies used.
extern const std::string SERVER;
extern const std::vector<std::string> OLD_SERVERS;
extern const std::vector<std::string> KEYS;

fs::path settings_path();

// The player's settings, saved as companion.json. A plain value: copy it to share it; the
// app keeps its one live record in SharedSettings.
struct Settings {
  std::string source = SERVER + "/builds";
  std::string server = SERVER;
  std::optional<std::string> game;
  std::vector<std::string> packages = {"tolvane-coach"};
  bool skipped_signin = false;
  bool autostart_set = false;
  bool sharing = true;
  // The file it was loaded from; not saved and not compared.
  std::optional<fs::path> path;

  // Reads the file, or gives the defaults when there is none. A file that is not JSON, not
  // an object, or holds a value of the wrong kind is copied to "<file>.bad" and the fields
  // that cannot be read take their defaults (all of them when the file is not an object).
  static Settings load(std::optional<fs::path> path = std::nullopt);
  // Writes the seven fields (atomically). Filesystem errors reach the caller.
  void save(std::optional<fs::path> path = std::nullopt) const;
  std::string active_source() const { return source; }
  ordered_json to_json() const;

  bool operator==(const Settings& other) const {
    return source == other.source && server == other.server && game == other.game &&
           packages == other.packages && skipped_signin == other.skipped_signin &&
           autostart_set == other.autostart_set && sharing == other.sharing;
  }
};

// The one live settings record of a running app, shared by every thread. Readers get a
// copy; writers change it under the lock and save it right away. Saves are serialised so the
// file always holds the newest record.
class SharedSettings {
 public:
  explicit SharedSettings(Settings settings) : settings_(std::move(settings)) {}
  Settings get() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  // Applies `change`, then saves. Returns the saved record. Filesystem errors reach the
  // caller; the change stays in memory.
  template <class F>
  Settings update(F&& change) {
    std::lock_guard save_lock(save_mutex_);
    Settings copy;
    {
      std::lock_guard lock(mutex_);
      change(settings_);
      copy = settings_;
    }
    copy.save();
    return copy;
  }

 private:
  mutable std::mutex mutex_;
  std::mutex save_mutex_;
  Settings settings_;
};

}  // namespace trailvex
