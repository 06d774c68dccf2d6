// The app build's one file must be the app program itself: a player's app swaps it in as the
// program it starts, so the launcher, this tool, a developer copy or another system's program
// published by mistake would leave every player unable to start. The program says what it is
// through its build stamp (system_image.h), which the manifest then takes as its own.
#include "publish.h"
#include "system_image.h"

namespace trailvex::publish {

namespace {

// The file a maker publishes, as the README and scripts/package-windows name it.
const std::string WHICH =
    "publish the app program versions\\<build>\\trailvex.exe of the Trailvex folder that "
    "scripts/package-windows built (build/package-windows/stage/Trailvex/versions/<build>/"
    "trailvex.exe), not the launcher trailvex.exe beside it";

[[noreturn]] void refuse(const std::string& why) {
  throw PublishError("refusing this app build: " + why + "; " + WHICH);
}

}  // namespace

image::Stamp app_program_stamp(std::string_view program) {
  const image::Facts facts = image::inspect(program);
  switch (facts.kind) {
    case image::Kind::elf:
      refuse("the file is a Linux program, and the companion build is the Windows app");
    case image::Kind::mac:
      refuse("the file is a macOS program, and the companion build is the Windows app");
    case image::Kind::zip: refuse("the file is a ZIP archive, not the Windows app program");
    case image::Kind::other: refuse("the file is not a Windows program");
    case image::Kind::windows: break;
  }
  if (!facts.x64) refuse("the file is a Windows program for another processor than x86-64");
  if (facts.needed == 0 || program.size() < facts.needed)
    refuse("the file is cut short (it holds " + std::to_string(program.size()) +
           " of the bytes its headers name)");
  if (!facts.stamp)
    refuse(
        "the file is a Windows program without a build stamp: the launcher, trailvex-publish.exe "
        "or a developer copy, none of which players' apps can run in the app's place");
  std::optional<image::Stamp> stamp = image::parse_stamp(*facts.stamp);
  if (!stamp) refuse("the program's build stamp cannot be read");
  return *stamp;
}

}  // namespace trailvex::publish
