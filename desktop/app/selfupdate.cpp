// The app's own update check and the update itself: find a newer signed app build at the
// build source, download and verify it, and hand it to the swap for this system.
#include "selfupdate.h"

#include "auth.h"
#include "service.h"

namespace trailvex {

namespace {

// The source has no app builds at all: its manifest or signature file is not
// there. Only these two files count, so a manifest that lacks a field is still
// told as a fault.
bool no_app_builds(const ReleaseError& error) {
  return error.kind() == ReleaseError::Kind::not_published ||
         error.kind() == ReleaseError::Kind::no_signature;
}

}  // namespace

// ---- The updater's app check ----

std::pair<std::string, std::optional<std::string>> Updater::app_source() {
  std::string source = settings().get().active_source();
  std::optional<std::string> token;
  if (Account* owner = account()) {
    try {
      token = owner->token();
    } catch (const AuthError&) {
      token.reset();  // the app build may still be served without a sign-in
    }
  }
  return {source, token};
}

std::pair<std::optional<Manifest>, std::vector<Event>> Updater::check_app() {
  std::vector<Event> events;
  // A Linux install is kept current by the system's package manager; the
  // "companion" builds hold the Windows program, which must never take this
  // one's place.
  if (!WINDOWS && !MAC) return {std::nullopt, events};
  if (settings().get().active_source().empty() || !stamp()) return {std::nullopt, events};
  const std::string package = app_package();
  try {
    auto [source, token] = app_source();
    return {offered(source, stamp(), keys(), token), events};
  } catch (const ReleaseError& e) {
    if (no_app_builds(e)) return {std::nullopt, events};
    _once(events,
          Event{EventKind::error, package, std::string("Companion app update: ") + e.what()});
  } catch (const std::exception& e) {
    _once(events,
          Event{EventKind::error, package, std::string("Companion app update: ") + e.what()});
  }
  return {std::nullopt, events};
}

// ---- A newer build ----

std::optional<Manifest> offered(const std::string& source, const std::optional<BuildStamp>& mine,
                                const std::optional<std::vector<std::string>>& keys,
                                const std::optional<std::string>& token,
                                const std::optional<std::string>& package) {
  if (!mine) return std::nullopt;
  Manifest manifest = latest(source, package.value_or(app_package()), keys, token);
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

fs::path apply(const std::string& source, const Manifest& manifest,
               const std::optional<fs::path>& target, const std::optional<std::string>& token,
               const Progress& progress) {
  const std::string& package = manifest.package;
  const std::string file = app_file(package);
  if (file.empty()) throw ReleaseError("the build of " + package + " is not an app build");
  Files files = download(source, manifest, token, progress);
  auto found = files.find(file);
  if (found == files.end()) throw ReleaseError("the app build does not hold " + file);
  if (package == APP_MAC) {
    std::optional<fs::path> bundle = target ? target : mac_bundle();
    if (!bundle)
      throw ReleaseError(
          "could not replace the app (it is not running from an .app bundle); it carries on "
          "as it was");
    return _swap_bundle(found->second, *bundle);
  }
  return _swap_exe(found->second, target ? *target : executable_path());
}

}  // namespace trailvex
