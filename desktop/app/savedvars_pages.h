// Private to the savedvars unit: what the system is told of large buffers not yet written.
// Only hints, which change nothing where the system does not take them. One file per system:
// savedvars_linux.cpp, savedvars_win.cpp (which has none to give).
#pragma once

#include <cstddef>

namespace trailvex::savedvars {

constexpr std::size_t PAGE = 4096;
constexpr std::size_t HUGE_PAGE = std::size_t{1} << 21;

// Lays a large buffer not yet written (a rewritten file's text) on huge pages where the system
// has them: filling it then takes a page fault every 2 MiB instead of every 4 KiB.
void ready_pages(char* buffer, std::size_t size);

// Maps the pages of [at, at + size) of a block not yet written (`at` on a page's start) in one
// call, rather than a page fault at a time (the arena's large blocks).
void map_ahead(char* at, std::size_t size);

}  // namespace trailvex::savedvars
