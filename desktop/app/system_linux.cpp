// Linux facts: the platform flag, the executable's own path, the hints for a large buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "system.h"
#include "system_pages.h"

namespace trailvex {

bool MAC = false;

fs::path executable_path() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return fs::path();
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

void ready_pages(char* buffer, std::size_t size) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21, PAGE = 4096;
  constexpr int POPULATE_WRITE = 23;  // MADV_POPULATE_WRITE (Linux 5.14); older systems refuse it
  if (size < HUGE_PAGE) return;       // small files: not worth the calls
  const auto first = reinterpret_cast<std::uintptr_t>(buffer), last = first + size;
  const auto begin = (first + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1), end = last & ~(HUGE_PAGE - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  const auto page_begin = (first + PAGE - 1) & ~(PAGE - 1), page_end = last & ~(PAGE - 1);
  if (page_end > page_begin)
    ::madvise(reinterpret_cast<void*>(page_begin), page_end - page_begin, POPULATE_WRITE);
}

}  // namespace trailvex
