// Fuzzes the reading of the settings file (companion.json), which may be damaged or written by
// hand: Settings::load of any bytes.
// - it never throws: a file it cannot read whole gives defaults where it could not, and says so;
// - what it gives, saved and loaded again, is the same settings, read whole this time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_folder.h"
#include "settings.h"

namespace {

const fuzz::Folder& folder() {
  static const fuzz::Folder made("trailvex-settings-fuzz");
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailvex;
  const fs::path file =
      folder().file("companion.json", std::string_view(reinterpret_cast<const char*>(data), size));
  const Settings settings = Settings::load(file);
  const fs::path saved = folder().path() / "saved.json";
  settings.save(saved);
  const Settings again = Settings::load(saved);
  if (!(again == settings) || again.damaged) std::abort();
  return 0;
}
