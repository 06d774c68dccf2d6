// The Windows program's folder, shared by the app and its launcher:
//
//   <folder>\trailvex.exe                   the launcher: what the player starts (shortcut, Run
//                                           key); the app's own updates never replace it
//   <folder>\uninstall.exe                  the setup's uninstaller
//   <folder>\versions\current               the build id of the app to start on its first
//                                           line, its publication time on the second
//   <folder>\versions\<build>\trailvex.exe  the app of that build, which carries its page and
//                                           images in its own resources: the launcher's
//                                           folder holds none that an update would leave stale
//
// An update (the app's own, or the setup) writes the new build's folder whole, every file
// flushed, then replaces `current` in one rename (write_atomic; the setup renames its launcher
// and uninstaller into place the same way before it). Whenever the process doing it ends,
// `current` names a whole program: the old one until the rename, the new one after it. The
// launcher never changes a file; it starts the build `current` names only when that build's
// program is whole (system_image.h: the file holds every byte its headers name), and
// otherwise the newest whole program there is, so the player's entry point always starts a
// program that can run.
//
// Header-only and standard C++ alone, so the launcher stays a small program of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trailvex::layout {

inline constexpr std::string_view PROGRAM = "trailvex.exe";  // the launcher, and each app
inline constexpr std::string_view VERSIONS = "versions";
inline constexpr std::string_view CURRENT = "current";

// A build id that can name a folder: 1 to 64 of A-Z a-z 0-9 . _ -, not only dots.
inline bool valid_build(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  if (id.find_first_not_of('.') == std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The build that `current`'s text names: its first line without surrounding spaces, when
// that is a valid build id.
inline std::optional<std::string> named(std::string_view text) {
  text = text.substr(0, text.find_first_of("\r\n"));
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
  if (!valid_build(text)) return std::nullopt;
  return std::string(text);
}

// The text of `current` naming a build: its id, then its publication time when known.
inline std::string current_text(std::string_view build, std::string_view published) {
  return std::string(build) + "\n" + std::string(published) + (published.empty() ? "" : "\n");
}

// A versions folder that holds a program, when the program was last written, and whether it
// is whole (a file cut short or left empty by a kill is not).
struct Present {
  std::string build;
  std::int64_t written = 0;
  bool whole = true;
};

// The build to start: the one `current` names when its program is there and whole; else the
// most recently written whole program (an update that was cut short wrote its program last,
// and the older one may be gone); nothing when no whole program is there.
inline std::optional<std::string> pick(const std::optional<std::string>& current,
                                       const std::vector<Present>& present) {
  const Present* newest = nullptr;
  for (const Present& p : present) {
    if (!p.whole) continue;
    if (current && p.build == *current) return p.build;
    if (!newest || p.written > newest->written ||
        (p.written == newest->written && p.build > newest->build))
      newest = &p;
  }
  if (!newest) return std::nullopt;
  return newest->build;
}

}  // namespace trailvex::layout
