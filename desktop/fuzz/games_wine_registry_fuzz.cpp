// Fuzzes the reader of a Wine prefix's registry file (system.reg), which comes from outside:
// any program run in the prefix can write keys into it. The seed is the game's two install
// keys as Wine writes them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "games.h"
#include "games_testing.h"

namespace {

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t len = lead < 0x80                    ? 1
                 : lead >= 0xC2 && lead < 0xE0  ? 2
                 : lead >= 0xE0 && lead < 0xF0  ? 3
                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                : 0;
    if (len == 0 || i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& path : trailvex::wine_registry_install_paths(text)) {
    // Every value is a registry path made of whole UTF-8 characters; the root taken from it
    // is never longer than the value.
    if (path.empty() || !valid_utf8(path) || path.find('\0') != std::string::npos ||
        trailvex::registry_root(path).size() > path.size())
      __builtin_trap();
  }
  return 0;
}
