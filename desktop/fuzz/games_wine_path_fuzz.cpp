// Fuzzes how a Windows path from a Wine prefix's registry (a value any program run in the prefix
// may write) becomes a path of this system (wine_path), as discovery takes it (registry_root
// first), against a prefix made here: drive C: and a D: that is a folder of C:, holding the
// game's usual folders.
// - a path given is one that exists, inside the drive it names (no ".." leads out);
// - letter case is ignored as Wine ignores it: the same path in lower case gives the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_folder.h"
#include "games_testing.h"

namespace {

using trailvex::fs::path;

struct Prefix {
  fuzz::Folder folder{"trailvex-wine-path-fuzz"};
  path root = folder.path() / "prefix";
  path drive_c;

  Prefix() {
    namespace fs = std::filesystem;
    fs::create_directories(root / "drive_c" / "Program Files (x86)" / "World of Warcraft" /
                           "_retail_" / "Interface" / "AddOns");
    fs::create_directories(root / "drive_c" / "Games" / "WoW" / "_classic_era_");
    fs::create_directories(root / "dosdevices");
    fs::create_directory_symlink("../drive_c", root / "dosdevices" / "c:");
    fs::create_directory_symlink("../drive_c/Games", root / "dosdevices" / "d:");
    drive_c = fs::canonical(root / "drive_c");
  }
};

const Prefix& prefix() {
  static const Prefix made;
  return made;
}

bool inside(const path& p, const path& folder) {
  const path relative = p.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  if (value.find('\0') != std::string::npos) return 0;  // a registry text ends at its NUL
  const Prefix& p = prefix();
  for (const std::string& windows : {value, trailvex::registry_root(value)}) {
    const auto found = trailvex::wine_path(p.root, windows);
    if (found) {
      std::error_code error;
      if (!std::filesystem::exists(*found, error) || !inside(*found, p.drive_c)) std::abort();
    }
    std::string lower = windows;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (trailvex::wine_path(p.root, lower) != found) std::abort();
  }
  return 0;
}
