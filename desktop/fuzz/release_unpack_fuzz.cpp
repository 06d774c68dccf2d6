// Fuzzes unpack with archive bytes. The manifest lists the seed build's files (a real build
// made with trailvex-publish) and takes the input's own SHA-256 as the archive hash, so every
// input reaches the archive reader, the size bounds and the per-file hashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "release.h"
#include "release_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trailvex;
  static const ordered_json files = {
      {"Trailvex/Trailvex.toc", sha256("## Title: Trailvex\n## Version: 1.0\ncore.lua\n")},
      {"Trailvex/core.lua", sha256("local core = {}\nreturn core\n")},
      {"Trailvex/data/routes.lua", sha256("return { \"Elwynn\" }\n")},
  };
  const std::string_view zipped(reinterpret_cast<const char*>(data), size);
  for (const char* package : {"tolvane-coach", "companion"}) {
    ordered_json manifest;
    manifest["format"] = 1;
    manifest["package"] = package;
    manifest["build"] = "00000000";
    manifest["published"] = "2026-10-18T01:36:42Z";
    manifest["zip"] = {{"name", "build.zip"}, {"sha256", sha256(zipped)}};
    manifest["addons"] = ordered_json::array();
    manifest["files"] = std::string(package) == "companion"
                            ? ordered_json{{"Trailvex.exe", sha256("MZ fake app\n")}}
                            : files;
    try {
      unpack(read_manifest(manifest), zipped);
    } catch (const Error&) {
      // Refused with the player's message: the expected outcome for most
      // inputs.
    }
  }
  return 0;
}
