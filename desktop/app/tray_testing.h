// The tray unit's helpers that only its own sources and its tests call: the images it shows
// and the tray icon's tooltip text.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tray.h"

namespace trailvex {

// The logo: TrailvexLogo-256.png decoded to RGBA, or a drawn gold disc (64 x 64) when the
// file is missing or damaged.
Image icon_image();
// The guild crest; a drawn red disc (64 x 64) when the file is missing or damaged.
Image crest_image();
// The status's lines joined by "; ", after "Trailvex: " unless its first line names the app
// already, cut to 127 characters.
std::string tooltip(const PassStatus& status);
// The tray's status line: the tooltip text, then " (checked HH:MM)" with the local time of the
// last check when there was one; the status is cut so that the whole fits in 127 characters.
std::string status_line(const PassStatus& status, std::optional<double> checked_at);
// The local clock time of a Unix time, "HH:MM".
std::string clock_text(double unix_seconds);
// Whether the tray icon shows its badge: the pass failed, or a package waits for the game or
// failed its check.
bool needs_a_look(bool pass_failed, const std::map<std::string, PackageStatus>& packages);

}  // namespace trailvex
