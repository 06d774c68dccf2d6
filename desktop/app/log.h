// The app's log: `trailvex.log` in the data folder, one line per event (a pass, an install,
// an upload, a self-update, a failure with its technical detail), for the player to send when
// asking for help. Past LOG_LIMIT bytes the file is renamed to `trailvex.1.log` (replacing the
// one before) and a new one begun, so two files at most are kept and a rotation cut short
// still leaves one of them.
//
// Contract: callers pass no token and no content of the player's saved files; a text that
// still holds an "Authorization"/"Bearer" value or a "token" field has that value masked.
// Every line goes through the disk seam as one append; a line that cannot be written (no data
// folder yet, a full disk) is dropped: the log never makes the app fail.
//
// Threads: any thread; lines are written whole and in the order their calls took the lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "system.h"

namespace trailvex {

inline constexpr std::uintmax_t LOG_LIMIT = 1'000'000;

// The log being written, and the one before it.
fs::path log_path();
fs::path older_log_path();

// Appends "<UTC time> <topic>: <text>" as one line (line breaks and control characters in
// `text` become spaces). Never throws.
void log_line(std::string_view topic, std::string_view text) noexcept;

// Logs a failure as one line: the player's sentence, then the server's code and the technical
// detail when there are any. Never throws.
void log_error(std::string_view topic, const Error& error) noexcept;

// `text` with every value of an Authorization header, a "Bearer" scheme or a token field
// replaced by "[hidden]".
std::string log_masked(std::string_view text);

}  // namespace trailvex
