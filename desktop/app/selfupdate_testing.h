// Self-update's steps that only its own sources and its tests call: the two swaps, the
// macOS unpacker and the environment the new copy starts with.
#pragma once

#include <optional>
#include <string_view>

#include "selfupdate.h"

namespace trailvex {

// The swaps; every file operation goes through disk().
fs::path _swap_exe(std::string_view data, const fs::path& exe);
fs::path _swap_bundle(std::string_view data, const fs::path& bundle,
                      const Unpacker& unpack = nullptr);
void _ditto(const fs::path& archive, const fs::path& folder);
// The swap under the Windows launcher (system_layout.h): the build's program is written whole
// into versions/<build> beside `launcher` and flushed, then versions/current names it (with
// `published`, when given). Returns the launcher, the program to start.
fs::path _swap_versioned(std::string_view data, const fs::path& launcher, const std::string& build,
                         const std::string& published = "");
// The environment relaunch starts the new copy with: `env` when given, else this process's,
// as it is.
Environment fresh_environment(const std::optional<Environment>& env = std::nullopt);

}  // namespace trailvex
