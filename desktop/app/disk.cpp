// The disk seam's selection and the durable writes built on it.
#include "disk.h"
#include "disk_testing.h"

#include <atomic>

namespace trailvex {

namespace {

std::atomic<Disk*> chosen_disk{nullptr};

}  // namespace

void Disk::exchange(const fs::path& a, const fs::path& b) {
  throw fs::filesystem_error("cannot swap", a, b, std::make_error_code(std::errc::not_supported));
}

std::uintmax_t Disk::available(const fs::path& path) { return fs::space(path).available; }

void Disk::set_mode(const fs::path& path, fs::perms mode) {
  fs::permissions(path, mode, fs::perm_options::replace);
}

void discard_quietly(const fs::path& path) noexcept {
  try {
    disk().remove(path);
  } catch (...) {
    // Dropped on purpose (see the header): the write's own failure is the one to tell.
  }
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
    discard_quietly(tmp);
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
    discard_quietly(tmp);
    throw;
  }
  sync_path(to.has_parent_path() ? to.parent_path() : fs::path("."));
}

fs::path link_target(const fs::path& path) {
  fs::path target = path;
  // A chain of links is followed to its end; a loop ends with the system's own error.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec))) return target;
    fs::path next = fs::read_symlink(target);
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  throw fs::filesystem_error("too many links", path,
                             std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

bool has_room(const fs::path& path, std::uintmax_t bytes, std::uintmax_t reserve) {
  fs::path at = path;
  std::error_code ec;
  while (!fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at)
    at = at.parent_path();
  std::uintmax_t free = 0;
  try {
    free = disk().available(at);
  } catch (const fs::filesystem_error&) {
    return true;
  }
  if (free == static_cast<std::uintmax_t>(-1)) return true;
  return free >= reserve && free - reserve >= bytes;
}

}  // namespace trailvex
