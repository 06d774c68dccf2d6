// The system unit's parts that only its own sources and tests use: the platform flags set for
// one scope, and the quit request as the setup sends it.
#pragma once

#include "system.h"

namespace trailvex {

// Sets the flags for the life of one scope, then puts the old values back.
class PlatformOverride {
 public:
  PlatformOverride(bool windows, bool mac) : windows_(WINDOWS), mac_(MAC) {
    WINDOWS = windows;
    MAC = mac;
  }
  ~PlatformOverride() {
    WINDOWS = windows_;
    MAC = mac_;
  }
  PlatformOverride(const PlatformOverride&) = delete;
  PlatformOverride& operator=(const PlatformOverride&) = delete;

 private:
  bool windows_, mac_;
};

// Sets the quit request that listen_for_quit waits on, as the setup does; false when no copy
// of the app listens (always, on systems other than Windows).
bool ask_to_quit();

}  // namespace trailvex
