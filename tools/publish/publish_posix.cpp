// The key file and the package lock on POSIX systems: mode 0600 and flock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "publish.h"
#include "publish_files.h"
#include "disk.h"

namespace trailvex::publish {

// O_EXCL makes the existence test and the creation one step, so two runs can't both create the
// file.
void write_private_key(const std::filesystem::path& file, const KeyPair& key) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST)
      throw PublishError(file.string() + " exists already; a key is never overwritten");
    throw PublishError("could not create " + file.string() + ": " + std::strerror(errno));
  }
  // The umask can only take bits away from open's mode; this sets exactly 0600 before any key byte
  // is written.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // A write may take only part: of 120 bytes, a first write of 100 leaves done at 100 and the next
  // asks for 20.
  while (ok && done < key.private_pem.size()) {
    const ssize_t wrote = ::write(fd, key.private_pem.data() + done, key.private_pem.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += static_cast<size_t>(wrote);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    const std::string why = std::strerror(errno);
    // A partial file left here would make the next attempt fail with EEXIST.
    std::filesystem::remove(file);
    throw PublishError("could not write " + file.string() + ": " + why);
  }
}

void check_private(const std::filesystem::path& file) {
  struct stat info {};
  // 077 covers the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
  if (::stat(file.c_str(), &info) == 0 && (info.st_mode & 077) != 0)
    throw PublishError("the key " + file.string() +
                       " can be read by others; make it private first (chmod 600)");
}

PackageLock::PackageLock(const std::filesystem::path& source, const std::string& package) {
  const std::filesystem::path file = source / ("." + package + ".lock");
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored))
    disk().write(file, "");  // in place: a holder keeps its lock
  fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0)
    throw PublishError("could not open the lock " + file.string() + ": " + std::strerror(errno));
  // Blocks until the current holder lets go; a signal only restarts the wait.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The destructor doesn't run when a constructor throws, so the descriptor is closed here,
    // after errno is saved.
    const std::string why = std::strerror(errno);
    ::close(fd_);
    throw PublishError("could not lock " + file.string() + ": " + why);
  }
}

// Closing the descriptor releases the flock; the lock file itself stays for the next holder.
PackageLock::~PackageLock() { ::close(fd_); }

std::filesystem::path make_private_folder(const std::string& prefix) {
  // mkdtemp makes the folder with mode 0700 under a name no other process holds.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so pattern then holds the real path.
  if (!::mkdtemp(pattern.data()))
    throw PublishError("could not make a private scratch folder: " +
                       std::string(std::strerror(errno)));
  return pattern;
}

}  // namespace trailvex::publish
