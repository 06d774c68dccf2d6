// The Windows program's folder, shared by the app and its launcher:
//
//   <folder>\trailvex.exe                   the launcher: what the player starts (shortcut, Run
//                                           key); the app's own updates never replace it
//   <folder>\versions\current               the build id of the app to start, one line
//   <folder>\versions\<build>\trailvex.exe  the app of that build
//   <folder>\app\ui.html, <folder>\*.png    the resource files, beside the launcher
//
// An update writes the new build's folder whole, then replaces `current` in one rename
// (write_atomic). Whenever the process doing it ends, `current` names a whole program: the
// old one until the rename, the new one after it. The launcher never changes a file; it reads
// `current`, and when that names no program it starts the newest one there is, so the
// player's entry point always starts a program.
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

// A versions folder that holds a program, and when the program was last written.
struct Present {
  std::string build;
  std::int64_t written = 0;
};

// The build to start: the one `current` names when its program is there; else the most
// recently written program (an update that was cut short wrote its program last, and the
// older one may be gone); nothing when no program is there.
inline std::optional<std::string> pick(const std::optional<std::string>& current,
                                       const std::vector<Present>& present) {
  const Present* newest = nullptr;
  for (const Present& p : present) {
    if (current && p.build == *current) return p.build;
    if (!newest || p.written > newest->written ||
        (p.written == newest->written && p.build > newest->build))
      newest = &p;
  }
  if (!newest) return std::nullopt;
  return newest->build;
}

}  // namespace trailvex::layout
