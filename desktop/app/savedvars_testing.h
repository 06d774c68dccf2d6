// What only the savedvars unit's tests call.
#pragma once

namespace trailvex::savedvars {

// With `on`, read_saved_path fills the text it lends to the values with bytes 0x80 (a lone
// continuation byte) before the values take it, so that a read of passed text shows at once instead
// of whenever the values come to use that memory. Any thread; for tests only.
void scribble_lent_text(bool on);

}  // namespace trailvex::savedvars
