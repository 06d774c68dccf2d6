// The refusal explanation's platform parts, which only its own sources and the tests call.
#pragma once

#include "disk_refusal.h"

namespace trailvex::refusal {

// How the system words a refusal: held, no_rights, or `access` when the code alone cannot
// tell the two apart (Windows' ERROR_ACCESS_DENIED, which a folder gets when a file inside
// it is open, and a file when the account may not change it).
enum class Code { held, no_rights, access, other };
Code classify(const std::error_code& error);

// The first file at or below `path` that a program holds open; nothing where the system has
// no such notion (POSIX) or none is held.
std::optional<fs::path> held_file(const fs::path& path);

// The programs that have `file` open, by their names; empty when the system does not say.
std::vector<std::string> holders(const fs::path& file);

}  // namespace trailvex::refusal
