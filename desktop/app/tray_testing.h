// The tray unit's helpers that only its own sources and its tests call: the images it shows
// and the tray icon's tooltip text.
#pragma once

#include <string>

#include "tray.h"

namespace trailvex {

// The logo: TrailvexLogo-256.png decoded to RGBA, or a drawn gold disc (64 x 64) when the
// file is missing or damaged.
Image icon_image();
// The guild crest; a drawn red disc (64 x 64) when the file is missing or damaged.
Image crest_image();
// "Trailvex: " + status with line breaks turned into "; ", cut to 127 characters.
std::string tooltip(const std::string& status);

}  // namespace trailvex
