// Fuzzes what the account reads from the companion server's answers and from its credential
// store: the input is an answer's body, read as the account's calls read it (JSON, an object
// or nothing), as an answer of /auth/refresh (refreshed_session) and of /me (with_me), and as
// a stored session's text (parse_session).
// - a refresh answer is refused only with the account's Error "bad_answer"; the session it
//   gives, like the one /me completes, is usable, and stored as text and read back is the
//   same session;
// - a stored text reads as nothing or as a usable session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth.h"
#include "auth_testing.h"

namespace {

// What the store gives back of a session it was handed: the same session, or the fuzzer stops.
void kept_whole(const trailvex::ordered_json& session) {
  using namespace trailvex;
  if (!usable_session(session)) std::abort();
  const auto stored = parse_session(json_line(session));
  if (!stored || *stored != session) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto stored = parse_session(text); stored && !usable_session(*stored)) std::abort();

  auto parsed = parse_json(text);
  const ordered_json body = parsed && parsed->is_object() ? *parsed : ordered_json::object();
  static const ordered_json signed_in = {
      {"token", "old"}, {"expires_at", 1900000000}, {"name", "Ann"}, {"prerelease", false}};
  for (const ordered_json& session : {signed_in, ordered_json{{"token", "t"}, {"expires_at", 1}}}) {
    try {
      kept_whole(refreshed_session(body, session));
    } catch (const Error& e) {
      if (e.server_code() != "bad_answer") std::abort();
    }
    kept_whole(with_me(session, body));
  }
  return 0;
}
