// A saved file's bytes on POSIX systems: read with read(2) straight into an anonymous mapping
// of their own, mapped in one call (no copy through a stream or a string, no page faults).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "savedvars_file.h"

namespace trailvex::savedvars::file {

namespace {

std::system_error os_error(const std::string& what, const std::string& path) {
  return std::system_error(errno, std::generic_category(), what + " " + path);
}

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// An anonymous mapping of at least `n` bytes (never empty), in whole pages; nullptr when the
// system has none.
char* map_bytes(std::size_t& n) {
  const std::size_t page = page_size();
  n = (n + page) & ~(page - 1);
  void* at =
      ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return at == MAP_FAILED ? nullptr : static_cast<char*>(at);
}

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

Bytes::Bytes(const std::string& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw os_error("cannot open", path);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw os_error("cannot read", path);
  std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  capacity_ = want;
  data_ = map_bytes(capacity_);
  if (!data_) throw std::system_error(ENOMEM, std::generic_category(), "cannot read " + path);
  // To the end of the file as it is now, which the game may have changed since the stat.
  for (;;) {
    if (size_ == capacity_) {
      std::size_t bigger = capacity_ * 2;
      char* more = map_bytes(bigger);
      if (!more) throw std::system_error(ENOMEM, std::generic_category(), "cannot read " + path);
      std::memcpy(more, data_, size_);
      ::munmap(data_, capacity_);
      data_ = more;
      capacity_ = bigger;
    }
    const ssize_t got = ::read(file.fd, data_ + size_, capacity_ - size_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::system_error error = os_error("cannot read", path);
      ::munmap(data_, capacity_);
      data_ = nullptr;
      throw error;
    }
    if (got == 0) break;
    size_ += static_cast<std::size_t>(got);
  }
}

Bytes::~Bytes() {
  if (data_) ::munmap(data_, capacity_);
}

}  // namespace trailvex::savedvars::file
