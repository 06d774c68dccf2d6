// Account: token lifecycle, calls to the companion server, sign-out and the name check.
// The sign-in itself (the loopback listener) is in auth_signin.cpp.
#include "auth.h"
#include "auth_testing.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

#include "http.h"

#ifndef TRAILVEX_SERVER
// Used only when the build does not define TRAILVEX_SERVER itself. A value that is neither https
// nor accepted by http::local makes Account::call throw before it sends anything.
#define TRAILVEX_SERVER "https://companion.trailvex.app"
#endif

// <arpa/nameser_compat.h>, which <resolv.h> brings in (through cpp-httplib, among others),
// defines REFUSED as a macro. The table below keeps the name, so the macro goes here, in the
// one file that uses it.
#undef REFUSED

namespace trailvex {

const std::string SERVER = TRAILVEX_SERVER;

namespace {

// The player's words for the server's refusal codes, in this order.
const std::vector<std::pair<std::string, std::string>> REFUSED = {
    {"access_denied", "Sign-in was cancelled on Discord's page."},
    {"not_member", "That Discord account is not in the Velkarn Discord."},
    {"no_role", "That Discord account has no member role in Velkarn yet."},
    {"expired", "Discord's sign-in link expired. Try again."},
    {"discord_unavailable", "Discord could not be reached. Try again later."},
    {"signin_required", "Sign in with Discord again."},
};

const std::string BAD_ANSWER = "The Trailvex server sent an unusable sign-in. Try again.";

// A non-empty text member, or nothing.
std::optional<std::string> text_of(const ordered_json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  // Empty text counts as absent, so the fallbacks from `display_name` to `username` to the old
  // name move on instead of stopping at an empty string.
  if (value.empty()) return std::nullopt;
  return value;
}

// Truth as the server means it: present, not false, not zero, not empty.
bool truthy(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  const auto& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// `expires_at` of a refresh answer: a JSON number cut to its whole part, or decimal text.
std::optional<std::int64_t> whole_seconds(const ordered_json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    // The 9e18 bound stays below the largest int64 (about 9.22e18), because casting a larger
    // double would be undefined. 1700000000.9 becomes 1700000000; NaN and infinities give nothing.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return decimal_seconds(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Wall-clock time, because the result is compared with `expires_at`, which counts Unix seconds; a
// steady clock has no such epoch.
double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Needs a session that passed usable_session. On anything else `at` or `get` throws the JSON
// library's own exception, which the handlers for Error here do not catch.
std::int64_t expires_at(const ordered_json& session) {
  return session.at("expires_at").get<std::int64_t>();
}

// The typed session of a usable stored one.
Session session_of(const ordered_json& session) {
  return Session{session.at("token").get<std::string>(), expires_at(session),
                 text_of(session, "name"), truthy(session, "prerelease")};
}

// The digit's value from 0 to 15, or -1 for any other character, which form_decode uses to tell a
// real escape from a stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form-encoded key or value. "%41" gives 4 * 16 + 1 = 65, the letter A, and "+" gives
// a space. An incomplete or non-hex escape such as "%4" or "%zz" is kept as it stands, so decoding
// never fails.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The pointer leads into the constant table, so callers need not copy or free it. Null means an
// unknown code, which _refresh_locked takes as the cue to use the server's own message.
const std::string* refused_text(const std::string& code) {
  for (const auto& [c, text] : REFUSED) {
    if (c == code) return &text;
  }
  return nullptr;
}

// Picks the text in this order: the given message, the table's words, then a generic line, so
// "http_502" without a message reads "Sign-in failed (http_502).". The kind matters as much as the
// text, since token() decides by it whether the old token stays in use.
Error auth_error(const std::string& code, const std::string& message) {
  // The server's "cannot reach Discord" is the one refusal that passes: the old token goes on.
  const Error::Kind kind =
      code == "discord_unavailable" ? Error::Kind::unavailable : Error::Kind::auth;
  if (!message.empty()) return Error(kind, message).with_code(code);
  if (const auto* text = refused_text(code)) return Error(kind, *text).with_code(code);
  return Error(kind, "Sign-in failed (" + code + ").").with_code(code);
}

// ---- Helpers ----

std::string base64url(std::string_view bytes) {
  static const char* const ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Each three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E
  // and gives 19, 22, 5, 46, which is "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
    out += ALPHABET[n & 63];
  }
  // One leftover byte needs two characters and two bytes need three, the missing low bits being
  // zero: "M" gives "TQ" and "Ma" gives "TWE". No padding is added.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = byte(i) << 16;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
  } else if (rest == 2) {
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
  }
  return out;
}

// 32 random bytes become 43 characters: ten full groups make 40, and the two bytes left over make
// 3. If the generator fails this throws, so a state is never built from an unfilled buffer.
std::string new_state() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    throw Error(Error::Kind::auth, "could not make a secure random sign-in state")
        .with_code("random");
  }
  return base64url(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Splits on "&" and "=" before decoding, so an encoded "%26" inside a value does not cut it in
// two. With a repeated key the last non-empty value wins: "a=1&a=2" gives 2, while "a=1&a=" keeps
// 1.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;  // no value at all: dropped like an empty one
    auto value = form_decode(piece.substr(eq + 1));
    if (value.empty()) continue;
    out[form_decode(piece.substr(0, eq))] = std::move(value);
  }
  return out;
}

// Accepts the characters a Bearer header allows, with "=" only at the end: "abc==" passes and
// "ab=c" does not. Empty text and text of nothing but "=" find no other character and are refused.
// This also keeps spaces and line breaks out of the header.
bool bearer_token(std::string_view token) {
  const auto padding = token.find_last_not_of('=');
  if (padding == std::string_view::npos) return false;
  return std::all_of(token.begin(), token.begin() + padding + 1, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
  });
}

// Builds the session to store from a 200 answer to a refresh. It throws before anything is saved
// when the token or expiry is unusable, so the old session stays. A missing name is carried over
// from the old session, but a missing `prerelease` becomes false.
ordered_json refreshed_session(const ordered_json& body, const ordered_json& session) {
  auto token = text_of(body, "token");
  auto it = body.find("expires_at");
  auto expires = it == body.end() ? std::nullopt : whole_seconds(*it);
  if (!token || !bearer_token(*token) || !expires) throw auth_error("bad_answer", BAD_ANSWER);
  auto name = text_of(body, "display_name");
  if (!name) name = text_of(body, "username");
  if (!name) name = text_of(session, "name");
  return {{"token", *token},
          {"expires_at", *expires},
          {"name", name ? ordered_json(*name) : ordered_json(nullptr)},
          {"prerelease", truthy(body, "prerelease")}};
}

// Replaces only the name and `prerelease`; the token and its expiry stay. Unlike refreshed_session
// it does not fall back to the old name, so an answer without one sets it to null.
ordered_json with_me(ordered_json session, const ordered_json& body) {
  auto name = text_of(body, "display_name");
  if (!name) name = text_of(body, "username");
  session["name"] = name ? ordered_json(*name) : ordered_json(nullptr);
  session["prerelease"] = truthy(body, "prerelease");
  return session;
}

bool usable_session(const ordered_json& session) {
  if (!session.is_object()) return false;
  auto token = session.find("token");
  if (token == session.end() || !token->is_string() ||
      token->get_ref<const std::string&>().empty()) {
    return false;
  }
  auto expires = session.find("expires_at");
  if (expires == session.end()) return false;
  // Unsigned is tested first because the JSON library's is_number_integer is true for unsigned
  // numbers too. A value above the int64 maximum would otherwise pass here and not fit when
  // expires_at reads it.
  if (expires->is_number_unsigned()) {
    return expires->get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return expires->is_number_integer();
}

std::optional<ordered_json> parse_session(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !usable_session(*parsed)) return std::nullopt;
  return parsed;
}

// ---- Account ----

Account::Account(std::string server, std::shared_ptr<SessionStore> store, Clock now)
    : server_(std::move(server)),
      store_(store ? std::move(store) : credential_store()),
      now_(now ? std::move(now) : Clock(system_now)) {
  while (!server_.empty() && server_.back() == '/') server_.pop_back();
}

bool Account::_secure() const { return server_.rfind("https://", 0) == 0 || http::local(server_); }

// Hands out a copy, so callers can read or change it without a lock. An empty or unusable store
// also completes the single load, and later calls answer from memory without reading it again.
std::optional<ordered_json> Account::_session() {
  std::call_once(loaded_, [this] {
    auto loaded = store_->load();
    if (!loaded || !usable_session(*loaded)) return;
    auto first = std::make_shared<const ordered_json>(std::move(*loaded));
    std::lock_guard lock(memory_mutex_);
    memory_ = std::move(first);
  });
  std::shared_ptr<const ordered_json> held;
  {
    std::lock_guard lock(memory_mutex_);
    held = memory_;
  }
  if (!held) return std::nullopt;
  return *held;
}

// The store is written first: if it throws, `memory_` and `ended_` still describe the earlier
// state. Callers must have run _session before, as _refresh_locked, _save_if_current and sign_out
// do; otherwise the one-time load could later overwrite `memory_`.
void Account::_keep(const std::optional<ordered_json>& session) {
  if (session)
    store_->save(*session);
  else
    store_->clear();
  if (session) ended_ = false;  // a sign-in (or its renewal) is held again
  auto next = session ? std::make_shared<const ordered_json>(*session) : nullptr;
  std::lock_guard lock(memory_mutex_);
  memory_ = std::move(next);
}

std::optional<std::string> Account::name() {
  auto s = _session();
  if (!s) return std::nullopt;
  return text_of(*s, "name");
}

// With more than six hours left the token is returned without a request. Below that a renewal is
// tried, and if it fails only because the server is away, `s` still holds the old session. With
// three hours left that token is returned; once it has expired the result is nothing.
std::optional<std::string> Account::token() {
  auto s = _session();
  if (!s) return std::nullopt;
  if (static_cast<double>(expires_at(*s)) - now_() < REFRESH_WITHIN) {
    try {
      // Another thread may have renewed it while this one waited for its turn.
      std::lock_guard turn(refresh_mutex_);
      // Read again under the lock: if the thread ahead has just renewed the token, this one takes
      // the new session and sends no second request.
      auto current = _session();
      if (!current) return std::nullopt;
      if (static_cast<double>(expires_at(*current)) - now_() < REFRESH_WITHIN) {
        s = _refresh_locked();
      } else {
        s = std::move(current);
      }
    } catch (const Error& e) {
      // These kinds mean that no verdict on the sign-in was reached. Other kinds go to the caller
      // even if the old token has time left.
      const Error::Kind kind = e.kind();
      if (kind != Error::Kind::unavailable && kind != Error::Kind::server_error &&
          !out_of_reach(kind))
        throw;
    }
  }
  if (static_cast<double>(expires_at(*s)) > now_()) return s->at("token").get<std::string>();
  return std::nullopt;
}

std::optional<Session> Account::session() {
  auto s = _session();
  if (!s) return std::nullopt;
  return session_of(*s);
}

Session Account::refresh() {
  std::lock_guard turn(refresh_mutex_);
  return session_of(_refresh_locked());
}

// Needs refresh_mutex_ held by the caller. That mutex is not recursive, which is why token() calls
// this directly and not refresh().
ordered_json Account::_refresh_locked() {
  auto s = _session();
  if (!s) throw auth_error("signin_required");
  // Remembered so that, after the request, the answer is applied only if this same token is still
  // the stored one.
  const auto old_token = s->at("token").get<std::string>();
  auto answer = call("POST", "/auth/refresh", old_token);
  const auto& body = answer.body;

  if (answer.status == 200) {
    const ordered_json fresh = refreshed_session(body, *s);
    if (_save_if_current(fresh, old_token)) return fresh;
    // Signed out or signed in anew while the request ran: the store's word wins.
    auto now_stored = _session();
    if (!now_stored) throw auth_error("signin_required");
    return *now_stored;
  }

  // Without an error code in the body the status stands in for it, as in "http_502".
  auto code = text_of(body, "error").value_or("http_" + std::to_string(answer.status));
  if (answer.status == 401 || answer.status == 403) {
    // The comparison and the clearing share one lock, so a refusal of the old token cannot wipe a
    // sign-in that was stored while the request ran.
    std::lock_guard lock(store_mutex_);
    auto stored = _session();
    if (stored && stored->at("token") == old_token) {
      _keep(std::nullopt);
      // Reset before `ended_` is set. The other way round, take_ended could report the ending in
      // between and then once more after the reset.
      ended_told_ = false;
      ended_ = true;
    }
  }
  if (refused_text(code)) throw auth_error(code);
  throw auth_error(code, text_of(body, "message").value_or(""));
}

// Compares and saves under store_mutex_, so no sign-out can slip in between. It must not be called
// with that mutex already held.
bool Account::_save_if_current(const ordered_json& session, const std::string& token) {
  std::lock_guard lock(store_mutex_);
  auto stored = this->_session();
  if (!stored || stored->at("token") != token) return false;
  if (*stored != session) _keep(session);  // an unchanged session is not written again
  return true;
}

// Clears the session here before the request, so the player is signed out even when the server
// cannot be reached. The lock is released first, so other threads do not wait on the network.
void Account::sign_out() {
  std::optional<ordered_json> s;
  {
    std::lock_guard lock(store_mutex_);
    s = _session();
    _keep(std::nullopt);
    ended_ = false;  // the player's own choice: nothing to tell
  }
  if (!s) return;
  try {
    call("POST", "/auth/signout", s->at("token").get<std::string>());
  } catch (const Error&) {
    // Signed out here already; the server forgets the token when it expires.
  }
}

void Account::recheck() {
  auto s = _session();
  if (!s) return;
  try {
    _remember_name(*s);
  } catch (const Error&) {
  }
}

// On a status other than 200 nothing is stored and the name already in `session` is returned. If
// the stored token changed meanwhile the save is skipped, yet the name from the answer is still
// returned.
std::optional<std::string> Account::_remember_name(ordered_json session) {
  const auto token = session.at("token").get<std::string>();
  auto answer = call("GET", "/me", token);
  if (answer.status == 200) {
    session = with_me(std::move(session), answer.body);
    _save_if_current(session, token);
  }
  return text_of(session, "name");
}

// The address check comes before the request is built, so the token is not sent to an address that
// fails it. Transport errors are thrown again with their kind unchanged, because token() chooses
// by kind.
Account::Answer Account::call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& token) {
  if (!_secure())
    throw Error(Error::Kind::auth, "the sign-in server must use https").with_code("insecure");
  HttpRequest request;  // http_send adds User-Agent and the Bearer header
  request.method = method;
  request.url = server_ + path;
  request.token = token;
  request.limit = 1'000'000;
  request.within = CALL_WITHIN;
  HttpResponse response;
  try {
    response = http_send(request);
  } catch (const Error& e) {
    // Out of reach counts as away: the old token goes on being used, the next turn asks again.
    if (e.kind() == Error::Kind::too_slow)
      throw Error(e.kind(), "The Trailvex server is too slow to answer. The app tries again later.")
          .with_detail(e.detail());
    throw Error(e.kind(), "could not reach the Trailvex server: " + player_reason(e))
        .with_detail(e.detail());
  }
  Answer answer;
  answer.status = response.status;
  auto parsed = response.truncated ? std::nullopt : parse_json(response.body);
  // A body that is cut off, not JSON or not an object becomes an empty object while the status is
  // kept, so callers can look up members without checking the type.
  answer.body = parsed && parsed->is_object() ? std::move(*parsed) : ordered_json::object();
  return answer;
}

std::optional<std::int64_t> decimal_seconds(std::string_view text) {
  // Eighteen digits reach at most 999999999999999999, below the int64 maximum, so the loop cannot
  // overflow. Signs, spaces and fractions are refused.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace trailvex
