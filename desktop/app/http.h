// The app's one HTTP client (libcurl): single exchanges with the companion server
// (`http_send`) and streamed ones for the build source's downloads (`http_stream`).
//
// Every exchange follows the app's rules: User-Agent "TolvaneCoachCompanion",
// "Authorization: Bearer" when a token is given (never sent to another host after a
// redirect), only https or loopback http (redirects likewise, followed here hop by hop), TLS
// verification on, 30 s connection time-out and 30 s per wait for data, an overall deadline
// for the whole exchange, and never a proxy from the environment for a loopback address (its
// token would cross the network in the clear). Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace trailvex {

// True when `url` begins with "http://" and its host is 127.0.0.1 or localhost.
namespace http {
bool local(const std::string& url);
}  // namespace http

// True when `url` may be asked at all: https, or http on a loopback host.
bool https_or_loopback(const std::string& url);

// Header lines as (name, value), in the order they came.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

using HttpClock = std::chrono::steady_clock;

// ---- One exchange (account, catalog, uploads) ----
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // beyond User-Agent/Authorization
  std::optional<std::string> token;
  std::string body;
  std::int64_t limit = 1'000'000;  // body bytes kept; the rest is not read
  double within = 30;              // seconds for the whole exchange, redirects included
};
struct HttpResponse {
  int status = 0;
  std::string reason;   // the status line's reason phrase (may be empty)
  HttpHeaders headers;  // names lower-cased
  std::string body;
  bool truncated = false;  // the body went past `limit`
  // The first header of that name (any letter case), or empty.
  std::string header(const std::string& name) const;
};
// Runs one exchange. A transport failure throws Error with the kind of failure (offline,
// name_not_found, refused, too_slow when the deadline ended it, tls, connection_lost), the
// player's sentence for it, and the transfer library's own text as its detail; a redirect the
// app does not follow is a server_error, an address that is neither https nor loopback http
// a general one. Status codes are answers, not failures.
HttpResponse http_send(const HttpRequest& request);

// ---- A streamed exchange (the build source's downloads) ----
// The head of the answer that ends an exchange; redirect hops are not shown.
struct HttpHead {
  int status = 0;
  std::string reason;   // the reason phrase, or a common one when the server sent none
  HttpHeaders headers;  // names lower-cased
  // The first header of that name (any letter case), or empty.
  std::string header(const std::string& name) const;
};
struct HttpStream {
  std::string method = "GET";
  HttpHeaders headers;  // beyond User-Agent/Authorization
  std::optional<std::string> token;
  std::string body;
  // Called with the final answer's head, once, before any of its body.
  std::function<void(const HttpHead&)> on_head;
  // Called with each piece of the final answer's body; false stops the transfer.
  std::function<bool(std::string_view)> on_data;
  // When the exchange must have ended, asked again about once a second (so a callback may
  // move it, say once the answer has stated its size); nothing: no overall deadline.
  std::function<HttpClock::time_point()> deadline;
};
struct HttpOutcome {
  HttpHead head;
  bool done = false;     // the transfer ran to its end (whatever the status)
  bool stopped = false;  // on_data asked to stop
  bool refused = false;  // a redirect the app does not follow; `failure` says why
  bool overdue = false;  // the deadline passed before the exchange ended
  std::string failure;   // why the transfer did not finish, when it did not (for the log)
  Error::Kind failure_kind = Error::Kind::connection_lost;  // the same, as a kind
};
namespace http {
// One line of an answer's head without its line break, read into `head`: a status line
// ("HTTP/x SP code SP reason") starts the head afresh, a "name: value" line adds a header
// (name lower-cased, value without surrounding blanks); anything else adds nothing.
void head_line(std::string_view line, HttpHead& head);
}  // namespace http

// Runs one exchange, handing the final answer's body to `on_data` (dropped when there is
// none). An address that is neither https nor loopback http is refused without a request.
// An exception thrown by a callback is thrown again from here.
HttpOutcome http_stream(const std::string& url, const HttpStream& exchange);

}  // namespace trailvex
