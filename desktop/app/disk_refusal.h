// Why the system refused to change a file or folder, found out after the refusal, and what
// the player reads about it: which file is held open and by which program (Windows' Restart
// Manager says, where it can), or which folder the player's account may not change and how to
// give it that right.
//
// Threads: any. Everything here only looks; nothing is written.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "system.h"

namespace trailvex::refusal {

enum class Kind {
  held,       // a program has the file open (the game, an antivirus scan, an editor)
  no_rights,  // the player's account may not change the folder (a game under Program Files)
  other,      // not a refusal of either kind: the caller's own message stands
};

struct Refusal {
  Kind kind = Kind::other;
  fs::path path;                      // held: the file that is open; no_rights: the folder
  std::vector<std::string> programs;  // held: the programs that have it open, when told
};

// Looks into the refusal, with `error`, of a change to `path` (a file or folder that exists,
// or one about to be made). A folder that could not be moved is searched for a file that a
// program holds.
Refusal explain(const fs::path& path, const std::error_code& error);

// The player's sentence for a refusal: its cause and the next step. Nothing for Kind::other.
std::optional<std::string> message(const Refusal& refusal);

// The same for a failed file operation: nothing when it was no refusal.
std::optional<std::string> message_for(const fs::filesystem_error& error);

}  // namespace trailvex::refusal
