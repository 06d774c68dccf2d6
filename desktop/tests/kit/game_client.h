// A game client in a temporary folder: <root>/<name>/Interface/AddOns and the WTF saved-
// variables folders, plus helpers to look at a folder tree and to make a build by hand.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "release.h"

namespace trailvex::testing {

namespace fs = std::filesystem;

class GameClient {
 public:
  // Makes <root>/<name>/Interface/AddOns.
  explicit GameClient(const fs::path& root, const std::string& name = "_classic_beta_");

  const fs::path& game() const { return game_; }
  fs::path addons() const { return game_ / "Interface" / "AddOns"; }
  fs::path state(const std::string& package = "tolvane-coach") const {
    return game_ / "Interface" / ".tolvane-companion" / package;
  }
  // WTF/Account/<account>/SavedVariables, made when missing.
  fs::path account_saved(const std::string& account = "ACCOUNT") const;
  // WTF/Account/<account>/<realm>/<character>/SavedVariables, made when missing.
  fs::path character_saved(const std::string& account = "ACCOUNT",
                           const std::string& realm = "Velkarn",
                           const std::string& character = "Tolva") const;
  // Writes the account's saved file of the Trailvex addon, as the game leaves it, with one
  // recorded row per zone (ids 1, 2, ...); returns its path.
  fs::path write_records(const std::vector<std::string>& zones) const;
  // Writes files into AddOns: path relative to AddOns ("Folder/file.lua") -> contents.
  void add(const std::map<std::string, std::string>& files) const;

 private:
  fs::path game_;
};

// A digest of a whole folder tree: every entry's relative path, kind, contents (files),
// target (links) and permission bits. Equal digests mean byte-for-byte equal trees.
std::string tree_hash(const fs::path& folder);
// The relative paths of every entry below `folder`, sorted ("" when it does not exist).
std::vector<std::string> tree_list(const fs::path& folder);

// The Trailvex addon's saved file as the game writes it: one character ("Aerin"), then
// `extra` (more keys of the saved table), then rows `first`..`last` in Elwynn, then `after`
// (what follows the table in the file).
std::string rows_text(int first, int last, const std::string& extra = "",
                      const std::string& after = "");

// The files below a folder, path relative to it -> contents (empty when it is not there).
std::map<std::string, std::string> files_below(const fs::path& folder);
// A package's folders in AddOns as files, path relative to AddOns -> contents.
std::map<std::string, std::string> package_files(const GameClient& client,
                                                 const std::string& package = "tolvane-coach");
// The same for the copy of the package's previous build the installer keeps.
std::map<std::string, std::string> previous_files(const GameClient& client,
                                                  const std::string& package = "tolvane-coach");

// A build made by hand: a manifest (keys in the order a publish tool writes them) and its
// files. `addons` defaults to the owned folders the files lie in, in registry order.
struct Build {
  ordered_json manifest;
  Files files;
  // The manifest as the installer takes it (through the form check).
  Manifest typed() const { return read_manifest(manifest); }
};
Build make_build(const std::string& build, const std::map<std::string, std::string>& files,
                 const std::string& published = "2026-10-18T01:36:42Z",
                 const std::optional<std::vector<std::string>>& addons = std::nullopt,
                 const std::string& package = "tolvane-coach");

// Sets a file's modification time to `seconds` + `nanoseconds` since the epoch (and its
// access time to the same).
void set_mtime(const fs::path& path, long long seconds, long nanoseconds = 0);
// The modification time as (seconds, nanoseconds).
std::pair<long long, long> mtime(const fs::path& path);

}  // namespace trailvex::testing
