// App shell: the entry point's flags and start-up, the controller, the self-test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "system.h"

namespace trailvex {

// The command-line flags: each is a whole argument anywhere; everything else is ignored.
struct Flags {
  bool selftest = false;                 // --selftest was given
  std::optional<std::string> selftest_path;  // the argument after its first occurrence
  bool after_update = false;
  bool background = false;
};
Flags parse_flags(const std::vector<std::string>& args);

}  // namespace trailvex
