// The sign-in's loopback listener: a small HTTP/1.1 server on 127.0.0.1 at a port the system
// chooses, made for one sign-in and closed with it.
//
// One thread of its own serves every connection at once (no pool that a few connections can
// fill), and each connection has a fixed time from its accept to its answer, whatever it sends
// and however slowly, so no local program can hold the listener or keep the browser's
// redirect from being answered. Destroying the server closes the listening socket and every
// connection at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trailvex {

class LoopbackServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query, as sent
  };
  struct Answer {
    int status = 404;
    std::string content_type;  // no Content-Type header when empty
    std::string body;
    std::string location = "";  // a Location header (for a redirect) when not empty
  };
  // Called on the server's thread, one request at a time; must not throw.
  using Handler = std::function<Answer(const Request&)>;

  static constexpr double REQUEST_WITHIN = 5;         // seconds from accept to answer sent
  static constexpr std::size_t MAX_HEAD = 16 * 1024;  // bytes of request line and headers
  static constexpr std::size_t MAX_CONNECTIONS = 32;  // beyond this the oldest is dropped

  // Binds and starts serving. Throws AuthError code "listener" when it cannot.
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace loopback {
// The whole HTTP/1.1 answer, closing the connection.
std::string response_text(const LoopbackServer::Answer& answer);
// The request line of a complete head ("METHOD SP target SP HTTP/x.y"); nothing when malformed.
std::optional<LoopbackServer::Request> request_line(std::string_view head);
}  // namespace loopback

}  // namespace trailvex
