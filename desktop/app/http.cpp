// The app's one HTTP client over libcurl.
//
// Redirects are followed here rather than by libcurl, one hop at a time, so that every hop
// obeys the https rule (only a loopback address may lead to loopback http) and the
// Authorization header is sent only to the host it was given for.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "http.h"

namespace trailvex {
namespace {

constexpr long CONNECT_SECONDS = 30;
constexpr long STALL_SECONDS = 30;
constexpr long READ_SIZE = 65'536;  // bytes per read from the connection
// Counts requests, not redirects: with 10, the first address and nine redirects are asked, and a
// redirect in the tenth answer is refused.
constexpr int MAX_HOPS = 10;
const char* const USER_AGENT = "TolvaneCoachCompanion";

void global_init() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until it is finished. If it throws, the
  // flag stays unset, so the next request tries the initialisation again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Error("the HTTP library could not start");
  });
}

// One deleter serves the four libcurl pointer types; the overload is picked by pointer type, so
// each is released by its own libcurl function. unique_ptr does not call it for null.
struct CurlDelete {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(char* text) const { curl_free(text); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDelete>;
using CurlUrl = std::unique_ptr<CURLU, CurlDelete>;
using CurlList = std::unique_ptr<curl_slist, CurlDelete>;
using CurlText = std::unique_ptr<char, CurlDelete>;

std::string lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 become where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Scheme, host (lower-cased) and port of an absolute URL; nothing when it does not parse.
struct Origin {
  std::string scheme, host, port;
  // Scheme, host and port must all match. `run` uses this to decide whether the token goes along,
  // so http and https on one host count as different places.
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin(const std::string& url) {
  CurlUrl handle(curl_url());
  // With no flags set, libcurl rejects an address without a scheme or with a scheme it does not
  // support, so relative text yields nothing.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    // curl_url_get hands over a string that the caller must free; it is owned here before `lower`
    // copies it, so it is released even if the copy throws.
    CurlText text(raw);
    return lower(text.get());
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return Origin{*scheme, *host, port.value_or("")};
}

// The status line's reason phrase is optional (HTTP/2 has none): a few common ones stand in.
std::string default_reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The first header of that name (any letter case) among headers whose names are lower-cased.
std::string header_of(const HttpHeaders& headers, const std::string& name) {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return "";
}

// Other 3xx codes, such as 304, are left out and reach the caller as final answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one run gives back besides the body handed to `on_data`.
struct Outcome {
  HttpHead answer;
  CURLcode code = CURLE_OK;
  std::string failure;  // the transport's description when code is not OK
  // Means something only when the run failed; after a success it still holds this default.
  Error::Kind kind = Error::Kind::connection_lost;  // the same, as a kind
  bool refused = false;  // a redirect the app does not follow; `failure` says why
  bool stopped = false;  // on_data asked to stop
  bool overdue = false;  // the deadline ended it
};

// State of one hop, reached from libcurl's C callbacks; no exception leaves them.
struct Hop {
  const HttpStream* exchange = nullptr;
  HttpHead answer;
  bool head_done = false;
  // Set by `on_header` at the end of the head; `on_body` then drops the body, and `run` goes on to
  // the next hop.
  bool redirect = false;
  bool stopped = false;
  bool overdue = false;
  // An exception caught in a callback, kept because it must not unwind through libcurl's C frames;
  // `run` throws it again once the transfer has returned.
  std::exception_ptr error;
};

// libcurl calls this about once a second whatever happens on the connection (also while it
// resolves and connects), so a server that trickles or says nothing is ended on time.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  try {
    if (hop->exchange->deadline && HttpClock::now() >= hop->exchange->deadline()) {
      hop->overdue = true;
      // A nonzero result makes libcurl abort the transfer with an error code; `run` looks at
      // `overdue` before that code, so this is reported as a time-out.
      return 1;
    }
    return 0;
  } catch (...) {
    hop->error = std::current_exception();
    return 1;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t length = size * count;
  try {
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (starts_with(line, "HTTP/")) {
      hop->head_done = false;
      http::head_line(line, hop->answer);
    } else if (line.empty()) {
      if (hop->answer.status >= 200 && !hop->head_done) {
        hop->head_done = true;
        hop->redirect = is_redirect(hop->answer.status) && !hop->answer.header("location").empty();
        if (hop->answer.reason.empty()) hop->answer.reason = default_reason(hop->answer.status);
        if (!hop->redirect && hop->exchange->on_head) hop->exchange->on_head(hop->answer);
      }
    } else if (!hop->head_done) {
      http::head_line(line, hop->answer);
    }
    return length;
  } catch (...) {
    hop->error = std::current_exception();
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t length = size * count;
  // Claims the bytes as handled so that the transfer ends normally; returning 0 would turn the
  // redirect into a write error and `run` would not follow it.
  if (hop->redirect) return length;  // a redirect's own body is not wanted
  try {
    if (hop->exchange->on_data && !hop->exchange->on_data(std::string_view(data, length))) {
      hop->stopped = true;
      // Taking fewer bytes than offered makes libcurl stop with a write error; `run` checks
      // `stopped` first and does not treat it as a failure.
      return 0;
    }
    return length;
  } catch (...) {
    hop->error = std::current_exception();
    return 0;
  }
}

// The kind of a failed transfer; `os_error` is the system's error of a failed connect.
Error::Kind failure_kind(CURLcode code, long os_error) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Error::Kind::name_not_found;
    case CURLE_COULDNT_CONNECT:
      // No route at all means no network; Windows reports its socket codes
      // (WSAENETUNREACH, WSAEHOSTUNREACH).
      return os_error == ENETUNREACH || os_error == EHOSTUNREACH || os_error == 10051 ||
                     os_error == 10065
                 ? Error::Kind::offline
                 : Error::Kind::refused;
    // Covers both the connection time-out and the stall limit set in `run`. The overall deadline
    // does not come this way; it is reported through `overdue`.
    case CURLE_OPERATION_TIMEDOUT: return Error::Kind::too_slow;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED: return Error::Kind::tls;
    default: return Error::Kind::connection_lost;
  }
}

// The player's sentence for a transport failure of `kind`.
std::string unreachable(Error::Kind kind) {
  // A kind without words of its own falls back to the general sentence about a broken connection.
  const PlayerWords* words = player_words(kind);
  return "Could not reach the server: " +
         std::string(words ? words->reason : "the connection broke off") + ".";
}

std::string describe(CURLcode code, const char* buffer) {
  // The error buffer is more specific but may be left empty, in which case the code's generic text
  // is used. Final dots go because callers append the address in brackets.
  std::string text = buffer && *buffer ? buffer : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  return text;
}

// The request's header lines for one hop to `url`. The token belongs to the host it was
// given for (`home`); another host never sees it.
CurlList request_headers(const HttpStream& exchange, const std::optional<Origin>& home,
                         const std::string& url) {
  const auto here = origin(url);
  CurlList list;
  auto add = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) throw Error("out of memory");
    (void)list.release();  // the same list, now one line longer
    list.reset(head);
  };
  add(std::string("User-Agent: ") + USER_AGENT);
  if (exchange.token && home && here && *home == *here)
    add("Authorization: Bearer " + *exchange.token);
  for (const auto& [name, value] : exchange.headers) add(name + ": " + value);
  add("Expect:");
  return list;
}

// The options of one hop: the app's rules for every transfer (no redirect followed by curl,
// verified TLS, time-outs), the callbacks into `hop`, and the method with its body.
void set_options(CURL* c, const std::string& url, const std::string& method, bool send_body,
                 const HttpStream& exchange, curl_slist* headers, char* error, Hop& hop) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_SECONDS);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, STALL_SECONDS);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, READ_SIZE);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // A loopback address is this computer: a proxy named in the environment would carry the
  // request, and its token, over the network in the clear.
  if (http::local(url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (send_body) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(exchange.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, exchange.body.data());
    }
  }
}

// How a hop ended, into `outcome`: true when the request ends with it (stopped by the
// caller, overdue, failed, or answered without a redirect), false when a redirect is next.
bool ended(Outcome& outcome, const Hop& hop, CURLcode code, CURL* c, const char* error) {
  if (hop.error) std::rethrow_exception(hop.error);
  outcome.answer = hop.answer;
  outcome.stopped = hop.stopped;
  if (hop.stopped) return true;
  if (hop.overdue) {
    outcome.overdue = true;
    outcome.code = code;
    outcome.failure = "the server did not answer in time";
    outcome.kind = Error::Kind::too_slow;
    return true;
  }
  if (code != CURLE_OK) {
    outcome.code = code;
    outcome.failure = describe(code, error);
    long os_error = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error);
    outcome.kind = failure_kind(code, os_error);
    return true;
  }
  return !hop.redirect;
}

// The address a redirect leads to, when the app's rules let it be followed: one that can be
// read, https (or loopback from a loopback start), within MAX_HOPS. Nothing, with `outcome`
// saying why, when it may not be.
std::optional<std::string> next_hop(Outcome& outcome, CURL* c, bool loopback_start, int hops) {
  char* target = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
  const std::string next = target ? target : "";
  const auto refuse = [&](const char* why) -> std::optional<std::string> {
    outcome.refused = true;
    outcome.failure = why;
    outcome.kind = Error::Kind::server_error;
    return std::nullopt;
  };
  if (next.empty() || !origin(next))
    return refuse("the server redirected to an address that cannot be read");
  if (!starts_with(next, "https://") && !(loopback_start && http::local(next)))
    return refuse("the server redirected to an address that does not use https");
  if (hops + 1 >= MAX_HOPS) return refuse("the server redirected too many times");
  return next;
}

// Runs one request, following redirects hop by hop under the app's rules.
Outcome run(const std::string& first_url, const HttpStream& exchange) {
  global_init();
  Outcome outcome;
  const auto home = origin(first_url);
  const bool loopback_start = http::local(first_url);
  std::string url = first_url;
  std::string method = exchange.method;
  bool send_body = !exchange.body.empty() || method == "POST" || method == "PUT";
  for (int hops = 0;; ++hops) {
    CurlHandle curl(curl_easy_init());
    if (!curl) throw Error("the HTTP library could not start");
    if (exchange.deadline && HttpClock::now() >= exchange.deadline()) {
      outcome.overdue = true;
      outcome.failure = "the server did not answer in time";
      outcome.kind = Error::Kind::too_slow;
      return outcome;
    }
    CURL* c = curl.get();
    char error[CURL_ERROR_SIZE] = {0};
    const CurlList headers = request_headers(exchange, home, url);
    Hop hop;
    hop.exchange = &exchange;
    set_options(c, url, method, send_body, exchange, headers.get(), error, hop);
    const CURLcode code = curl_easy_perform(c);
    if (ended(outcome, hop, code, c, error)) return outcome;
    const std::optional<std::string> next = next_hop(outcome, c, loopback_start, hops);
    if (!next) return outcome;
    const int status = hop.answer.status;
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      send_body = false;
    }
    url = *next;
  }
}

}  // namespace

void http::head_line(std::string_view text, HttpHead& head) {
  const std::string line(text);
  if (starts_with(line, "HTTP/")) {
    head = HttpHead{};
    const auto first = line.find(' ');
    if (first != std::string::npos) {
      const auto second = line.find(' ', first + 1);
      head.status = std::atoi(line.substr(first + 1, 3).c_str());
      if (second != std::string::npos) head.reason = line.substr(second + 1);
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string value = line.substr(colon + 1);
  const auto begin = value.find_first_not_of(" \t");
  const auto end = value.find_last_not_of(" \t");
  value = begin == std::string::npos ? "" : value.substr(begin, end - begin + 1);
  head.headers.emplace_back(lower(line.substr(0, colon)), std::move(value));
}

std::string HttpResponse::header(const std::string& name) const { return header_of(headers, name); }

std::string HttpHead::header(const std::string& name) const { return header_of(headers, name); }

bool http::local(const std::string& url) {
  if (!starts_with(url, "http://")) return false;
  const auto parts = origin(url);
  return parts && (parts->host == "127.0.0.1" || parts->host == "localhost");
}

bool https_or_loopback(const std::string& url) {
  return starts_with(url, "https://") || http::local(url);
}

HttpResponse http_send(const HttpRequest& request) {
  if (!https_or_loopback(request.url)) throw Error("the address must use https: " + request.url);
  HttpResponse response;
  HttpStream exchange{request.method, request.headers, request.token, request.body,
                      nullptr,        nullptr,         nullptr};
  const auto deadline =
      HttpClock::now() + std::chrono::duration_cast<HttpClock::duration>(
                             std::chrono::duration<double>(std::clamp(request.within, 0.0, 1e7)));
  exchange.deadline = [deadline] { return deadline; };
  exchange.on_head = [&](const HttpHead& answer) {
    const std::string length = answer.header("content-length");
    if (!length.empty()) {
      try {
        const std::int64_t stated = std::stoll(length);
        if (stated > 0) response.body.reserve(static_cast<size_t>(std::min(stated, request.limit)));
      } catch (const std::logic_error&) {
        // A length that is no number reserves nothing; the body's own limit still holds.
      }
    }
  };
  exchange.on_data = [&](std::string_view piece) {
    const auto room = request.limit - static_cast<std::int64_t>(response.body.size());
    if (static_cast<std::int64_t>(piece.size()) > room) {
      response.body.append(piece.substr(0, static_cast<size_t>(std::max<std::int64_t>(room, 0))));
      response.truncated = true;
      return false;
    }
    response.body.append(piece);
    return true;
  };
  Outcome outcome = run(request.url, exchange);
  if (outcome.overdue)
    throw Error(Error::Kind::too_slow, unreachable(Error::Kind::too_slow))
        .with_detail(outcome.failure + " (" + request.url + ")");
  if (outcome.refused || (outcome.code != CURLE_OK && !outcome.stopped))
    throw Error(outcome.kind, unreachable(outcome.kind))
        .with_detail(outcome.failure + " (" + request.url + ")");
  response.status = outcome.answer.status;
  response.reason = outcome.answer.reason;
  response.headers = outcome.answer.headers;
  return response;
}

// Unlike `http_send`, reports transport failures in the result instead of throwing them.
HttpOutcome http_stream(const std::string& url, const HttpStream& exchange) {
  HttpOutcome result;
  if (!https_or_loopback(url)) {
    result.refused = true;
    result.failure = "the address must use https: " + url;
    result.failure_kind = Error::Kind::general;
    return result;
  }
  Outcome outcome = run(url, exchange);
  result.head = std::move(outcome.answer);
  // A 404 whose body arrived in full is also done; callers must look at the status themselves.
  result.done =
      outcome.code == CURLE_OK && !outcome.stopped && !outcome.refused && !outcome.overdue;
  result.stopped = outcome.stopped;
  result.overdue = outcome.overdue;
  result.refused = outcome.refused;
  // Empty when `on_data` stopped the transfer, as that is the caller's choice; `stopped` tells it
  // apart from a finished one.
  result.failure = std::move(outcome.failure);
  result.failure_kind = outcome.kind;
  return result;
}

}  // namespace trailvex
