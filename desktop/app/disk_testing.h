// The disk seam's parts that only the disk unit's sources and the tests use: the real
// operations a test's disk wraps, the override that puts a test's disk in place, the plain
// rename under the seam, and the name of the copies keep_backup makes.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "disk.h"

namespace trailvex {

// The system's own file operations.
Disk& real_disk();

// A disk that passes every operation on to `target` (the system's own unless told): a test's
// disk derives from it and overrides only the operations it watches or fails, so an
// operation added to Disk reaches the real one through every test disk.
class DiskWrapper : public Disk {
 public:
  DiskWrapper() : target_(real_disk()) {}
  // Any disk, another wrapper included: that one is wrapped (a template, so a wrapper given a
  // wrapper never takes it for a copy and takes over its target).
  template <class Target>
  requires std::derived_from<Target, Disk>
  explicit DiskWrapper(Target& target) : target_(target) {}
  DiskWrapper(const DiskWrapper&) = delete;
  DiskWrapper& operator=(const DiskWrapper&) = delete;
  Disk& target() const { return target_; }

  void make_folder(const fs::path& path) override { target_.make_folder(path); }
  void write(const fs::path& path, std::string_view data) override { target_.write(path, data); }
  void append(const fs::path& path, std::string_view data) override { target_.append(path, data); }
  void sync(const fs::path& path) override { target_.sync(path); }
  void sync_below(const fs::path& folder, const std::vector<fs::path>& files) override {
    target_.sync_below(folder, files);
  }
  void rename(const fs::path& from, const fs::path& to) override { target_.rename(from, to); }
  void remove(const fs::path& path) override { target_.remove(path); }
  void copy(const fs::path& from, const fs::path& to) override { target_.copy(from, to); }
  void exchange(const fs::path& a, const fs::path& b) override { target_.exchange(a, b); }
  std::uintmax_t available(const fs::path& path) override { return target_.available(path); }
  void set_mode(const fs::path& path, fs::perms mode) override { target_.set_mode(path, mode); }

 private:
  Disk& target_;
};

// Renames, replacing the target; on Windows MoveFileExW with replace and write-through.
void replace_file(const fs::path& from, const fs::path& to);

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
