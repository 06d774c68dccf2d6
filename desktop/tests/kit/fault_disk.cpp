/*
 * Counts the disk operations of the code under test and can make a chosen one throw, end the
 * process or find the disk full. The wrapped operations go through _before first and reach
 * DiskWrapper only if it returns, so one stopped there has not been carried out. unsynced_ and
 * appended_ record written data that no sync has covered yet, which a kill can then discard. The
 * functions at the end run a body on such a disk in a forked child: count_disk_ops tells how many
 * operations there are, and the others take the number at which to strike.
 */
#include "kit/fault_disk.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "kit/child.h"
#include "disk_testing.h"

namespace trailvex::testing {

const char* op_name(DiskOp op) {
  switch (op) {
    case DiskOp::make_folder: return "make_folder";
    case DiskOp::write: return "write";
    case DiskOp::append: return "append";
    case DiskOp::sync: return "sync";
    case DiskOp::rename: return "rename";
    case DiskOp::remove: return "remove";
    case DiskOp::copy: return "copy";
    case DiskOp::exchange: return "exchange";
    case DiskOp::set_mode: return "set_mode";
  }
  return "?";
}

FaultDisk FaultDisk::failing(DiskOp op, int k, std::errc error) {
  return FaultDisk(
      [op, k, error](DiskOp seen, int, int of_kind, const fs::path& path, const fs::path& to) {
        // Only the k-th operation of this kind fails, counting from 1; with k = 2 the first and
        // third pass, so the cleanup after a failure can still work.
        if (seen == op && of_kind == k)
          throw fs::filesystem_error("injected failure", path, to, std::make_error_code(error));
      });
}

FaultDisk FaultDisk::killing(int k, bool lose_unsynced) {
  return FaultDisk(nullptr, k, lose_unsynced);
}

FaultDisk FaultDisk::full_from(int k) { return FaultDisk(nullptr, 0, false, k); }

int FaultDisk::count() const {
  std::lock_guard lock(mutex_);
  return total_;
}

int FaultDisk::count(DiskOp op) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

void FaultDisk::_before(DiskOp op, const fs::path& path, const fs::path& to) {
  int number, of_kind;
  {
    // The lock covers just the counters. It is released before the kill and the hook, as
    // _lose_unsynced takes it again and a hook may call count().
    std::lock_guard lock(mutex_);
    number = ++total_;
    of_kind = ++counts_[op];
  }
  // Death comes before the operation is done: with k = 3 in a single thread, two operations have
  // been let through. A kill_at_ of 0 turns this off.
  if (kill_at_ && number == kill_at_) {
    if (lose_unsynced_) _lose_unsynced();
    std::fflush(nullptr);
    ::_exit(KILLED);
  }
  // Renames, removals, syncs, exchanges and mode changes still pass on a full disk, so code can
  // undo its work there, but they do count towards full_at_.
  const bool needs_room = op == DiskOp::make_folder || op == DiskOp::write ||
                          op == DiskOp::append || op == DiskOp::copy;
  if (full_at_ && number >= full_at_ && needs_room)
    throw fs::filesystem_error("injected full disk", path, to,
                               std::make_error_code(std::errc::no_space_on_device));
  if (hook_) hook_(op, number, of_kind, path, to);
}

void FaultDisk::_lose_unsynced() {
  std::lock_guard lock(mutex_);
  // A file written but not synced survives by name and loses all its content. One that was only
  // appended to goes back to its recorded size. Paths that no longer exist are skipped.
  for (const fs::path& path : unsynced_) {
    std::error_code ignored;
    if (fs::is_regular_file(path, ignored)) fs::resize_file(path, 0, ignored);
  }
  for (const auto& [path, size] : appended_) {
    std::error_code ignored;
    if (fs::is_regular_file(path, ignored)) fs::resize_file(path, size, ignored);
  }
}

void FaultDisk::make_folder(const fs::path& path) {
  _before(DiskOp::make_folder, path);
  DiskWrapper::make_folder(path);
}

void FaultDisk::write(const fs::path& path, std::string_view data) {
  _before(DiskOp::write, path);
  DiskWrapper::write(path, data);
  std::lock_guard lock(mutex_);
  unsynced_.insert(path);
}

void FaultDisk::append(const fs::path& path, std::string_view data) {
  _before(DiskOp::append, path);
  std::error_code missing;
  // The size must be read before the append. emplace keeps the first one: a synced file of 100
  // bytes that gets 20 and then 30 more is cut back to 100. A file already in unsynced_ needs no
  // size, since it is cut to 0.
  const std::uintmax_t size = fs::exists(path, missing) ? fs::file_size(path) : 0;
  DiskWrapper::append(path, data);
  std::lock_guard lock(mutex_);
  if (!unsynced_.count(path)) appended_.emplace(path, size);
}

void FaultDisk::sync(const fs::path& path) {
  _before(DiskOp::sync, path);
  DiskWrapper::sync(path);
  // Reached only when the real sync did not throw, so after a failed sync the data still counts as
  // losable.
  std::lock_guard lock(mutex_);
  unsynced_.erase(path);
  appended_.erase(path);
}

void FaultDisk::sync_below(const fs::path& folder, const std::vector<fs::path>& files) {
  // Counts as one sync however many files are listed.
  _before(DiskOp::sync, folder);
  DiskWrapper::sync_below(folder, files);
  std::lock_guard lock(mutex_);
  for (const fs::path& file : files) {
    unsynced_.erase(file);
    appended_.erase(file);
  }
}

void FaultDisk::rename(const fs::path& from, const fs::path& to) {
  _before(DiskOp::rename, from, to);
  DiskWrapper::rename(from, to);
  std::lock_guard lock(mutex_);
  if (unsynced_.erase(from)) unsynced_.insert(to);
  // This must come before the insert below, which would not replace an entry already held under
  // the new name.
  appended_.erase(to);  // the file replaced is gone
  if (auto moved = appended_.extract(from)) {
    moved.key() = to;
    appended_.insert(std::move(moved));
  }
}

void FaultDisk::remove(const fs::path& path) {
  _before(DiskOp::remove, path);
  DiskWrapper::remove(path);
}

void FaultDisk::copy(const fs::path& from, const fs::path& to) {
  _before(DiskOp::copy, from, to);
  DiskWrapper::copy(from, to);
}

void FaultDisk::exchange(const fs::path& a, const fs::path& b) {
  _before(DiskOp::exchange, a, b);
  DiskWrapper::exchange(a, b);
  // Files written below either name now lie below the other.
  const auto moved = [](const fs::path& path, const fs::path& from,
                        const fs::path& to) -> std::optional<fs::path> {
    // For /s/a/f and /s/a this is "f", and for the folder itself ".". A path outside starts with
    // "..", and is left alone.
    const fs::path rest = path.lexically_relative(from);
    if (rest.empty() || *rest.begin() == "..") return std::nullopt;
    return rest == "." ? to : to / rest;
  };
  std::lock_guard lock(mutex_);
  // Built as a new set, because a path moved from a to b within the set being walked could be met
  // again and moved back.
  std::set<fs::path> swapped;
  for (const fs::path& path : unsynced_) {
    if (auto there = moved(path, a, b))
      swapped.insert(*there);
    else if (auto back = moved(path, b, a))
      swapped.insert(*back);
    else
      swapped.insert(path);
  }
  unsynced_ = std::move(swapped);
}

std::uintmax_t FaultDisk::available(const fs::path& path) {
  {
    std::lock_guard lock(mutex_);
    // Asks whether the next operation would meet the full disk: with full_at_ 3 the answer becomes
    // 0 once two operations are counted. Asking is not itself counted.
    if (full_at_ && total_ + 1 >= full_at_) return 0;
  }
  return DiskWrapper::available(path);
}

void FaultDisk::set_mode(const fs::path& path, fs::perms mode) {
  _before(DiskOp::set_mode, path);
  DiskWrapper::set_mode(path, mode);
}

// Returns KILLED when operation k was reached, 0 when the body finished before it, and 1 when the
// body threw.
int run_killed_at(int k, bool lose_unsynced, const std::function<void()>& body) {
  return run_in_child([&] {
    FaultDisk disk = FaultDisk::killing(k, lose_unsynced);
    DiskOverride use(disk);
    body();
  });
}

int run_full_from(int k, const std::function<void()>& body) {
  return run_in_child([&] {
    FaultDisk disk = FaultDisk::full_from(k);
    DiskOverride use(disk);
    body();
  });
}

int count_disk_ops(const std::function<void()>& body) {
  // The count comes back through a pipe, because the child's FaultDisk is a copy in its own memory
  // and an exit status holds only 8 bits.
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    FaultDisk disk;
    int status = 0;
    {
      DiskOverride use(disk);
      try {
        body();
      } catch (...) {
        status = 1;
      }
    }
    int n = disk.count();
    if (::write(fds[1], &n, sizeof n) != sizeof n) status = 2;
    ::_exit(status);
  }
  ::close(fds[1]);
  int n = -1;
  // The parent has closed its own write end, so a child that dies without writing gives end of
  // file here instead of a wait without end.
  if (::read(fds[0], &n, sizeof n) != sizeof n) n = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A count from a body that threw covers only part of its work, so it is dropped for -1.
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? n : -1;
}

}  // namespace trailvex::testing
