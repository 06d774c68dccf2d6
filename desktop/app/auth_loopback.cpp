// The loopback listener: its HTTP text and its one serving thread, over the socket calls of
// auth_loopback_socket.h.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string_view>
#include <thread>
#include <vector>

#include "auth_loopback.h"
#include "auth_loopback_socket.h"

namespace trailvex::loopback {

namespace {

// The phrase is for the status line alone; a status outside this list is still sent with its
// number.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Unknown";
  }
}

}  // namespace

std::string response_text(const LoopbackServer::Answer& answer) {
  std::string text =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  if (!answer.content_type.empty()) text += "Content-Type: " + answer.content_type + "\r\n";
  // A location holding a line break would end the header early and start another, so the whole
  // header is left out.
  if (!answer.location.empty() && answer.location.find_first_of("\r\n") == std::string::npos)
    text += "Location: " + answer.location + "\r\n";
  text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  return text + answer.body;
}

// The request line of a complete head: "METHOD SP target SP HTTP/x.y".
std::optional<LoopbackServer::Request> request_line(std::string_view head) {
  auto end = head.find('\n');
  std::string_view line = head.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto first = line.find(' ');
  // The target is what lies between the first and last space. In "GET /cb?code=1 HTTP/1.1" these
  // are at 3 and 14, giving ten characters, "/cb?code=1". A line with a single space has no target
  // and is refused.
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  if (line.substr(last + 1).rfind("HTTP/", 0) != 0) return std::nullopt;
  LoopbackServer::Request request{std::string(line.substr(0, first)),
                                  std::string(line.substr(first + 1, last - first - 1))};
  if (request.method.empty() || request.target.empty()) return std::nullopt;
  return request;
}

}  // namespace trailvex::loopback

namespace trailvex {

namespace {

using Clock = std::chrono::steady_clock;
using loopback::NO_SOCKET;
using loopback::Socket;

// Goes from reading to writing once: `in` fills until the head is complete, then `answered` is set
// and `sent` counts how much of `out` has gone. `until` is set on accepting and not extended, so
// one deadline covers both halves.
struct Connection {
  Socket socket = NO_SOCKET;
  Clock::time_point until;
  std::string in;
  std::string out;  // the answer, once the head is in
  std::size_t sent = 0;
  bool answered = false;
};

}  // namespace

struct LoopbackServer::Impl {
  Handler handler;
  Socket listener = NO_SOCKET;
  int port = 0;
  std::atomic<bool> stop{false};
  loopback::Waiter waiter;
  std::thread thread;
  std::deque<Connection> connections;  // oldest first; touched by the thread only

  ~Impl() {
    if (listener != NO_SOCKET) loopback::close_socket(listener);
  }

  // Runs every connection and the handler on one thread, so a handler that blocks holds up all of
  // them. Each round waits, serves existing connections, removes closed ones and only then
  // accepts.
  void serve() {
    std::vector<loopback::Watch> watches;
    while (!stop.load()) {
      watches.clear();
      watches.push_back({listener});
      auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      for (const Connection& c : connections) {
        watches.push_back({c.socket, c.answered});
        next = std::min(next, c.until);
      }
      // The cast drops fractions, so 0.4 ms would become 0 and the loop would spin until the
      // deadline; adding one rounds it past. A deadline already gone is raised to 0.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      if (!waiter.wait(watches, std::max<long long>(wait, 0))) break;
      if (stop.load()) break;
      now = Clock::now();
      // Connections first (their watches follow the listener's, in deque order), then new ones.
      for (std::size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        const loopback::Watch& watch = watches[i + 1];
        if (watch.failed) {
          _close(c);
        } else if (watch.ready) {
          c.answered ? _write(c) : _read(c);
        }
        if (c.socket != NO_SOCKET && now >= c.until) _close(c);
      }
      // Removal waits until here because the loop above pairs connection i with watch i + 1, and
      // erasing inside it would shift that pairing.
      std::erase_if(connections, [](const Connection& c) { return c.socket == NO_SOCKET; });
      if (watches[0].ready) _accept(now);
    }
    for (Connection& c : connections) _close(c);
    connections.clear();
  }

  void _accept(Clock::time_point now) {
    Socket socket;
    while ((socket = loopback::accept_from(listener)) != NO_SOCKET) {
      // At the limit the oldest connection is closed to make room, so idle ones cannot keep a new
      // request out.
      if (connections.size() >= MAX_CONNECTIONS) {
        _close(connections.front());
        connections.pop_front();
      }
      Connection c;
      c.socket = socket;
      c.until = now + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(REQUEST_WITHIN));
      connections.push_back(std::move(c));
    }
  }

  void _read(Connection& c) {
    char buffer[4096];
    long n = loopback::receive_some(c.socket, buffer, sizeof buffer);
    if (n == loopback::WOULD_BLOCK) return;
    if (n <= 0) {
      _close(c);
      return;
    }
    c.in.append(buffer, static_cast<std::size_t>(n));
    auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) end = c.in.find("\n\n");
    // An incomplete head stays in `in` for the next round, and the search runs over the whole
    // buffer, so an end mark split between two reads is still found. Past MAX_HEAD the connection
    // is closed without an answer.
    if (end == std::string::npos) {
      if (c.in.size() > MAX_HEAD) _close(c);
      return;
    }
    auto request = loopback::request_line(std::string_view(c.in).substr(0, end));
    Answer answer;
    if (!request) {
      answer.status = 400;
    } else {
      try {
        answer = handler(*request);
      } catch (...) {
        // An exception leaving the thread would end the process, so a default answer is sent
        // instead.
        answer = Answer{};
      }
    }
    c.out = loopback::response_text(answer);
    c.answered = true;
    c.in.clear();
    _write(c);
  }

  void _write(Connection& c) {
    while (c.sent < c.out.size()) {
      long n = loopback::send_some(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
      // `sent` keeps the place, and the next round comes back here because `answered` is set.
      if (n == loopback::WOULD_BLOCK) return;
      if (n <= 0) break;
      c.sent += static_cast<std::size_t>(n);
    }
    // Sent (or the peer is gone): no more is read from this connection.
    loopback::end_sending(c.socket);
    _close(c);
  }

  // May be called twice, since NO_SOCKET marks a closed connection. The entry itself stays in the
  // deque for the caller to remove.
  static void _close(Connection& c) {
    if (c.socket != NO_SOCKET) loopback::close_socket(c.socket);
    c.socket = NO_SOCKET;
  }
};

// The handler, listener and port are set before the thread starts, so it needs no lock to read
// them. The thread holds a plain pointer to the Impl, which the destructor keeps alive by joining
// first.
LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->listener = loopback::listen_on_loopback(impl_->port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the wake-up; the other way round, the thread could wake, see no stop and wait
  // again. The handler must not destroy the server, as its thread would then be joining itself.
  impl_->stop = true;
  impl_->waiter.wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackServer::port() const { return impl_->port; }

}  // namespace trailvex
