// The installer's platform file operations (install_posix.cpp, install_win.cpp).
#pragma once

#include <string_view>
#include <vector>

#include "system.h"

namespace trailvex {

// Creates or truncates `path` and writes `data`, without flushing it to disk yet. Throws
// std::filesystem::filesystem_error.
void write_unflushed(const fs::path& path, std::string_view data);
// Makes the files written with write_unflushed (all of them below `folder`) durable, and the
// folders holding them. Throws std::filesystem::filesystem_error.
void flush_written(const fs::path& folder, const std::vector<fs::path>& files);
// Copies `from` over `to` through a temporary file beside `to`, keeping the source's
// modification and access times (to the system's full precision), permissions and, where
// the system allows, owner. Throws std::filesystem::filesystem_error; `to` is either the old
// file or the whole copy.
void copy_keeping_attributes(const fs::path& from, const fs::path& to);

}  // namespace trailvex
