// The disk seam's selection and the durable writes built on it.
#include "system_disk.h"
#include "system_disk_testing.h"
#include "system_testing.h"

#include <atomic>

namespace trailvex {

namespace {

std::atomic<Disk*> chosen_disk{nullptr};

// Removes a temporary file after a failure; a failure here must not hide the first one.
void discard(const fs::path& path) noexcept {
  try {
    disk().remove(path);
  } catch (...) {
  }
}

}  // namespace

void Disk::exchange(const fs::path& a, const fs::path& b) {
  throw fs::filesystem_error("cannot swap", a, b, std::make_error_code(std::errc::not_supported));
}

Disk& disk() {
  Disk* chosen = chosen_disk.load();
  return chosen ? *chosen : real_disk();
}

DiskOverride::DiskOverride(Disk& replacement) : old_(chosen_disk.exchange(&replacement)) {}
DiskOverride::~DiskOverride() { chosen_disk.store(old_); }

void write_atomic(const fs::path& path, std::string_view data, const std::string& tmp_suffix) {
  Disk& d = disk();
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (path.has_parent_path()) d.make_folder(folder);
  fs::path tmp = path;
  tmp += tmp_suffix;
  try {
    d.write(tmp, data);
    d.sync(tmp);
    d.rename(tmp, path);
  } catch (...) {
    discard(tmp);
    throw;
  }
  sync_path(folder);
}

void replace_file(const fs::path& from, const fs::path& to) { disk().rename(from, to); }

void sync_path(const fs::path& path) {
  try {
    disk().sync(path);
  } catch (const fs::filesystem_error&) {
    // Best effort, as documented: a folder that cannot be flushed is still written.
  }
}

void copy_keeping_attributes(const fs::path& from, const fs::path& to) {
  Disk& d = disk();
  fs::path tmp = to;
  tmp += ".tvx-copy";
  try {
    d.copy(from, tmp);
    d.rename(tmp, to);
  } catch (...) {
    discard(tmp);
    throw;
  }
  sync_path(to.has_parent_path() ? to.parent_path() : fs::path("."));
}

}  // namespace trailvex
