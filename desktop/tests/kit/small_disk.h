// A small file system made for one test: a tmpfs of a chosen size mounted on a fresh folder,
// so a test can fill a disk to the byte or put two folders on two disks. Mounting needs the
// right to mount (root in CI); without it the disk says why, and the test skips with that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace trailvex::testing {

namespace fs = std::filesystem;

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on `at` (made when missing).
  SmallDisk(const fs::path& at, std::uintmax_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why the disk could not be made (empty when it was).
  const std::string& why_not() const { return why_not_; }
  const fs::path& path() const { return path_; }
  // Bytes free on it now.
  std::uintmax_t available() const;
  // Takes room with a filler file (outside what the app looks at) until `left` bytes are free.
  void fill_to(std::uintmax_t left);
  // Gives the filler's room back.
  void unfill();

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string why_not_;
};

// Runs `body` in a forked child that first gives up root for the user `nobody` (uid and gid
// 65534), as a player's copy of the app runs. The status as run_killed_at gives it: 0 when
// `body` returned, 1 when it threw.
int run_as_player(const std::function<void()>& body);
// Gives every entry at or below `path` to `nobody`, so run_as_player may change it.
void give_to_player(const fs::path& path);

}  // namespace trailvex::testing
