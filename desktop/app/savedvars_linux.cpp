// What Linux is told of large buffers not yet written: huge pages, and pages mapped ahead.
#include <sys/mman.h>

#include <cstdint>

#include "savedvars_pages.h"

namespace trailvex::savedvars {

void ready_pages(char* buffer, std::size_t size) {
  const auto first = reinterpret_cast<std::uintptr_t>(buffer);
  const auto begin = (first + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto end = (first + size) & ~(HUGE_PAGE - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void map_ahead(char* at, std::size_t size) {
  constexpr int POPULATE_WRITE = 23;  // MADV_POPULATE_WRITE (Linux 5.14); older systems refuse it
  if (size >= PAGE) ::madvise(at, size & ~(PAGE - 1), POPULATE_WRITE);
}

}  // namespace trailvex::savedvars
