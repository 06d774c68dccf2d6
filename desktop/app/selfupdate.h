// Self-update of the packaged app: find a newer app build, swap it in by renames, start the
// new copy, and remove the leftovers at the next start.
//
// Threads: `offered` and `apply` run on the update loop; `clean_up` at start-up on the main
// thread before any loop; every swap step goes through the seams below so tests can fail it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "release.h"
#include "system.h"

namespace trailvex {

using Environment = std::map<std::string, std::string>;

// The verified manifest of the source's app build when it is newer than `mine` (the build
// stamp object or null), else null.
ordered_json offered(const std::string& source, const ordered_json& mine,
                     const std::optional<std::vector<std::string>>& keys = std::nullopt,
                     const std::optional<std::string>& token = std::nullopt,
                     const std::optional<std::string>& package = std::nullopt);

// File operations of the swaps; tests replace them to fail any one step.
struct SwapOps {
  std::function<void(const fs::path&, std::string_view)> write;  // whole file
  std::function<void(const fs::path&, const fs::path&)> rename;
  std::function<void(const fs::path&)> remove;      // a file, or a folder with all it holds
  std::function<fs::path(const fs::path& parent)> make_temp_dir;
};
SwapOps default_swap_ops();

using Unpacker = std::function<void(const fs::path& archive, const fs::path& folder)>;

// Replaces the running app (or `target`) with the build; returns the program to start.
fs::path apply(const std::string& source, const ordered_json& manifest,
               const std::optional<fs::path>& target = std::nullopt,
               const std::optional<std::string>& token = std::nullopt,
               const Progress& progress = nullptr);
fs::path _swap_exe(std::string_view data, const fs::path& exe,
                   const SwapOps& ops = default_swap_ops());
fs::path _swap_bundle(std::string_view data, const fs::path& bundle,
                      const Unpacker& unpack = nullptr, const SwapOps& ops = default_swap_ops());
void _ditto(const fs::path& archive, const fs::path& folder);
// Starts the new copy with --after-update and returns at once.
void relaunch(const fs::path& path, const std::optional<Environment>& env = std::nullopt);
Environment fresh_environment(const std::optional<Environment>& env = std::nullopt);
void clean_up(const std::optional<fs::path>& target = std::nullopt);

// ---- Per-system parts (selfupdate_posix.cpp, selfupdate_win.cpp) ----
// This process's environment.
Environment _process_environment();
// Starts `program` with `args` and exactly `env`, not waited for, inheriting no open file or
// handle of this process. Throws std::system_error when it cannot be started.
void _start_detached(const fs::path& program, const std::vector<std::string>& args,
                     const Environment& env);

}  // namespace trailvex
