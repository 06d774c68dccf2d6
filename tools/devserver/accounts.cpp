// Tokens and the account endpoints: the sign-in page that stands in for Discord, the redirect
// back to the app's loopback listener, refresh, sign-out and /me.
#include <cctype>

#include "devserver.h"
#include "release_codec.h"

namespace trailvex {

// ---- Tokens ----

Issued Tokens::issue(const std::string& name, bool member) {
  // With the default life of 604800 seconds, a token made at second 1000 expires at 605800. The
  // plain token leaves only in the return value, because the map is keyed by its digest.
  Issued issued{random_token(), unix_now() + life_};
  std::lock_guard lock(mutex_);
  by_digest_[sha256(issued.token)] = Holder{name, member, issued.expires_at};
  return issued;
}

// The state moves forward as checks pass, and each early return leaves it where the request
// stopped: missing without a header, unknown for another scheme or an unheld token, then expired
// or valid.
Caller Tokens::identify(const httplib::Request& req) const {
  Caller caller;
  std::string header = req.get_header_value("Authorization");
  if (header.empty()) return caller;
  caller.state = TokenState::unknown;
  static const std::string BEARER = "bearer ";
  // A header of just the scheme and its blank is refused here too, and the loop below can index
  // the whole prefix without a length check.
  if (header.size() <= BEARER.size()) return caller;
  // Only the header's side is lowered, so BEARER must stay in lower case. The cast keeps tolower
  // defined for bytes above 127.
  for (std::size_t i = 0; i < BEARER.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != BEARER[i]) return caller;
  }
  // Set before the lookup, so an unknown or expired caller carries a digest as well and sign-out
  // can revoke an expired entry.
  caller.digest = sha256(header.substr(BEARER.size()));
  std::lock_guard lock(mutex_);
  auto found = by_digest_.find(caller.digest);
  if (found == by_digest_.end()) return caller;
  // The expiry second itself already counts as expired, as in rotate. The entry stays in the map,
  // since this method is const.
  if (found->second.expires_at <= unix_now()) {
    caller.state = TokenState::expired;
    return caller;
  }
  caller.state = TokenState::valid;
  // Copied while the lock is held, because another request may erase the entry as soon as it is
  // released.
  caller.holder = found->second;
  return caller;
}

// The lookup, the erase and the insert share one lock, so of two refreshes with the same token the
// second finds no entry and gets nothing.
std::optional<std::pair<Issued, Holder>> Tokens::rotate(const std::string& digest) {
  Issued issued{random_token(), unix_now() + life_};
  std::lock_guard lock(mutex_);
  auto found = by_digest_.find(digest);
  if (found == by_digest_.end() || found->second.expires_at <= unix_now()) return std::nullopt;
  // The copy must come before the erase, which invalidates the iterator. Name and membership carry
  // over; only the expiry is renewed.
  Holder holder = found->second;
  by_digest_.erase(found);
  holder.expires_at = issued.expires_at;
  by_digest_[sha256(issued.token)] = holder;
  return std::make_pair(issued, holder);
}

// Erasing a digest that is not in the map does nothing, so a repeated sign-out is harmless.
void Tokens::revoke(const std::string& digest) {
  std::lock_guard lock(mutex_);
  by_digest_.erase(digest);
}

namespace {

// The refusals the page offers, as Discord and the guild check would give them; the last is
// one the app does not know, to show its generic message.
const std::vector<std::pair<std::string, std::string>> ERRORS = {
    {"access_denied", "Cancel on Discord's page"},
    {"not_member", "A Discord account that is not in the guild"},
    {"no_role", "A guild member without a member role"},
    {"expired", "Discord's link expired"},
    {"discord_unavailable", "Discord unreachable"},
    {"signin_required", "Sign-in required again"},
    {"server_error", "An error code the app does not know"},
};

const std::size_t MAX_STATE = 1024;

struct SignInTarget {
  int port = 0;
  std::string state;
};

// The app's listener port and its state; nothing taken from the request decides the host.
std::optional<SignInTarget> read_target(const httplib::Request& req, std::string& problem) {
  std::string port = req.get_param_value("port");
  // Five digits at most keep std::stoi from overflowing: "99999" converts and then fails the range
  // check, while an empty or non-digit port becomes 0 and fails it too.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  int number = digits ? std::stoi(port) : 0;
  if (number < 1 || number > 65535) {
    problem = "The port must be a number from 1 to 65535.";
    return std::nullopt;
  }
  std::string state = req.get_param_value("state");
  if (state.empty() || state.size() > MAX_STATE) {
    problem = "The sign-in request has no state.";
    return std::nullopt;
  }
  return SignInTarget{number, state};
}

// The result already has a query, so finish adds its parameters with "&". Encoding the state keeps
// one such as "a&b" a single parameter.
std::string callback_url(const SignInTarget& target) {
  return "http://127.0.0.1:" + std::to_string(target.port) +
         "/callback?state=" + url_encode(target.state);
}

// The body goes out as given, so callers must escape any text in it that comes from a request or
// an option.
void send_page(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.set_content(
      "<!doctype html><meta charset=utf-8><title>Trailvex dev sign-in</title>"
      "<body style='font:16px sans-serif;max-width:40em;margin:3em auto'>" +
          body + "</body>",
      "text/html; charset=utf-8");
}

// `rest` is added unencoded and must already be a valid query piece. Port and state travel in the
// link because the server remembers nothing between the two pages; escaping comes last, to fit the
// whole URL into an href attribute.
std::string finish_link(const SignInTarget& target, const std::string& rest) {
  return html_escape("/auth/discord/finish?port=" + std::to_string(target.port) +
                     "&state=" + url_encode(target.state) + "&" + rest);
}

void start_page(const httplib::Request& req, httplib::Response& res, const DevServer& dev) {
  std::string problem;
  auto target = read_target(req, problem);
  if (!target) return send_page(res, 400, "<p>" + html_escape(problem) + "</p>");
  std::string name = html_escape(dev.options.name);
  std::string body =
      "<h1>Sign in to Trailvex</h1>"
      "<p>This local test server stands in for Discord. Choose who signs in; the browser "
      "then goes back to the app on this computer (port " +
      std::to_string(target->port) +
      ").</p>"
      "<p><a id=member href=\"" +
      finish_link(*target, "as=member") + "\">Sign in as " + name +
      "</a></p>"
      "<p><a id=guest href=\"" +
      finish_link(*target, "as=guest") + "\">Sign in as " + name +
      " (not a member)</a></p>"
      "<p>Or come back with a refusal:</p><ul>";
  for (const auto& [code, label] : ERRORS) {
    // The codes are written as they stand, so a new entry in ERRORS must use only characters that
    // is_code accepts, or finish will refuse its link.
    body += "<li><a class=error href=\"" + finish_link(*target, "error=" + code) + "\">" +
            html_escape(label) + " (" + code + ")</a></li>";
  }
  body += "</ul>";
  send_page(res, 200, body);
}

// The accepted characters need no URL encoding, which lets finish append the code to the redirect
// directly.
bool is_code(const std::string& code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Mints the token only when the player has chosen, so the page itself never holds one.
void finish(const httplib::Request& req, httplib::Response& res, DevServer& dev) {
  std::string problem;
  auto target = read_target(req, problem);
  if (!target) return send_page(res, 400, "<p>" + html_escape(problem) + "</p>");
  std::string location = callback_url(*target);
  // An error takes precedence: with both error=expired and as=member the app gets the refusal and
  // no token is issued.
  if (req.has_param("error")) {
    std::string code = req.get_param_value("error");
    if (!is_code(code)) return send_page(res, 400, "<p>Unknown error code.</p>");
    location += "&error=" + code;
  } else {
    std::string as = req.get_param_value("as");
    if (as != "member" && as != "guest") {
      return send_page(res, 400, "<p>Choose a member or a non-member sign-in.</p>");
    }
    Issued issued = dev.tokens.issue(dev.options.name, as == "member");
    location +=
        "&token=" + url_encode(issued.token) + "&expires_at=" + std::to_string(issued.expires_at);
  }
  res.status = 302;
  res.set_header("Location", location);
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_content("Back to the app...", "text/plain; charset=utf-8");
}

// "Ann B." becomes "ann_b_", and "J-P" becomes "jp" because other characters are dropped. A name
// with nothing left gives "player".
std::string username_of(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c))
      out += static_cast<char>(std::tolower(c));
    else if (c == ' ' || c == '_' || c == '.')
      out += '_';
  }
  return out.empty() ? "player" : out;
}

// Shared by /auth/refresh and /me, so the app reads the same account fields from both.
ordered_json who(const Holder& holder) {
  return ordered_json{{"display_name", holder.name},
                      {"username", username_of(holder.name)},
                      {"prerelease", false},
                      {"member", holder.member}};
}

void refuse(httplib::Response& res, const Caller& caller) {
  std::string code = refusal_code(caller);
  send_json(res, 401, {{"error", code}, {"message", "Sign in with Discord again."}});
}

}  // namespace

// The handlers keep a reference to dev, which must therefore outlive the server's use of these
// routes.
void add_signin_routes(httplib::Server& server, DevServer& dev) {
  server.Get("/auth/discord/start", [&dev](const httplib::Request& req, httplib::Response& res) {
    start_page(req, res, dev);
  });
  server.Get("/auth/discord/finish", [&dev](const httplib::Request& req, httplib::Response& res) {
    finish(req, res, dev);
  });
  server.Post("/auth/refresh", [&dev](const httplib::Request& req, httplib::Response& res) {
    Caller caller = dev.tokens.identify(req);
    // The lock is free between identify and rotate, so rotate checks the token again and may
    // return nothing even for a caller just found valid.
    auto rotated =
        caller.state == TokenState::valid ? dev.tokens.rotate(caller.digest) : std::nullopt;
    if (!rotated) {
      // Any refusal here signs the app out, so it carries the code the app words as
      // "Sign in with Discord again."
      return send_json(res, 401,
                       {{"error", "signin_required"}, {"message", "Sign in with Discord again."}});
    }
    auto& [issued, holder] = *rotated;
    ordered_json body = {{"token", issued.token}, {"expires_at", issued.expires_at}};
    const ordered_json about = who(holder);
    // The account fields are merged beside the token at the top level, not nested under a key of
    // their own.
    for (auto it = about.begin(); it != about.end(); ++it) body[it.key()] = it.value();
    send_json(res, 200, body);
  });
  server.Post("/auth/signout", [&dev](const httplib::Request& req, httplib::Response& res) {
    Caller caller = dev.tokens.identify(req);
    // The digest is empty when no bearer token was sent. The answer is 204 either way, so the app
    // can sign out with a token that no longer works.
    if (!caller.digest.empty()) dev.tokens.revoke(caller.digest);
    res.status = 204;
  });
  server.Get("/me", [&dev](const httplib::Request& req, httplib::Response& res) {
    Caller caller = dev.tokens.identify(req);
    if (caller.state != TokenState::valid) return refuse(res, caller);
    send_json(res, 200, who(caller.holder));
  });
}

}  // namespace trailvex
