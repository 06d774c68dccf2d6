/*
 * Mounts a tmpfs of a chosen size for a test and detaches it on destruction. A refused mount is
 * kept as text, not thrown, so callers check mounted() first: without it path_ is a plain folder
 * on the disk beneath. The free functions drop to NOBODY in a child process and hand files to that
 * user beforehand.
 */
#include "kit/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include "kit/child.h"

namespace trailvex::testing {

namespace {

const char* const FILLER = ".filler";
constexpr uid_t NOBODY = 65534;

}  // namespace

SmallDisk::SmallDisk(const fs::path& at, std::uintmax_t bytes) : path_(at) {
  std::error_code ec;
  fs::create_directories(at, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_not_ = std::string("this machine cannot mount a tmpfs here (") + std::strerror(errno) +
               "); run the tests as root on Linux to see this case";
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

std::uintmax_t SmallDisk::available() const { return fs::space(path_).available; }

void SmallDisk::fill_to(std::uintmax_t left) {
  const std::uintmax_t free = available();
  // Returning here keeps the unsigned free - left from wrapping, and posix_fallocate from getting
  // a length of zero, which it refuses.
  if (free <= left) return;
  const fs::path filler = path_ / FILLER;
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw fs::filesystem_error("cannot fill", filler,
                               std::error_code(errno, std::generic_category()));
  struct stat info {};
  ::fstat(fd, &info);
  // Extends the filler from its present end, so calls add up: with 1048576 bytes free,
  // fill_to(4096) reserves 1044480 from offset 0, and fill_to(0) then adds 4096 from there. The
  // error comes back as the result, not in errno.
  const int error = ::posix_fallocate(fd, info.st_size, static_cast<off_t>(free - left));
  ::close(fd);
  if (error != 0)
    throw fs::filesystem_error("cannot fill", filler,
                               std::error_code(error, std::generic_category()));
}

void SmallDisk::unfill() {
  std::error_code ec;
  fs::remove(path_ / FILLER, ec);
}

int run_as_player(const std::function<void()>& body) {
  return run_in_child([&] {
    // The group goes first: once the uid is no longer root, setgid would be refused.
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(3);
    body();
  });
}

void give_to_player(const fs::path& path) {
  // lchown changes a symbolic link itself, so nothing a link points to changes hands.
  if (::lchown(path.c_str(), NOBODY, NOBODY) != 0)
    throw fs::filesystem_error("cannot give", path,
                               std::error_code(errno, std::generic_category()));
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path))
    if (::lchown(entry.path().c_str(), NOBODY, NOBODY) != 0)
      throw fs::filesystem_error("cannot give", entry.path(),
                                 std::error_code(errno, std::generic_category()));
}

}  // namespace trailvex::testing
