// The publish tool's calls that differ between systems: the private key file's protection and the
// lock that lets one publish of a package run at a time (publish_posix.cpp, publish_win.cpp).
// write_private_key (publish.h) lives there too.
#pragma once

#include <filesystem>
#include <string>

namespace trailvex::publish {

// Removes the folders <parent>/.<name>.new-* that stopped publishes left (a publish writes its
// fresh folder under that name); call it holding the publish's lock.
void remove_leftovers(const std::filesystem::path& parent, const std::string& name);

// Puts the folder `fresh`, written whole beside `folder`, in `folder`'s place in one step: the
// two trade places (Disk::exchange) when `folder` exists, else `fresh` is renamed. PublishError
// when the file system cannot trade two folders, saying to publish on a local disk and copy
// `copied` (the source, the repository) from there.
void trade_places(const std::filesystem::path& fresh, const std::filesystem::path& folder,
                  const std::string& copied);

// PublishError when the key file can be read by anyone but its owner.
void check_private(const std::filesystem::path& file);

// Makes a new folder of a unique name beginning with `prefix` in the system's temporary folder
// that only its owner can enter, and returns it. PublishError when it cannot be made.
std::filesystem::path make_private_folder(const std::string& prefix);

// Holds <source>/.<package>.lock for its life: one publish of a package at a time. A second holder
// waits. PublishError when the lock cannot be opened or taken.
class PackageLock {
 public:
  PackageLock(const std::filesystem::path& source, const std::string& package);
  ~PackageLock();
  PackageLock(const PackageLock&) = delete;
  PackageLock& operator=(const PackageLock&) = delete;

 private:
  void* handle_ = nullptr;  // the open lock file (a HANDLE on Windows)
  int fd_ = -1;             // the open lock file elsewhere
};

}  // namespace trailvex::publish
