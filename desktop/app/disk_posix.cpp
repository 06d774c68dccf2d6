// The real disk operations on POSIX systems.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "disk.h"
#include "disk_testing.h"

namespace trailvex {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view data, const fs::path& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write", path);
    done += static_cast<size_t>(n);
  }
}

void close_checked(Fd& fd, const fs::path& path) {
  if (::close(fd.release()) != 0) fail("cannot write", path);
}

void fsync_checked(int fd, const fs::path& path) {
  // A folder on a file system that cannot flush one says EINVAL; its names are then as
  // durable as that system makes them.
  if (::fsync(fd) != 0 && errno != EINVAL) fail("cannot flush", path);
}

// A file system that cannot swap says EINVAL (Linux) or ENOTSUP.
[[noreturn]] void swap_failed(const fs::path& a, const fs::path& b) {
  const int error = errno == EINVAL ? ENOTSUP : errno;
  throw fs::filesystem_error("cannot swap", a, b, std::error_code(error, std::generic_category()));
}

// Gives the owner write and search rights on every folder at or below `path` that lacks them;
// returns the first folder that could not be changed (another user's), or nothing.
fs::path open_up(const fs::path& path) {
  fs::path refused;
  auto widen = [&](const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return;
    if (::chmod(folder.c_str(), (info.st_mode & 07777) | S_IRWXU) != 0 && refused.empty())
      refused = folder;
  };
  widen(path);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) widen(it->path());
  }
  // A folder that could not be listed at all was skipped above; try the walk again once it
  // has been opened, as a folder opened up may hold more.
  if (ec) {
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (it->is_directory(kind) && !it->is_symlink(kind)) widen(it->path());
    }
  }
  return refused;
}

}  // namespace

Error::Kind disk_kind(const std::error_code& error) {
  if (error == std::errc::no_space_on_device || error.value() == EDQUOT)
    return Error::Kind::disk_full;
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
      error == std::errc::read_only_file_system)
    return Error::Kind::no_permission;
  if (error == std::errc::device_or_resource_busy || error == std::errc::text_file_busy)
    return Error::Kind::file_in_use;
  return Error::Kind::disk;
}

namespace {

class PosixDisk : public Disk {
 public:
  void make_folder(const fs::path& path) override { fs::create_directories(path); }

  void write(const fs::path& path, std::string_view data) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) fail("cannot write", path);
    write_all(fd.get(), data, path);
    close_checked(fd, path);
  }

  void append(const fs::path& path, std::string_view data) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("cannot write", path);
    write_all(fd.get(), data, path);
    close_checked(fd, path);
  }

  void sync(const fs::path& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open", path);
    fsync_checked(fd.get(), path);
  }

  void sync_below(const fs::path& folder, const std::vector<fs::path>& files) override {
#if defined(__linux__)
    // One syncfs makes every file and folder written below `folder` durable; a separate
    // fsync per file costs a disk flush each and makes a large build many times slower.
    (void)files;
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open", folder);
    if (::syncfs(fd.get()) != 0) fail("cannot flush", folder);
#else
    std::set<fs::path> folders{folder};
    for (const fs::path& file : files) {
      sync(file);
      folders.insert(file.parent_path());
    }
    for (const fs::path& dir : folders) sync(dir);
#endif
  }

  void rename(const fs::path& from, const fs::path& to) override { fs::rename(from, to); }

  void exchange(const fs::path& a, const fs::path& b) override {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
      swap_failed(a, b);
#elif defined(__APPLE__)
    if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0) swap_failed(a, b);
#else
    Disk::exchange(a, b);
#endif
  }

  void remove(const fs::path& path) override {
    std::error_code error;
    fs::remove_all(path, error);
    if (!error) return;
    if (error != std::errc::permission_denied && error != std::errc::operation_not_permitted)
      throw fs::filesystem_error("cannot remove", path, error);
    // A folder inside that denies writing: each is made writable (links are not followed)
    // and the removal tried once more; what still stays is named by its folder.
    const fs::path refused = open_up(path);
    fs::remove_all(path, error);
    if (error) throw fs::filesystem_error("cannot remove", refused.empty() ? path : refused, error);
  }

  void copy(const fs::path& from, const fs::path& to) override {
    Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) fail("cannot read", from);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) fail("cannot read", from);
    Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (target.get() < 0) fail("cannot write", to);
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(source.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read", from);
      if (n == 0) break;
      write_all(target.get(), std::string_view(buffer, static_cast<size_t>(n)), to);
    }
    // The owner first: changing it may clear set-id bits that the mode then puts back.
    // Only a privileged process may give a file away; others keep their own ownership.
    if (::fchown(target.get(), info.st_uid, info.st_gid) != 0 && errno != EPERM)
      fail("cannot set the owner of", to);
    if (::fchmod(target.get(), info.st_mode & 07777) != 0) fail("cannot set the mode of", to);
#if defined(__APPLE__)
    const struct timespec times[2] = {info.st_atimespec, info.st_mtimespec};
#else
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
#endif
    if (::futimens(target.get(), times) != 0) fail("cannot set the times of", to);
    if (::fsync(target.get()) != 0) fail("cannot write", to);
    close_checked(target, to);
  }
};

}  // namespace

Disk& real_disk() {
  static PosixDisk disk;
  return disk;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing drops the lock
}

std::optional<FileLock> try_lock_file(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) fail("cannot open", file);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    fail("cannot lock", file);
  }
  return FileLock(fd.release());
}

}  // namespace trailvex
