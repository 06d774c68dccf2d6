/*
 * Lays out a game installation on disk for a test, reads folder trees back for comparison, and
 * makes build manifests in memory. The tree readers share one convention: names are relative to
 * the folder asked for, with forward slashes, and a folder that does not exist gives an empty or
 * fixed answer instead of an exception. Two trees can thus be compared by digest or as maps, even
 * when one of them was never made. The saved-variables path helpers create the folder they return,
 * so a caller can write into it at once.
 */
#include "kit/game_client.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kit/temp_dir.h"
#include "release_codec.h"

namespace trailvex::testing {

GameClient::GameClient(const fs::path& root, const std::string& name) : game_(root / name) {
  fs::create_directories(addons());
}

fs::path GameClient::account_saved(const std::string& account) const {
  fs::path folder = game_ / "WTF" / "Account" / account / "SavedVariables";
  fs::create_directories(folder);
  return folder;
}

fs::path GameClient::character_saved(const std::string& account, const std::string& realm,
                                     const std::string& character) const {
  fs::path folder = game_ / "WTF" / "Account" / account / realm / character / "SavedVariables";
  fs::create_directories(folder);
  return folder;
}

// Zone names go into the Lua strings unescaped, so they must hold no quotes or backslashes. An
// empty list still writes the table, with no rows in it.
fs::path GameClient::write_records(const std::vector<std::string>& zones) const {
  std::string text = "TrailvexRecords = {\n\t[\"rows\"] = {\n";
  for (size_t i = 0; i < zones.size(); ++i) {
    // Ids count from 1 as Lua arrays do, while `zones` is indexed from 0: zones[0] becomes the row
    // with id 1.
    const std::string n = std::to_string(i + 1);
    text += "\t\t{\n\t\t\t[\"id\"] = " + n + ",\n\t\t\t[\"zone\"] = \"" + zones[i] +
            "\",\n\t\t}, -- [" + n + "]\n";
  }
  text += "\t},\n}\n";
  fs::path saved = account_saved() / "Trailvex.lua";
  write_text(saved, text);
  return saved;
}

void GameClient::add(const std::map<std::string, std::string>& files) const {
  for (const auto& [path, text] : files) write_text(addons() / path, text);
}

std::vector<std::string> tree_list(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return out;
  // The iterator does not follow links to folders by default, so such a link is listed as one
  // entry and nothing behind it is.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
    out.push_back(entry.path().lexically_relative(folder).generic_string());
  // Directory iteration has no set order; tree_hash needs this sort to give equal digests for
  // equal trees.
  std::sort(out.begin(), out.end());
  return out;
}

std::string tree_hash(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return "absent";
  std::ostringstream all;
  for (const std::string& name : tree_list(folder)) {
    fs::path path = folder / name;
    fs::file_status status = fs::symlink_status(path);
    // A path cannot contain a NUL, so the separators keep neighbouring fields from running
    // together. The folder's own mode is not hashed, only that of the entries below it.
    all << name << '\0' << static_cast<int>(status.type()) << '\0'
        << static_cast<unsigned>(status.permissions()) << '\0';
    // A link counts by its target text, so a dangling one can be hashed too. Folders add no more
    // than name, kind and mode.
    if (fs::is_symlink(status))
      all << fs::read_symlink(path).string();
    else if (fs::is_regular_file(status))
      all << sha256(read_text(path));
    all << '\n';
  }
  return sha256(all.str());
}

Build make_build(const std::string& build, const std::map<std::string, std::string>& files,
                 const std::string& published,
                 const std::optional<std::vector<std::string>>& addons,
                 const std::string& package) {
  Build out;
  ordered_json listed = ordered_json::object();
  for (const auto& [path, text] : files) {
    listed[path] = sha256(text);
    out.files[path] = text;
  }
  std::vector<std::string> folders_used;
  if (addons) {
    folders_used = *addons;
  } else {
    // The outer loop runs over the package's folders, which gives their order to the list, and the
    // break enters each one once however many files it holds. The slash keeps a folder "A" from
    // matching "AB/x.lua". A file outside these folders is still hashed and listed, but adds no
    // addon.
    for (const std::string& folder : folders(package))
      for (const auto& [path, text] : files)
        if (path.rfind(folder + "/", 0) == 0) {
          folders_used.push_back(folder);
          break;
        }
  }
  out.manifest = ordered_json::object();
  out.manifest["format"] = 1;
  out.manifest["package"] = package;
  out.manifest["build"] = build;
  out.manifest["version"] = "1.0 " + build;
  // An empty `published` leaves the key out altogether, which makes a manifest without a
  // publishing time.
  if (!published.empty()) out.manifest["published"] = published;
  // The braces make an array of one string, and its "ö" puts non-ASCII text into each manifest
  // made here.
  out.manifest["notes"] = {"Köln route fixed"};
  out.manifest["zip"] = {{"name", package + "-" + build + ".zip"},
                         {"sha256", std::string(64, '0')}};
  out.manifest["addons"] = folders_used;
  out.manifest["files"] = listed;
  return out;
}

void set_mtime(const fs::path& path, long long seconds, long nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = nanoseconds;
  times[1] = times[0];
  // With flags 0 a link is followed, so the target's times change. Nanoseconds outside 0 to
  // 999999999 are refused by the call, apart from its special values, and end in the exception.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + path.string());
}

std::pair<long long, long> mtime(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
  return {static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec};
}

// The index comments count from 1 whatever `first` is: rows_text(5, 7) writes ids 5, 6, 7 marked
// [1], [2], [3]. With `last` below `first` the rows table is empty. `extra` is pasted inside the
// table, so it must end with its own comma.
std::string rows_text(int first, int last, const std::string& extra, const std::string& after) {
  std::string s = "TrailvexRecords = {\n\t[\"chars\"] = {\n\t\t\"Aerin\", -- [1]\n\t},\n";
  s += extra;
  s += "\t[\"rows\"] = {\n";
  for (int id = first; id <= last; ++id)
    s += "\t\t{\n\t\t\t[\"id\"] = " + std::to_string(id) +
         ",\n\t\t\t[\"zone\"] = \"Elwynn\",\n\t\t}, -- [" + std::to_string(id - first + 1) + "]\n";
  s += "\t},\n}\n";
  return s + after;
}

std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      out[entry.path().lexically_relative(folder).generic_string()] = read_text(entry.path());
  return out;
}

namespace {

// Puts the folder name back in front of each path, so the maps from AddOns and from the previous
// build have the same keys and can be compared directly. A folder that is not there adds nothing.
std::map<std::string, std::string> package_files_in(const fs::path& root,
                                                    const std::string& package) {
  std::map<std::string, std::string> out;
  for (const std::string& folder : folders(package))
    for (const auto& [path, text] : files_below(root / folder)) out[folder + "/" + path] = text;
  return out;
}

}  // namespace

std::map<std::string, std::string> package_files(const GameClient& client,
                                                 const std::string& package) {
  return package_files_in(client.addons(), package);
}

std::map<std::string, std::string> previous_files(const GameClient& client,
                                                  const std::string& package) {
  return package_files_in(client.state(package) / "previous", package);
}

}  // namespace trailvex::testing
