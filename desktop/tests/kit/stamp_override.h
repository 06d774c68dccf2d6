// The build's stamp for one scope: a test that plays a published build (or a developer copy)
// gets the stamp and resource folder back as they were, however it ends.
#pragma once

#include <optional>
#include <utility>

#include "system.h"

namespace trailvex::testing {

class StampOverride {
 public:
  // Only puts STAMP and RESOURCE_DIR back at the end: the test sets them as it goes.
  StampOverride() = default;
  // Sets STAMP to `stamp` until the end of the scope.
  explicit StampOverride(std::optional<BuildStamp> stamp) { STAMP = std::move(stamp); }
  ~StampOverride() {
    STAMP = saved_stamp_;
    RESOURCE_DIR = saved_resources_;
  }
  StampOverride(const StampOverride&) = delete;
  StampOverride& operator=(const StampOverride&) = delete;

 private:
  std::optional<BuildStamp> saved_stamp_ = STAMP;
  std::optional<fs::path> saved_resources_ = RESOURCE_DIR;
};

}  // namespace trailvex::testing
