// read_saved on any bytes (after the uploader's decoding), then the writer's round trip:
// every value the writer accepts must read back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "uploads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailvex;
  std::string text = decode_saved(std::string_view(reinterpret_cast<const char*>(data), size));
  Saved saved;
  try {
    saved = read_saved(text);
  } catch (const LuaError&) {
    return 0;
  }
  for (const auto& [name, value] : saved.values) {
    std::string written;
    try {
      written = lua(value);
    } catch (const LuaError&) {
      continue;  // a list holding a nil
    }
    Saved again = read_saved(name + " = " + written);
    if (!same(again.values.at(name), value)) std::abort();
    if (lua(again.values.at(name)) != written) std::abort();
  }
  return 0;
}
