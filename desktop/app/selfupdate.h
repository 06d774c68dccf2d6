// Self-update of the packaged app: find a newer app build, swap it in by renames, start the
// new copy, and remove the leftovers at the next start.
//
// Threads: `offered` and `apply` run on the update loop; `clean_up` at start-up on the main
// thread before any loop; every swap step goes through disk() so tests can fail or stop it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "release.h"
#include "system.h"
#include "process.h"

namespace trailvex {

// The verified manifest of the source's app build when it is newer than `mine`
// (the running build's stamp; nothing in a developer copy), else nothing.
namespace selfupdate {
std::optional<Manifest> offered(const std::string& source, const std::optional<BuildStamp>& mine,
                                const std::optional<std::vector<std::string>>& keys = std::nullopt,
                                const std::optional<std::string>& token = std::nullopt,
                                const std::optional<std::string>& package = std::nullopt);
}  // namespace selfupdate

using Unpacker = std::function<void(const fs::path& archive, const fs::path& folder)>;

// Replaces the running app (or `target`) with the build; returns the program to
// start: under the Windows launcher the launcher itself, which starts the new build.
namespace selfupdate {
fs::path apply(const std::string& source, const Manifest& manifest,
               const std::optional<fs::path>& target = std::nullopt,
               const std::optional<std::string>& token = std::nullopt,
               const Progress& progress = nullptr);
}  // namespace selfupdate
// Starts the new copy with --after-update and returns at once.
void relaunch(const fs::path& path, const std::optional<Environment>& env = std::nullopt);
// Removes what an earlier update left beside the app: the old copy, a new copy that was not
// swapped in, and temporary folders of a swap that was cut short; under the Windows launcher,
// every build folder but the current and the running one.
namespace selfupdate {
void clean_up(const std::optional<fs::path>& target = std::nullopt);
}  // namespace selfupdate

}  // namespace trailvex
