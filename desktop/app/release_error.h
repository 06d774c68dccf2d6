// The release error family: every expected failure of fetching, checking and installing a
// build, and of the account's calls; the message is the player's text and the kind says what
// went wrong for callers that act on it.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace trailvex {

class ReleaseError : public std::runtime_error {
 public:
  // What went wrong, for callers that act on it; set where the error is thrown.
  enum class Kind {
    general,          // any other failure: told to the player as it is
    missing,          // a file the build source does not have
    not_published,    // the source has no build of the package (no manifest.json)
    no_signature,     // the source has a manifest but no manifest.sig
    sign_in_needed,   // the source answered that the request needs a sign-in
    sign_in_expired,  // the source answered that the sign-in's token has expired
    auth,             // signing in or a call to the companion server failed
    cancelled,        // the player cancelled the sign-in
    too_slow,         // the server did not finish within the exchange's deadline
    rolled_back,      // the source offered a build older than one it offered before
    expired,          // the source's signed manifest is past its `expires` time
    busy,             // another copy of the app is changing the same game client's files
    blocked,          // an interrupted change cannot be told apart; nothing is changed until it can
  };
  explicit ReleaseError(const std::string& message) : ReleaseError(Kind::general, message) {}
  ReleaseError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A build source answered that the request needs a sign-in; `code` is the server's code.
class SignInNeeded : public ReleaseError {
 public:
  SignInNeeded(const std::string& message, std::string code, Kind kind = Kind::sign_in_needed)
      : ReleaseError(kind, message), code(std::move(code)) {}
  std::string code;
};

// Signing in or a call to the companion server failed; `code` is the reason's code.
class AuthError : public ReleaseError {
 public:
  AuthError(const std::string& message, std::string code, Kind kind = Kind::auth)
      : ReleaseError(kind, message), code(std::move(code)) {}
  std::string code;
};

}  // namespace trailvex
