// The app's own update check and the update itself: find a newer signed app build at the
// build source, download and verify it, and hand it to the swap for this system.
#include "selfupdate.h"

#include "auth.h"
#include "service.h"

namespace trailvex {

namespace {

std::string text_of(const ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The source has no app builds at all: its manifest or signature file is not there. Only
// these two files count, so a manifest that lacks a field is still told as a fault.
bool no_app_builds(const ReleaseError& error) {
  const std::string message = error.what();
  return message.find("manifest.json is missing") != std::string::npos ||
         message.find("manifest.sig is missing") != std::string::npos;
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

std::pair<ordered_json, std::vector<Event>> Updater::check_app() {
  std::vector<Event> events;
  // A Linux install is kept current by the system's package manager; the "companion"
  // builds hold the Windows program, which must never take this one's place.
  if (!WINDOWS && !MAC) return {nullptr, events};
  if (settings().get().active_source().empty() || app().is_null()) return {nullptr, events};
  const std::string package = app_package();
  try {
    auto [source, token] = app_source();
    return {offered(source, app(), keys(), token), events};
  } catch (const ReleaseError& e) {
    if (no_app_builds(e)) return {nullptr, events};
    _once(events, Event{"error", package, std::string("Companion app update: ") + e.what()});
  } catch (const std::exception& e) {
    _once(events, Event{"error", package, std::string("Companion app update: ") + e.what()});
  }
  return {nullptr, events};
}

// ---- A newer build ----

ordered_json offered(const std::string& source, const ordered_json& mine,
                     const std::optional<std::vector<std::string>>& keys,
                     const std::optional<std::string>& token,
                     const std::optional<std::string>& package) {
  if (!mine.is_object()) return nullptr;
  const std::string running = text_of(mine, "published");
  ordered_json manifest = latest(source, package.value_or(app_package()), keys, token);
  // Plain text order of YYYY-MM-DDTHH:MM:SSZ times: an equal or earlier build never
  // replaces the running one, whatever its channel.
  // The running copy's own build is never offered again: a copy's stamp and its manifest's
  // `published` may differ by the time the build took to publish.
  const std::string published = text_of(manifest, "published");
  if (text_of(manifest, "build") == text_of(mine, "build")) return nullptr;
  if (!published.empty() && published > running) return manifest;
  return nullptr;
}

// ---- Applying a build ----

fs::path apply(const std::string& source, const ordered_json& manifest,
               const std::optional<fs::path>& target, const std::optional<std::string>& token,
               const Progress& progress) {
  const std::string package = text_of(manifest, "package");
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
