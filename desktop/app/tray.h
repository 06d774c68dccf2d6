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

#include "window.h"

namespace trailvex {

// The logo: TrailvexLogo-256.png decoded to RGBA, or a drawn gold disc (64 x 64) when the
// file is missing or damaged.
Image icon_image();
// The guild crest; a drawn red disc (64 x 64) when the file is missing or damaged.
Image crest_image();

// Writes the self-test report to `out`: {"build": ..., "page": N, "logo": B, "keys": N,
// "frozen": B} on one line. Throws (and writes nothing) when a value cannot be gathered.
void selftest(const fs::path& out);

}  // namespace trailvex
