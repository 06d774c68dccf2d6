// The one way the app changes files and folders: every write path (the player's addon
// folders and saved files, the app's own files) goes through `disk()`, so a test can wrap it
// to fail or end the process at any chosen operation and prove that nothing is lost.
//
// Threads: `disk()` may be called from any thread. A test replaces it (DiskOverride, in
// system_disk_testing.h) only while no other thread uses it. Every operation throws
// std::filesystem::filesystem_error.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "system.h"

namespace trailvex {

class Disk {
 public:
  virtual ~Disk() = default;
  // Makes a folder and any missing parents; an existing folder is no error.
  virtual void make_folder(const fs::path& path) = 0;
  // Creates or truncates a file and writes `data`; not durable until synced.
  virtual void write(const fs::path& path, std::string_view data) = 0;
  // Makes a file's contents, or a folder's list of names, durable.
  virtual void sync(const fs::path& path) = 0;
  // Makes `files`, all written below `folder`, and the folders holding them durable in one go.
  virtual void sync_below(const fs::path& folder, const std::vector<fs::path>& files) = 0;
  // Renames a file (replacing a file of that name) or a folder (to a name not taken).
  virtual void rename(const fs::path& from, const fs::path& to) = 0;
  // Removes a file, or a folder with all it holds; a name that is not there is no error.
  virtual void remove(const fs::path& path) = 0;
  // Copies a file's bytes to `to` (created or truncated) keeping the source's modification
  // and access times, permissions and, where the system allows, owner; durable on return.
  virtual void copy(const fs::path& from, const fs::path& to) = 0;
  // Swaps two existing names (files or folders) in one step: a reader sees either both old
  // or both new, never neither. Throws with std::errc::not_supported where the file system
  // cannot (this default).
  virtual void exchange(const fs::path& a, const fs::path& b);
};

// The operations every write path uses: the real ones unless a test put others in place.
Disk& disk();

// Copies `from` over `to` through `<to>.tvx-copy` beside it, keeping the source's attributes
// (Disk::copy); `to` is either the old file or the whole copy, never a part.
void copy_keeping_attributes(const fs::path& from, const fs::path& to);

}  // namespace trailvex

namespace trailvex {

// ---- Copies of the player's files the app replaces ----
// How many copies of one file `keep_backup` keeps.
inline constexpr int BACKUPS_KEPT = 5;
// The folder of those copies: `backups` in the data folder.
fs::path backups_dir();
// Copies `file`, just before the app replaces it, into backups_dir() as
// "<label> <YYYY-MM-DD HH-MM-SS.mmm>.lua" (UTC; keeping its times), durably, then removes
// all but the newest BACKUPS_KEPT copies of that label and the temporary files of copies cut
// short. Returns the copy's path; nothing
// when `file` is not there. Throws std::filesystem::filesystem_error: the caller must not
// replace a file it could not keep.
std::optional<fs::path> keep_backup(const fs::path& file, std::optional<fs::path> folder = {});

}  // namespace trailvex
