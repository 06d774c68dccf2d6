// Private to the system unit: what the system is told of a large buffer about to be filled
// whole (the POSIX read_file's). Only hints, which change nothing where the system does not
// take them; given in system_linux.cpp.
#pragma once

#include <cstddef>

namespace trailvex {

// Huge pages asked for under the buffer's whole 2 MiB pages, and its pages mapped in one call
// rather than a page fault at a time (every 2 MiB with huge pages, else every 4 KiB).
void ready_pages(char* buffer, std::size_t size);

}  // namespace trailvex
