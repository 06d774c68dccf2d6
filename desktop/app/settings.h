// The player's settings: companion.json, its defaults, its load with the migrations, its save,
// and the one live record a running app shares between its threads.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth.h"
#include "system.h"
#include "system_json.h"

namespace trailvex {

// The addresses earlier copies used for the companion server (SERVER, the default, is the
// account's).
extern const std::vector<std::string> OLD_SERVERS;

// A package the player went back with: the update pass installs no build of it published up
// to the build they went back from. Saved under "holds" in companion.json, which older copies
// of the app ignore.
struct Hold {
  std::string build;           // the build gone back to, kept
  std::string version;         // its version label
  std::string from;            // the build gone back from
  std::string from_version;    // its version label
  std::string from_published;  // its `published` time, compared as text
  bool operator==(const Hold&) const = default;
};

// The player's settings, saved as companion.json. A plain value: copy it to share it; the
// app keeps its one live record in SharedSettings.
// The notice of a settings file that could not be read whole; the page says the rest.
inline const std::string DAMAGED_NOTICE =
    "Trailvex could not read all of its settings and went back to its defaults where it could "
    "not. Open Trailvex to see what changed and where the old file is kept.";

struct Settings {
  // The saved fields' keys, in the order the file holds them.
  static const std::vector<std::string> KEYS;

  std::string source = SERVER + "/builds";
  std::string server = SERVER;
  std::optional<std::string> game;
  std::vector<std::string> packages = {"tolvane-coach"};
  bool skipped_signin = false;
  bool autostart_set = false;
  bool sharing = true;
  // The page in the player's web browser instead of the app's window, always.
  bool page_in_browser = false;
  // Package id -> its hold; written only when there is one.
  std::map<std::string, Hold> holds;
  // The file it was loaded from; not saved and not compared.
  std::optional<fs::path> path;
  // When the file could not be read whole: what happened and what was kept, for the page.
  // Not saved and not compared. The first update pass notifies DAMAGED_NOTICE.
  std::optional<std::string> damaged;

  // Reads the file, or gives the defaults when there is none. A file that is not JSON, not
  // an object, or holds a value of the wrong kind is copied to "<file>.bad" and the fields
  // that cannot be read take their defaults (all of them when the file is not an object).
  static Settings load(std::optional<fs::path> path = std::nullopt);
  // Writes the saved fields (atomically). Filesystem errors reach the caller.
  void save(std::optional<fs::path> path = std::nullopt) const;
  std::string active_source() const { return source; }
  ordered_json to_json() const;

  bool operator==(const Settings& other) const {
    return source == other.source && server == other.server && game == other.game &&
           packages == other.packages && skipped_signin == other.skipped_signin &&
           autostart_set == other.autostart_set && sharing == other.sharing &&
           page_in_browser == other.page_in_browser && holds == other.holds;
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
