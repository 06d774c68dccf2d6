// Saved-settings carry-over: the game keeps each addon's saved settings under the addon's
// folder name, so when a release renames a folder, the files saved under the old name are
// copied to the new one, account-wide and per character.
#include <algorithm>

#include "install.h"
#include "install_testing.h"
#include "disk.h"

namespace trailvex {

namespace {

const char* const SUFFIXES[] = {".lua", ".lua.bak"};

// The folders directly inside `folder`, by name.
std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (entry.is_directory()) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Account level (WTF/Account/*/SavedVariables) first, then character level
// (WTF/Account/*/*/*/SavedVariables).
std::vector<fs::path> saved_folders(const fs::path& accounts) {
  std::vector<fs::path> account_level, character_level;
  for (const fs::path& account : subfolders(accounts)) {
    std::error_code ec;
    if (fs::is_directory(account / "SavedVariables", ec))
      account_level.push_back(account / "SavedVariables");
    for (const fs::path& realm : subfolders(account))
      for (const fs::path& character : subfolders(realm))
        if (fs::is_directory(character / "SavedVariables", ec))
          character_level.push_back(character / "SavedVariables");
  }
  std::sort(character_level.begin(), character_level.end());
  account_level.insert(account_level.end(), character_level.begin(), character_level.end());
  return account_level;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> rename_map() {
  std::vector<std::pair<std::string, std::string>> map;
  for (const auto& [id, package] : PACKAGES) {
    for (const auto& rename : package.renamed) {
      auto it = std::find_if(map.begin(), map.end(),
                             [&](const auto& entry) { return entry.first == rename.first; });
      if (it != map.end())
        it->second = rename.second;
      else
        map.push_back(rename);
    }
  }
  return map;
}

std::vector<fs::path> move_saved_settings(const fs::path& game) {
  fs::path accounts = game / "WTF" / "Account";
  std::error_code ec;
  if (!fs::is_directory(accounts, ec)) return {};
  ClientLock held = lock_client(game);
  std::vector<std::pair<std::string, std::string>> map = rename_map();
  std::vector<fs::path> written;
  for (const fs::path& folder : saved_folders(accounts)) {
    for (const auto& [old_name, new_name] : map) {
      for (const char* suffix : SUFFIXES) {
        fs::path source = folder / utf8_path(old_name + suffix);
        fs::path target = folder / utf8_path(new_name + suffix);
        if (!fs::is_regular_file(source, ec)) continue;
        bool replacing = fs::exists(target);
        if (replacing && !(fs::last_write_time(target) < fs::last_write_time(source))) continue;
        // The copy, and the kept copy of the file it replaces, must leave the game room for
        // its own saves.
        const std::uintmax_t size = fs::file_size(source, ec);
        if (!has_room(target.parent_path(), replacing ? 2 * size : size))
          throw Error(
              "there is not enough free space on the disk that holds the game to carry saved "
              "settings over to " +
              new_name + ". Free some space on it; Trailvex tries again at the next check.");
        // The file it replaces is kept first; a copy that cannot be kept stops the carry-over.
        if (replacing) keep_backup(target);
        {
          // A copy in progress is finished before the app ends. A target that is a link
          // (saved files shared between clients) stays one: the file it names is replaced.
          std::lock_guard guard(exit_guard());
          copy_keeping_attributes(source, link_target(target));
        }
        written.push_back(target);
      }
    }
  }
  return written;
}

std::vector<fs::path> clear_carry_leftovers(const fs::path& game) {
  std::vector<fs::path> removed;
  fs::path accounts = game / "WTF" / "Account";
  std::error_code ec;
  if (!fs::is_directory(accounts, ec)) return removed;
  // Another copy of the app may be copying right now: its files are not leftovers.
  ClientLock held = lock_client(game);
  for (const fs::path& folder : saved_folders(accounts)) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".tvx-copy") continue;
      disk().remove(it->path());
      removed.push_back(it->path());
    }
  }
  return removed;
}

}  // namespace trailvex
