// The update service's check for a newer build of the app itself: where it looks (the
// active source, with the player's token when there is one) and what it tells the player.
// Finding, verifying and applying the build is self-update's work.
#include "auth.h"
#include "selfupdate.h"
#include "service.h"

namespace trailvex {

namespace {

// The source has no app builds at all: its manifest or signature file is not
// there. Only these two files count, so a manifest that lacks a field is still
// told as a fault.
bool no_app_builds(const Error& error) {
  return error.kind() == Error::Kind::not_published || error.kind() == Error::Kind::no_signature;
}

}  // namespace

std::pair<std::string, std::optional<std::string>> Updater::app_source() {
  std::string source = settings().get().active_source();
  std::optional<std::string> token;
  if (Account* owner = account()) {
    try {
      token = owner->token();
    } catch (const Error&) {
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
    std::optional<Manifest> newer = selfupdate::offered(source, stamp(), keys(), token);
    if (newer) _refuse_expired(*newer);  // a source no one refreshed installs nothing
    return {std::move(newer), events};
  } catch (const Error& e) {
    if (no_app_builds(e)) return {std::nullopt, events};
    // The app is Trailvex to the player; the failure comes with its next step.
    _once(events,
          Event{EventKind::error, package, "Trailvex update: " + full_stop(player_text(e))});
  } catch (const std::exception& e) {
    _once(events,
          Event{EventKind::error, package, full_stop(std::string("Trailvex update: ") + e.what())});
  }
  return {std::nullopt, events};
}

}  // namespace trailvex
