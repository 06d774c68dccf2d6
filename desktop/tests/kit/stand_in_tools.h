// Stand-ins for the system's programs (osascript, xdg-open, open), first in PATH for one
// scope: each writes down the arguments it was started with and ends at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit/temp_dir.h"

namespace trailvex::testing {

class StandInTools {
 public:
  explicit StandInTools(const std::vector<std::string>& tools);
  // The arguments `tool` was last started with, once it has run; nothing when it has not
  // run within `seconds`.
  std::optional<std::vector<std::string>> args(const std::string& tool, double seconds = 60);

 private:
  TempDir dir_;
  std::optional<EnvOverride> path_;
};

}  // namespace trailvex::testing
