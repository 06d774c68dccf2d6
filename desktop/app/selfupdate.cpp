// The app's own update check and the update itself: find a newer signed app build at the
// build source, download and verify it, and hand it to the swap for this system.
#include "selfupdate.h"
#include "selfupdate_testing.h"
#include "system_image.h"

namespace trailvex {

// ---- A newer build ----

std::optional<Manifest> selfupdate::offered(const std::string& source,
                                            const std::optional<BuildStamp>& mine,
                                            const std::optional<std::vector<std::string>>& keys,
                                            const std::optional<std::string>& token,
                                            const std::optional<std::string>& package) {
  if (!mine) return std::nullopt;
  Manifest manifest = release::latest(source, package.value_or(app_package()), keys, token);
  // Plain text order of YYYY-MM-DDTHH:MM:SSZ times: an equal or earlier build
  // never replaces the running one, whatever its channel. The running copy's
  // own build is never offered again: a copy's stamp and its manifest's
  // `published` may differ by the time the build took to publish.
  const std::string published = manifest.published.value_or("");
  if (manifest.build == mine->build) return std::nullopt;
  if (!published.empty() && published > mine->published) return manifest;
  return std::nullopt;
}

// ---- Applying a build ----

fs::path selfupdate::apply(const std::string& source, const Manifest& manifest,
                           const std::optional<fs::path>& target,
                           const std::optional<std::string>& token, const Progress& progress) {
  const std::string& package = manifest.package;
  const std::string file = app_file(package);
  if (file.empty()) throw Error("the build of " + package + " is not an app build");
  Files files = release::download(source, manifest, token, progress);
  auto found = files.find(file);
  if (found == files.end()) throw Error("the app build does not hold " + file);
  if (package == APP_MAC) {
    std::optional<fs::path> bundle = target ? target : mac_bundle();
    if (!bundle)
      throw Error(
          "could not replace the app (it is not running from an .app bundle); it carries on "
          "as it was");
    return _swap_bundle(found->second, *bundle);
  }
  // The program must be the app build the manifest names: the launcher or another program
  // published in its place would take the app's place and leave nothing that starts.
  const image::Facts facts = image::inspect(found->second);
  std::optional<image::Stamp> carried =
      facts.stamp ? image::parse_stamp(*facts.stamp) : std::nullopt;
  if (facts.kind != image::Kind::windows || !carried || carried->build != manifest.build ||
      found->second.size() < facts.needed)
    throw Error(
        "The Trailvex update at the build source is not a Trailvex program for Windows, so it "
        "was not installed and Trailvex carries on as it is. Tell your guild's maker; Trailvex "
        "tries again later.")
        .saying_what_next();
  // Under the launcher the new build goes beside the running one and the launcher starts it;
  // a copy without one (a developer's, or one copied out of its folder) swaps its own file.
  fs::path exe = target ? *target : executable_path();
  if (std::optional<fs::path> launcher = launcher_of(exe))
    return _swap_versioned(found->second, *launcher, manifest.build, carried->published);
  return _swap_exe(found->second, exe);
}

}  // namespace trailvex
