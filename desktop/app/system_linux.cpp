// Linux facts: the platform flag, the executable's own path.
#include <climits>
#include <unistd.h>

#include "system.h"

namespace trailvex {

bool MAC = false;

fs::path executable_path() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return fs::path();
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace trailvex
