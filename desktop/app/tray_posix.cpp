// The program's arguments on POSIX systems: argv is already the text it was
// given.
#include "tray.h"

namespace trailvex {

std::vector<std::string> program_args(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace trailvex
