// The disk seam's parts that only the system unit's sources and the tests use: the real
// operations a test's disk wraps, the override that puts a test's disk in place, and the
// name of the copies keep_backup makes.
#pragma once

#include <string>

#include "system_disk.h"

namespace trailvex {

// The system's own file operations.
Disk& real_disk();

// Puts `replacement` in place of disk() for one scope (tests only).
class DiskOverride {
 public:
  explicit DiskOverride(Disk& replacement);
  ~DiskOverride();
  DiskOverride(const DiskOverride&) = delete;
  DiskOverride& operator=(const DiskOverride&) = delete;

 private:
  Disk* old_;
};

// The name a copy of `file` starts with: the game client's folder and the file's folders
// below WTF/Account (the word SavedVariables left out), then its name without ".lua", joined
// by spaces; for a file elsewhere, its parent folder's name and its own.
std::string backup_label(const fs::path& file);

}  // namespace trailvex
