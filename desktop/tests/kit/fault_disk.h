// A disk that passes every operation on to the real one (DiskWrapper) and counts it, so a
// test can fail a chosen operation, or end the process just before it as a power cut or a
// kill would.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "disk.h"
#include "disk_testing.h"

namespace trailvex::testing {

enum class DiskOp { make_folder, write, append, sync, rename, remove, copy, exchange, set_mode };
const char* op_name(DiskOp op);

// The exit status of a process that FaultDisk ended.
inline constexpr int KILLED = 86;

class FaultDisk : public DiskWrapper {
 public:
  // Called before each operation with its 1-based number among all operations and among
  // those of its kind; it may throw to fail the operation.
  using Hook = std::function<void(DiskOp op, int number, int of_kind, const fs::path& path,
                                  const fs::path& to)>;
  explicit FaultDisk(Hook hook = nullptr, int kill_at = 0, bool lose_unsynced = false,
                     int full_at = 0)
      : hook_(std::move(hook)),
        kill_at_(kill_at),
        lose_unsynced_(lose_unsynced),
        full_at_(full_at) {}

  // Fails the k-th operation of kind `op` with `error`.
  static FaultDisk failing(DiskOp op, int k, std::errc error = std::errc::io_error);
  // Ends the process (status KILLED) just before its k-th operation of any kind. With
  // `lose_unsynced`, the files written and not synced since are first cut to nothing (those
  // only appended to, back to their size before), as a
  // power cut leaves them.
  static FaultDisk killing(int k, bool lose_unsynced = false);
  // A disk that fills up just before its k-th operation and stays full: from then on every
  // operation that needs room (making a folder or a file, writing, copying) fails with
  // "no space left on device" and `available` says 0; renames, flushes and removals still work,
  // as on a real full disk.
  static FaultDisk full_from(int k);

  int count() const;
  int count(DiskOp op) const;

  void make_folder(const fs::path& path) override;
  void write(const fs::path& path, std::string_view data) override;
  void append(const fs::path& path, std::string_view data) override;
  void sync(const fs::path& path) override;
  void sync_below(const fs::path& folder, const std::vector<fs::path>& files) override;
  void rename(const fs::path& from, const fs::path& to) override;
  void remove(const fs::path& path) override;
  void copy(const fs::path& from, const fs::path& to) override;
  void exchange(const fs::path& a, const fs::path& b) override;
  std::uintmax_t available(const fs::path& path) override;
  void set_mode(const fs::path& path, fs::perms mode) override;

 private:
  void _before(DiskOp op, const fs::path& path, const fs::path& to = {});
  void _lose_unsynced();

  Hook hook_;
  int kill_at_ = 0;
  bool lose_unsynced_ = false;
  int full_at_ = 0;
  mutable std::mutex mutex_;
  int total_ = 0;
  std::map<DiskOp, int> counts_;
  std::set<fs::path> unsynced_;  // written since their last sync
  // Files appended to since their last sync, with their size before: a power cut takes back
  // only what was appended.
  std::map<fs::path, std::uintmax_t> appended_;
};

// Runs `body` in a forked child whose disk() is FaultDisk::killing(k, lose_unsynced).
// Returns KILLED when the child was ended at its k-th operation, 0 when `body` finished
// first, another status when it failed (an exception in `body` gives 1).
int run_killed_at(int k, bool lose_unsynced, const std::function<void()>& body);
// The number of disk operations `body` makes, counted in a forked child (nothing of the
// parent's state changes).
int count_disk_ops(const std::function<void()>& body);
// Runs `body` in a forked child whose disk() is FaultDisk::full_from(k). Returns 0 when `body`
// finished, 1 when it threw (a full disk is expected to make it throw), another status when
// the child ended otherwise.
int run_full_from(int k, const std::function<void()>& body);

}  // namespace trailvex::testing
