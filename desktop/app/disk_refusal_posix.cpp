// POSIX side of the refusal explanation: the codes of a refusal; POSIX systems lock no file
// against being moved or removed, so nothing is held and no holder is named.
#include <cerrno>

#include "disk_refusal_testing.h"

namespace trailvex::refusal {

Code classify(const std::error_code& error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category())
    return Code::other;
  switch (error.value()) {
    case EACCES:
    case EPERM:
    case EROFS: return Code::no_rights;
    case EBUSY:
    case ETXTBSY: return Code::held;
    default: return Code::other;
  }
}

std::optional<fs::path> held_file(const fs::path&) { return std::nullopt; }

std::vector<std::string> holders(const fs::path&) { return {}; }

}  // namespace trailvex::refusal
