// Fuzzes the sign-in's reading of its callback: the query the player's browser is sent back
// with (parse_query), and the session taken from it (callback_session). Anyone who can make
// the browser open an address can choose these bytes.
// - the query's pairs, written out again with every byte escaped, read back the same, and
//   none has an empty value;
// - a callback is refused only with the account's Error, and a session taken from it is one
//   the credential store keeps: stored as text and read back, it is the same session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth.h"
#include "auth_testing.h"

namespace {

std::string escaped(const std::string& text) {
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailvex;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const auto params = parse_query(query);
  std::string again;
  for (const auto& [key, value] : params) {
    if (value.empty()) std::abort();
    again += (again.empty() ? "" : "&") + escaped(key) + "=" + escaped(value);
  }
  if (parse_query(again) != params) std::abort();

  ordered_json session;
  try {
    session = callback_session(params);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::auth && e.kind() != Error::Kind::unavailable) std::abort();
    return 0;
  }
  if (!usable_session(session) || !bearer_token(session.at("token").get<std::string>()))
    std::abort();
  const auto stored = parse_session(json_line(session));
  if (!stored || *stored != session) std::abort();
  return 0;
}
