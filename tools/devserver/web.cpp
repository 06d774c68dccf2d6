// Small helpers shared by the routes: escaping, encoding, random tokens, gzip, JSON answers
// and the request log.
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "devserver.h"
#include "release_codec.h"

namespace trailvex {

// Makes text fit for HTML, URLs, JSON answers and the log, and supplies the tokens and clock time
// that routes use. The server's logger passes each finished exchange to log_line, which cleans the
// method and path with printable and the query with redacted_query, then hands the line to
// log_out. A gzip failure becomes a BadRequest, which the upload routes answer through send_json.
// The one piece of changing state here is the mutex in log_out, needed because cpp-httplib serves
// requests on several threads.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Keeps the unreserved characters of RFC 3986 and writes any other byte as % and two uppercase hex
// digits, so a space becomes %20. The loop reads unsigned bytes because a negative char would make
// c >> 4 index before HEX.
std::string url_encode(std::string_view text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Adds no '=' padding: one leftover byte gives two characters and two give three. A 32-byte token
// is ten full groups (40 characters) plus two bytes (3), so 43 characters.
std::string base64url(const unsigned char* data, std::size_t size) {
  static const char* ABC = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for an input of 0 or 1 bytes.
  for (; i + 2 < size; i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += ABC[(v >> 18) & 63];
    out += ABC[(v >> 12) & 63];
    out += ABC[(v >> 6) & 63];
    out += ABC[v & 63];
  }
  if (size - i == 1) {
    std::uint32_t v = data[i] << 16;
    out += ABC[(v >> 18) & 63];
    out += ABC[(v >> 12) & 63];
  } else if (size - i == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += ABC[(v >> 18) & 63];
    out += ABC[(v >> 12) & 63];
    out += ABC[(v >> 6) & 63];
  }
  return out;
}

std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  // The array starts as zeros, so carrying on after a failure could hand out a predictable token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  return base64url(bytes.data(), bytes.size());
}

std::string inflate_body(std::string_view data, std::size_t limit) {
  try {
    return gunzip(data, limit);
  } catch (const GzipError& e) {
    // Separates a body that passes the limit (413) from one that is not valid gzip (400).
    throw e.too_large ? BadRequest(413, "too_large") : BadRequest(400, "bad_gzip");
  }
}

void send_json(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  // Output is pure ASCII, and invalid UTF-8 is replaced; with the default handler dump would throw
  // on it.
  res.set_content(body.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string refusal_code(const Caller& caller) {
  switch (caller.state) {
    case TokenState::missing: return "signin_required";
    case TokenState::expired: return "token_expired";
    default: return "invalid_token";
  }
}

namespace {

// Printable ASCII only, at most `max` bytes: a request must not be able to write its own
// lines into the log or flood it.
std::string printable(std::string_view text, std::size_t max = 200) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    // The backslash is escaped too, so a literal \x0a in a request can't be mistaken for an
    // escaped newline.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Query values are shown only for keys known to carry nothing secret; the sign-in state, a
// token or anything unexpected is written as "***".
std::string redacted_query(std::string_view query) {
  static const std::set<std::string> SHOWN = {"port", "as", "error"};
  std::string out;
  std::size_t start = 0;
  // A last part ending at query.size() sets start one past it, which ends the loop; empty parts
  // are dropped. For example, port=80&&state=abc is logged as port=80&state=***.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      // Decoded before the lookup, so %70ort counts as port. Without an '=', eq is npos and the
      // whole part is the key.
      std::string key = httplib::detail::decode_url(std::string(part.substr(0, eq)), true);
      if (!out.empty()) out += '&';
      out += printable(key, 40);
      if (eq != std::string_view::npos) {
        out += '=';
        out += SHOWN.count(key) ? printable(part.substr(eq + 1), 40) : "***";
      }
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string log_line(const httplib::Request& req, const httplib::Response& res) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  std::string line =
      std::string(when) + " " + printable(req.method, 10) + " " + printable(target.substr(0, q));
  if (q != std::string_view::npos) line += "?" + redacted_query(target.substr(q + 1));
  line += " " + std::to_string(res.status);
  return line;
}

void log_out(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, so a program reading through a pipe sees the listening line at once.
  std::fflush(stdout);
}

}  // namespace trailvex
