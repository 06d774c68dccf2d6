// The account unit's helpers that only its own sources and its tests call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "auth.h"

namespace trailvex {

// An Error made from a code and an optional message: without one (or with an empty one)
// the message is the player's text for a refusal code the server sends (REFUSED in
// auth.cpp), else "Sign-in failed ({code}).".
Error auth_error(const std::string& code, const std::string& message = "");
// The player's text for a refusal code of REFUSED; nothing for any other code.
const std::string* refused_text(const std::string& code);

// Parses a stored text; nothing unless it is a usable session.
std::optional<ordered_json> parse_session(std::string_view text);
// 32 bytes from the secure random source as URL-safe base64 (43 characters).
std::string new_state();
// The wait of a sign-in between its link being opened and acting on the callback; START_SETTLE
// unless a test shortens it (while no sign-in runs).
double& sign_in_settle();
// How long a sign-in's start link may wait to be opened; START_WITHIN unless a test shortens
// it (while no sign-in runs).
double& sign_in_start_within();
// Form-style query parsing: "+" and %-escapes decoded, empty values dropped, last value wins.
std::map<std::string, std::string> parse_query(std::string_view query);
// A token as a Bearer header carries it: letters, digits and "-._~+/", then any "=".
// Anything else would change on its way through the credential store (bytes that are not
// UTF-8) or break the header it is sent in (a line break).
bool bearer_token(std::string_view token);

// What the server's answers give, read where they come in (the account's calls read them
// through these):
// The session a sign-in's callback gives: its token and expiry. Error, kind auth, with the
// server's refusal code, "incomplete" without a token, "bad_answer" when it is unusable.
ordered_json callback_session(const std::map<std::string, std::string>& callback);
// The session a 200 answer of /auth/refresh gives in place of the stored `session` (its name
// kept when the answer names none). Error "bad_answer" when the answer holds no usable token.
ordered_json refreshed_session(const ordered_json& body, const ordered_json& session);
// `session` with the player's name and test-build access from a 200 answer of /me.
ordered_json with_me(ordered_json session, const ordered_json& body);

}  // namespace trailvex
