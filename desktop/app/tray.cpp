// Entry point helpers: the command-line flags.
#include "tray.h"

namespace trailvex {

Flags parse_flags(const std::vector<std::string>& args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--selftest" && !flags.selftest) {
      flags.selftest = true;
      if (i + 1 < args.size()) flags.selftest_path = args[i + 1];
    } else if (arg == "--after-update") {
      flags.after_update = true;
    } else if (arg == "--background") {
      flags.background = true;
    }
  }
  return flags;
}

}  // namespace trailvex
