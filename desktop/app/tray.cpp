// Entry point helpers: the command-line flags.
#include "tray.h"

namespace trailvex {

// Turns the argument list into a Flags value and builds the texts for --help and --version;
// nothing here prints or exits, so acting on the result is left to the caller.
Flags parse_flags(const std::vector<std::string>& args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A repeated --selftest matches no branch, so the path from the first one stays.
    if (arg == "--selftest" && !flags.selftest) {
      flags.selftest = true;
      // The index does not advance, so the path is also read as a flag: "--selftest --help" sets
      // both selftest_path and help.
      if (i + 1 < args.size()) flags.selftest_path = args[i + 1];
    } else if (arg == "--after-update") {
      flags.after_update = true;
    } else if (arg == "--background") {
      flags.background = true;
    } else if (arg == "--help") {
      flags.help = true;
    } else if (arg == "--version") {
      flags.version = true;
    }
  }
  return flags;
}

std::string usage_text() {
  return "Usage: trailvex [--background]\n"
         "\n"
         "Trailvex keeps the Tolvane/Trailvex addons up to date and uploads what they record.\n"
         "It lives in the tray; starting it again while it runs shows its window.\n"
         "\n"
         "  --background  start in the tray without showing the window\n"
         "  --help        show this text and end\n"
         "  --version     show the version and end\n";
}

std::string version_text() {
  // STAMP is tested before it is dereferenced below; a build without one reports itself as dev.
  if (!STAMP) return "Trailvex dev\n";
  std::string text = "Trailvex " + STAMP->build;
  if (!STAMP->published.empty()) text += " (published " + STAMP->published + ")";
  return text + "\n";
}

}  // namespace trailvex
