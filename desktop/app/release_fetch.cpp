// Files of a build source: an https address, loopback http or a folder on this computer.
// Downloads resume with Range from the bytes held, up to TRIES attempts.
#include <algorithm>
#include <fstream>

#include "http.h"
#include "release.h"
#include "release_testing.h"

namespace trailvex {
namespace {

constexpr long READ_SIZE = 65'536;           // bytes read at a time from a folder source
constexpr std::int64_t ERROR_BODY = 10'000;  // bytes kept of an error answer's body

struct Downloaded {
  std::string body;
  std::optional<HttpHead> error;  // an HTTP error status ends the download step
  std::string error_body;
};

HttpClock::duration seconds(double value) {
  return std::chrono::duration_cast<HttpClock::duration>(
      std::chrono::duration<double>(std::clamp(value, 0.0, 1e7)));
}

// The deadline of one fetch from its start: fixed (`within` > 0), or paced by the size the
// server states (the limit while none is stated), which every answer of a resumed download
// states again.
class Deadline {
 public:
  Deadline(double within, std::int64_t limit) : start_(HttpClock::now()), within_(within) {
    size(limit);
  }
  void size(std::int64_t bytes) {
    if (within_ > 0) {
      end_ = start_ + seconds(within_);
      return;
    }
    const release::Pace& p = release::pace();
    const double paced =
        static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(p.min_rate, 1));
    end_ = start_ + seconds(std::max(p.min_within, paced));
  }
  HttpClock::time_point end() const { return end_; }
  bool passed() const { return HttpClock::now() >= end_; }

 private:
  HttpClock::time_point start_, end_;
  double within_;
};

// A file of a build source as the player knows it; its own name goes to the log only.
std::string shown(const std::string& name) {
  if (name.ends_with("manifest.json")) return "the build's list of files";
  if (name.ends_with("manifest.sig")) return "the build's signature";
  if (name.ends_with(".zip")) return "the build's archive";
  if (name == "catalog") return "the list of addons";
  return "a file of the build";
}

// Why, in the player's words, for a failure of `kind`.
std::string reason(Error::Kind kind) {
  const PlayerWords* words = player_words(kind);
  return words ? std::string(words->reason) : "the transfer failed";
}

[[noreturn]] void too_slow(const std::string& name) {
  throw Error(Error::Kind::too_slow, "the build source is too slow to send " + shown(name))
      .with_detail(name);
}

// One attempt of a download: what its answer said, and its body taken in after the bytes
// held (from the start again when the answer is not the rest asked for), or an error
// status's body for the log. `limit` stops the body one read past it.
struct Attempt {
  Downloaded& result;
  Deadline& deadline;
  std::int64_t limit;
  const Progress& progress;
  std::int64_t total = 0;
  std::int64_t stated = -1;   // Content-Length of this answer
  std::int64_t received = 0;  // body bytes of this answer
  bool failed_status = false;
  bool over = false;

  void head(const HttpHead& answer) {
    std::string& body = result.body;
    failed_status = answer.status < 200 || answer.status > 299;
    if (failed_status) return;
    if (!body.empty() && answer.status != 206) body.clear();
    const std::string length = answer.header("content-length");
    if (!length.empty()) {
      try {
        stated = std::stoll(length);
      } catch (...) {
        stated = -1;
      }
    }
    total = stated >= 0 ? static_cast<std::int64_t>(body.size()) + stated : 0;
    deadline.size(stated >= 0 ? std::min(total, limit) : limit);
    if (stated > 0 && body.capacity() < static_cast<size_t>(std::min(total, limit + READ_SIZE)))
      body.reserve(static_cast<size_t>(std::min(total, limit + READ_SIZE)));
  }

  bool data(std::string_view piece) {
    if (failed_status) {
      const auto room = ERROR_BODY - static_cast<std::int64_t>(result.error_body.size());
      result.error_body.append(
          piece.substr(0, static_cast<size_t>(std::max<std::int64_t>(
                              0, std::min<std::int64_t>(room, piece.size())))));
      return static_cast<std::int64_t>(result.error_body.size()) < ERROR_BODY;
    }
    std::string& body = result.body;
    if (progress) progress(static_cast<std::int64_t>(body.size()), total);
    body.append(piece);
    received += static_cast<std::int64_t>(piece.size());
    if (static_cast<std::int64_t>(body.size()) > limit) {
      over = true;
      return false;
    }
    return true;
  }
};

// The resumable download step: up to TRIES attempts, resuming with Range from the bytes
// held. Returns the body (possibly more than `limit`, which the caller refuses) or the
// answer of an HTTP error status.
Downloaded download_step(const std::string& url, const std::optional<std::string>& token,
                         std::int64_t limit, const std::string& name, const Progress& progress,
                         double within) {
  Downloaded result;
  std::string& body = result.body;
  std::string last;
  Error::Kind last_kind = Error::Kind::connection_lost;
  Deadline deadline(within, limit);
  for (int tries = 0; tries < release::TRIES; ++tries) {
    if (deadline.passed()) too_slow(name);
    HttpStream exchange;
    exchange.token = token;
    exchange.deadline = [&deadline] { return deadline.end(); };
    if (!body.empty())
      exchange.headers.emplace_back("Range", "bytes=" + std::to_string(body.size()) + "-");
    Attempt attempt{result, deadline, limit, progress};
    exchange.on_head = [&](const HttpHead& answer) { attempt.head(answer); };
    exchange.on_data = [&](std::string_view piece) { return attempt.data(piece); };
    result.error_body.clear();
    HttpOutcome outcome = http_stream(url, exchange);
    if (outcome.overdue) too_slow(name);
    if (attempt.failed_status ||
        (outcome.done && (outcome.head.status < 200 || outcome.head.status > 299))) {
      result.error = outcome.head;
      return result;
    }
    // A redirect the app does not follow: the HTTP layer's own sentence says which rule.
    if (outcome.refused)
      throw Error(outcome.failure_kind,
                  "could not download " + shown(name) + ": " + outcome.failure)
          .with_detail(name);
    if (attempt.over) return result;
    if (outcome.done) {
      if (attempt.stated >= 0 && attempt.received < attempt.stated) {
        last = "the transfer broke off after " + std::to_string(attempt.received) + " of " +
               std::to_string(attempt.stated) + " bytes";
        last_kind = Error::Kind::connection_lost;
        continue;
      }
      if (progress) progress(static_cast<std::int64_t>(body.size()), attempt.total);
      return result;
    }
    last = outcome.failure;
    last_kind = outcome.failure_kind;
  }
  throw Error(last_kind, "could not download " + shown(name) + " after " +
                             std::to_string(release::TRIES) + " tries: " + reason(last_kind))
      .with_detail(name + ": " + last);
}

void size_check(std::int64_t size, std::int64_t limit, const std::string& name) {
  if (size <= limit) return;
  if (limit >= 1'000'000)
    throw Error(shown(name) + " is larger than " + std::to_string(limit / 1'000'000) + " MB")
        .with_detail(name);
  throw Error(shown(name) + " is larger than " + std::to_string(limit) + " bytes")
      .with_detail(name);
}

std::string fetch_folder(const std::string& source, const std::string& name, std::int64_t limit) {
  const fs::path path = utf8_path(source) / utf8_path(name);
  std::error_code error;
  if (!fs::is_regular_file(path, error))
    throw Error(Error::Kind::missing, shown(name) + " is missing in the build folder")
        .with_detail(path.string());
  // Refuse an oversized file before reading it; then read at most one byte past
  // the limit (the file may grow meanwhile), in one pass into a buffer of the
  // right size.
  const auto size = fs::file_size(path, error);
  if (!error) size_check(static_cast<std::int64_t>(size), limit, name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("could not read " + shown(name)).with_detail(path.string());
  std::string bytes;
  const auto most = static_cast<size_t>(limit) + 1;
  bytes.resize(error ? std::min<size_t>(most, READ_SIZE) : std::min<size_t>(most, size + 1));
  size_t held = 0;
  while (held < most) {
    if (held == bytes.size()) bytes.resize(std::min(most, bytes.size() * 2));
    in.read(bytes.data() + held, static_cast<std::streamsize>(bytes.size() - held));
    held += static_cast<size_t>(in.gcount());
    if (in.bad()) throw Error("could not read " + shown(name)).with_detail(path.string());
    if (in.eof()) break;
  }
  bytes.resize(held);
  size_check(static_cast<std::int64_t>(bytes.size()), limit, name);
  return bytes;
}

std::string sign_in_code(const std::string& body) {
  const auto parsed = parse_json(body);
  if (parsed && parsed->is_object() && parsed->contains("error")) {
    const auto& code = (*parsed)["error"];
    if (code.is_string()) return code.get<std::string>();
    return code.dump();
  }
  return "invalid_token";
}

}  // namespace

release::Pace& release::pace() {
  static Pace value;
  return value;
}

std::string release::fetch(const std::string& source, const std::string& name, std::int64_t limit,
                           const std::optional<std::string>& token, const Progress& progress,
                           double within) {
  const bool url = source.starts_with("http://") || source.starts_with("https://");
  if (!url) return fetch_folder(source, name, limit);
  if (!https_or_loopback(source)) throw Error("the build source must use https");

  std::string base = source;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string address = base + "/" + name;

  Downloaded got = download_step(address, token, limit, name, progress, within);
  if (got.error) {
    const HttpHead& answer = *got.error;
    if (answer.status == 401) {
      const std::string code = sign_in_code(got.error_body);
      if (code == "token_expired")
        throw Error(Error::Kind::sign_in_expired, "The sign-in has expired.").with_code(code);
      throw Error(Error::Kind::sign_in_needed, "Sign in with Discord to get this build.")
          .with_code(code);
    }
    if (answer.status == 404)
      throw Error(Error::Kind::missing, shown(name) + " is missing on the server")
          .with_detail(name + " (" + address + ")");
    std::string error = "HTTP " + std::to_string(answer.status);
    if (!answer.reason.empty()) error += " " + answer.reason;
    // The server's trouble (5xx), or a refusal of its own (403, 416, ...).
    const bool trouble = answer.status >= 500;
    throw Error(trouble ? Error::Kind::server_error : Error::Kind::general,
                "could not download " + shown(name) + ": " +
                    (trouble ? reason(Error::Kind::server_error) : "the server refused it"))
        .with_detail(name + ": " + error + " (" + address + ")");
  }
  size_check(static_cast<std::int64_t>(got.body.size()), limit, name);
  return std::move(got.body);
}

}  // namespace trailvex
