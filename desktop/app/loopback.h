// The app's loopback listener: a small HTTP/1.1 server on 127.0.0.1 at a port the system
// chooses. The sign-in makes one for one sign-in and closes it with it; the page server keeps
// one while the app runs.
//
// A thread of its own (or a few, Limits::threads) serves every connection at once (no pool
// that a few connections can fill), and each connection has a fixed time from its accept to its
// whole request and from its request to its answer, whatever it sends and however slowly, so no
// local program can hold the listener or keep the browser's requests from being answered.
// Destroying the server closes the listening socket and every connection at once.
//
// Under a flood. A connection is closed after its answer unless the handler marks the answer
// `proven` (the request carried the credential only the player's page has): such a connection
// is kept for the page's next request, and is never dropped to make room for one that has not
// shown the credential. When the table of connections is half full or more, a connection that
// has not sent its whole request within `silent_within` is closed; new connections are taken
// a bounded batch at a time, so the connections already open are served between batches.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trailvex {

class LoopbackServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query, as sent
    // The header lines in order, names in lower case, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // by Content-Length; empty unless the server takes bodies
    // The value of the first header of that name (given in lower case); nothing when absent.
    std::optional<std::string> header(std::string_view name) const;
  };
  struct Answer {
    int status = 404;
    std::string content_type;  // no Content-Type header when empty
    std::string body;
    // Further header lines, sent as given (a pair whose text holds a line break is dropped).
    // Given a default so that answers made from their first three fields stay complete.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // The request showed the credential: the connection may stay open for the next one.
    bool proven = false;
  };
  // Called on the server's thread, one request at a time; must not throw.
  using Handler = std::function<Answer(const Request&)>;
  // Sends the answer of one request. Any thread, at most once that counts (later calls, and
  // calls after the connection's time ran out or the server went, do nothing).
  using Reply = std::function<void(Answer)>;
  // Called on a serving thread, one request at a time on each (with Limits::threads above
  // one, calls of different threads overlap); must not throw and must not wait: work that
  // takes time goes to another thread, which calls `reply` when it is done.
  using AsyncHandler = std::function<void(Request, Reply)>;

  struct Limits {
    double request_within = 5;         // seconds from accept to the whole request read
    double answer_within = 5;          // seconds from the whole request to the answer sent
    std::size_t max_head = 16 * 1024;  // bytes of request line and headers
    std::size_t max_body = 0;          // a longer Content-Length is answered 413
    std::size_t max_connections = 32;  // beyond this the oldest not proven is dropped
    // Connections from another user's programs, and those whose owner the system cannot
    // tell, are closed unanswered at their accept.
    bool same_user_only = false;
    double idle_within = 30;     // seconds a proven connection may wait for its next request
    double silent_within = 1.5;  // seconds to the whole request while the table is half full
    // Serving threads, each with its share of the connections (those it accepted) and of
    // max_connections; their handler calls may overlap.
    std::size_t threads = 1;
  };

  static constexpr double REQUEST_WITHIN = 5;         // seconds from accept to answer sent
  static constexpr std::size_t MAX_HEAD = 16 * 1024;  // bytes of request line and headers
  static constexpr std::size_t MAX_CONNECTIONS = 32;  // beyond this the oldest is dropped

  // Binds and starts serving, with the limits above for a handler that answers at once.
  // Throws Error (kind auth) code "listener" when it cannot.
  explicit LoopbackServer(Handler handler);
  LoopbackServer(AsyncHandler handler, Limits limits);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace loopback {
// The whole HTTP/1.1 answer, closing the connection unless `keep`.
std::string response_text(const LoopbackServer::Answer& answer, bool keep = false);
// The request line and headers of a complete head ("METHOD SP target SP HTTP/x.y", then
// "name: value" lines); nothing when malformed.
std::optional<LoopbackServer::Request> request_line(std::string_view head);

// What the bytes a connection has sent since its last request hold: `partial` (more is to
// come), `too_long` (no end of the head within `max_head` bytes: closed unanswered),
// `malformed` (answered 400), `too_large` (a body over `max_body`: answered 413), or `whole`:
// `request` with its body, made of the first `used` bytes, `keep` when it is HTTP/1.1 without
// "close". A prefix of `in` frames as partial or as `in` itself does, so the outcome never
// depends on how the bytes were split into reads.
struct Framed {
  enum class Kind { partial, too_long, malformed, too_large, whole };
  Kind kind = Kind::partial;
  std::optional<LoopbackServer::Request> request;  // whole only
  std::size_t used = 0;
  bool keep = false;
};
Framed frame(std::string_view in, std::size_t max_head, std::size_t max_body);
}  // namespace loopback

}  // namespace trailvex
