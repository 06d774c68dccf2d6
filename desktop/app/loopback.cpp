// The loopback listener: its HTTP text and its one serving thread, over the socket calls of
// loopback_socket.h.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.h"
#include "loopback_socket.h"

namespace trailvex::loopback {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool one_line(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

std::string response_text(const LoopbackServer::Answer& answer, bool keep) {
  std::string text =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  if (!answer.content_type.empty()) text += "Content-Type: " + answer.content_type + "\r\n";
  for (const auto& [name, value] : answer.headers)
    if (one_line(name) && one_line(value)) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  text += keep ? "\r\n" : "Connection: close\r\n\r\n";
  return text + answer.body;
}

// The request line of a complete head: "METHOD SP target SP HTTP/x.y", then its header lines.
std::optional<LoopbackServer::Request> request_line(std::string_view head) {
  auto end = head.find('\n');
  std::string_view line = head.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  if (line.substr(last + 1).rfind("HTTP/", 0) != 0) return std::nullopt;
  LoopbackServer::Request request{std::string(line.substr(0, first)),
                                  std::string(line.substr(first + 1, last - first - 1)),
                                  {},
                                  {}};
  if (request.method.empty() || request.target.empty()) return std::nullopt;
  while (end != std::string_view::npos) {
    head.remove_prefix(end + 1);
    end = head.find('\n');
    std::string_view field = head.substr(0, end);
    if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
    if (field.empty()) continue;
    auto colon = field.find(':');
    // A line without a name, or one folded onto the line before, is not HTTP/1.1 of today.
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' ||
        field.front() == '\t')
      return std::nullopt;
    std::string name(field.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) return std::nullopt;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    request.headers.emplace_back(std::move(name), std::string(trimmed(field.substr(colon + 1))));
  }
  return request;
}

namespace {

// The body's length from Content-Length: 0 when absent, nothing when malformed or given twice
// with different values. A body in chunks is not taken.
std::optional<std::size_t> body_length(const LoopbackServer::Request& request) {
  if (request.header("transfer-encoding")) return std::nullopt;
  std::optional<std::size_t> length;
  for (const auto& [name, value] : request.headers) {
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 12 ||
        !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    std::size_t n = std::stoull(value);
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length.value_or(0);
}

// HTTP/1.1 keeps a connection open unless either side says "close".
bool wants_keep(std::string_view head, const LoopbackServer::Request& request) {
  auto end = head.find('\n');
  std::string_view line = head.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.ends_with("HTTP/1.1")) return false;
  for (const auto& [name, value] : request.headers) {
    if (name != "connection") continue;
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("close") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

Framed frame(std::string_view in, std::size_t max_head, std::size_t max_body) {
  Framed framed;
  // The head ends at its first blank line, "\n\n" or "\n\r\n", whichever comes first: a
  // later one of the other form must not make the same bytes a different request when they
  // come in one read.
  std::size_t end = std::string_view::npos, gap = 0;
  for (std::size_t at = in.find('\n'); at != std::string_view::npos; at = in.find('\n', at + 1)) {
    if (in.substr(at + 1, 1) == "\n")
      gap = 2;
    else if (in.substr(at + 1, 2) == "\r\n")
      gap = 3;
    else
      continue;
    end = at;
    break;
  }
  if (end == std::string_view::npos || end > max_head) {
    if (in.size() > max_head) framed.kind = Framed::Kind::too_long;
    return framed;
  }
  const std::string_view head = in.substr(0, end);
  auto request = request_line(head);
  if (!request) {
    framed.kind = Framed::Kind::malformed;
    return framed;
  }
  auto length = body_length(*request);
  if (!length) {
    framed.kind = Framed::Kind::malformed;
    return framed;
  }
  if (*length > max_body) {
    framed.kind = Framed::Kind::too_large;
    return framed;
  }
  if (in.size() - end - gap < *length) return framed;  // more of the body to come
  framed.kind = Framed::Kind::whole;
  framed.keep = wants_keep(head, *request);
  request->body = std::string(in.substr(end + gap, *length));
  framed.request = std::move(request);
  framed.used = end + gap + *length;
  return framed;
}

}  // namespace trailvex::loopback

namespace trailvex {

std::optional<std::string> LoopbackServer::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;
using loopback::NO_SOCKET;
using loopback::Socket;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

enum class Stage { READING, WAITING, WRITING };

struct Connection {
  std::uint64_t id = 0;
  Socket socket = NO_SOCKET;
  Clock::time_point accepted;
  Clock::time_point until;
  Stage stage = Stage::READING;
  bool proven = false;  // an answer of it was marked proven: it is the page's own
  bool keep = false;    // the request being answered lets the connection stay open
  std::string in;
  std::string out;  // the answer, once it is ready
  std::size_t sent = 0;
};

// Answers made on other threads, handed to the serving thread. Shared with every Reply, so a
// late reply after the server went finds it closed.
struct Mailbox {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, LoopbackServer::Answer>> ready;
  bool closed = false;
  loopback::Waiter waiter;
};

// New connections taken at one turn of the loop: a flood of them waits in the system's queue
// while the connections already open are served.
constexpr int ACCEPTS_PER_TURN = 64;

}  // namespace

namespace {

// One serving loop: its thread, its share of the connections (those it accepted) and the
// mailbox their answers come back through. The loops of a server share its listener.
struct Loop {
  using Answer = LoopbackServer::Answer;
  using Reply = LoopbackServer::Reply;
  using AsyncHandler = LoopbackServer::AsyncHandler;

  Loop(const AsyncHandler& h, LoopbackServer::Limits l, Socket s, const std::atomic<bool>& st)
      : handler(h), limits(l), listener(s), stop(st) {
    if (limits.same_user_only) peers = std::make_unique<loopback::PeerCheck>();
  }

  const AsyncHandler& handler;
  const LoopbackServer::Limits limits;  // max_connections: this loop's share
  const Socket listener;
  const std::atomic<bool>& stop;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::thread thread;
  std::deque<Connection> connections;  // oldest first; touched by the thread only
  std::uint64_t next_id = 1;
  std::unique_ptr<loopback::PeerCheck> peers;  // with same_user_only; the thread's only

  bool under_pressure() const { return connections.size() * 2 >= limits.max_connections; }

  // When an unproven connection that is still reading must be done, the table being full.
  Clock::time_point silent_until(const Connection& c) const {
    return c.accepted + seconds(limits.silent_within);
  }

  void serve() {
    std::vector<loopback::Watch> watches;
    std::vector<std::size_t> watched;  // the connection of each watch after the listener's
    while (!stop.load()) {
      watches.clear();
      watched.clear();
      watches.push_back({listener});
      auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      const bool pressure = under_pressure();
      for (std::size_t i = 0; i < connections.size(); ++i) {
        const Connection& c = connections[i];
        next = std::min(next, c.until);
        if (pressure && !c.proven && c.stage == Stage::READING)
          next = std::min(next, silent_until(c));
        // Nothing is read while an answer is made: what else the peer sends waits unread.
        if (c.stage == Stage::WAITING) continue;
        watches.push_back({c.socket, c.stage == Stage::WRITING, c.id});
        watched.push_back(i);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      if (!mailbox->waiter.wait(watches, std::max<long long>(wait, 0))) break;
      if (stop.load()) break;
      now = Clock::now();
      // Connections first, then the answers made meanwhile, then new connections.
      for (std::size_t k = 0; k < watched.size(); ++k) {
        Connection& c = connections[watched[k]];
        const loopback::Watch& watch = watches[k + 1];
        if (watch.failed) {
          _close(c);
        } else if (watch.ready) {
          c.stage == Stage::READING ? _read(c, now) : _write(c, now);
        }
      }
      _deliver();
      _expire(now);
      if (watches[0].ready) _accept(now);
    }
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->closed = true;
      mailbox->ready.clear();
    }
    for (Connection& c : connections) _close(c);
    connections.clear();
  }

  // Closes the connections whose time ran out, and under pressure the silent ones.
  void _expire(Clock::time_point now) {
    const bool pressure = under_pressure();
    for (Connection& c : connections) {
      if (c.socket == NO_SOCKET) continue;
      if (now >= c.until ||
          (pressure && !c.proven && c.stage == Stage::READING && now >= silent_until(c)))
        _close(c);
    }
    std::erase_if(connections, [](const Connection& c) { return c.socket == NO_SOCKET; });
  }

  void _accept(Clock::time_point now) {
    if (peers) peers->new_batch();
    for (int taken = 0; taken < ACCEPTS_PER_TURN; ++taken) {
      Socket socket = loopback::accept_from(listener);
      if (socket == NO_SOCKET) return;
      if (peers && peers->owner(socket) != loopback::PeerCheck::Owner::THIS_USER) {
        loopback::close_socket(socket);
        continue;
      }
      if (connections.size() >= limits.max_connections && !_make_room()) {
        loopback::close_socket(socket);
        continue;
      }
      Connection c;
      c.id = next_id++;
      c.socket = socket;
      c.accepted = now;
      c.until = now + seconds(limits.request_within);
      connections.push_back(std::move(c));
    }
  }

  // Drops the oldest connection that has not shown the credential; false when every one has.
  bool _make_room() {
    auto oldest = std::find_if(connections.begin(), connections.end(),
                               [](const Connection& c) { return !c.proven; });
    if (oldest == connections.end()) return false;
    _close(*oldest);
    connections.erase(oldest);
    return true;
  }

  void _read(Connection& c, Clock::time_point now) {
    char buffer[4096];
    long n = loopback::receive_some(c.socket, buffer, sizeof buffer);
    if (n == loopback::WOULD_BLOCK) return;
    if (n <= 0) {
      _close(c);
      return;
    }
    // A kept connection's next request has the request's time from its first byte.
    if (c.in.empty() && c.proven) c.until = now + seconds(limits.request_within);
    c.in.append(buffer, static_cast<std::size_t>(n));
    _take(c, now);
  }

  // The request in `in`, if it is whole: handed to the handler.
  void _take(Connection& c, Clock::time_point now) {
    using Kind = loopback::Framed::Kind;
    loopback::Framed framed = loopback::frame(c.in, limits.max_head, limits.max_body);
    c.keep = false;
    switch (framed.kind) {
      case Kind::partial: return;
      case Kind::too_long: return _close(c);
      case Kind::malformed: return _answer(c, Answer{400, "", "", {}});
      case Kind::too_large: return _answer(c, Answer{413, "", "", {}});
      case Kind::whole: break;
    }
    c.keep = framed.keep;
    c.in.erase(0, framed.used);  // what follows is the next request's
    c.stage = Stage::WAITING;
    // Without a time of its own, the answer is due within the request's time.
    if (limits.answer_within > 0) c.until = now + seconds(limits.answer_within);
    std::weak_ptr<Mailbox> box = mailbox;
    Reply reply = [box, id = c.id, serving = std::this_thread::get_id()](Answer answer) {
      auto mailbox = box.lock();
      if (!mailbox) return;
      {
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->closed) return;
        mailbox->ready.emplace_back(id, std::move(answer));
      }
      // An answer made at once, on this thread, goes out right after the handler returns.
      if (std::this_thread::get_id() != serving) mailbox->waiter.wake();
    };
    try {
      handler(std::move(*framed.request), std::move(reply));
    } catch (...) {
      _answer(c, Answer{});
    }
    _deliver();  // an answer made at once goes out at once
  }

  // The answers made since the last look, each to its connection if it still waits.
  void _deliver() {
    std::vector<std::pair<std::uint64_t, Answer>> ready;
    {
      std::lock_guard lock(mailbox->mutex);
      ready.swap(mailbox->ready);
    }
    for (auto& [id, answer] : ready)
      for (Connection& c : connections)
        if (c.id == id && c.stage == Stage::WAITING && c.socket != NO_SOCKET)
          _answer(c, std::move(answer));
  }

  void _answer(Connection& c, Answer answer) {
    auto now = Clock::now();
    // A late answer still gets the time to be sent.
    if (c.stage == Stage::WAITING && limits.answer_within > 0)
      c.until = now + seconds(limits.request_within);
    if (answer.proven) c.proven = true;
    c.keep = c.keep && answer.proven;
    c.out = loopback::response_text(answer, c.keep);
    c.sent = 0;
    c.stage = Stage::WRITING;
    if (!c.keep) c.in.clear();
    _write(c, now);
  }

  void _write(Connection& c, Clock::time_point now) {
    while (c.sent < c.out.size()) {
      long n = loopback::send_some(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
      if (n == loopback::WOULD_BLOCK) return;
      if (n <= 0) return _close(c);
      c.sent += static_cast<std::size_t>(n);
    }
    if (c.keep) {
      // Sent: the connection waits for the page's next request.
      c.out.clear();
      c.sent = 0;
      c.stage = Stage::READING;
      c.until = now + seconds(limits.idle_within);
      if (!c.in.empty()) _take(c, now);
      return;
    }
    // Sent: no more is read from this connection.
    loopback::end_sending(c.socket);
    _close(c);
  }

  void _close(Connection& c) {
    if (c.socket != NO_SOCKET) {
      mailbox->waiter.forget(c.socket);
      loopback::close_socket(c.socket);
    }
    c.socket = NO_SOCKET;
  }
};

}  // namespace

struct LoopbackServer::Impl {
  AsyncHandler handler;
  Limits limits;
  Socket listener = NO_SOCKET;
  int port = 0;
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Loop>> loops;

  ~Impl() {
    if (listener != NO_SOCKET) loopback::close_socket(listener);
  }
};

namespace {

// A handler that answers at once, within the old single time from accept to answer.
LoopbackServer::Limits at_once_limits() {
  LoopbackServer::Limits limits;
  limits.request_within = LoopbackServer::REQUEST_WITHIN;
  limits.answer_within = 0;  // within the time from accept
  limits.max_head = LoopbackServer::MAX_HEAD;
  limits.max_connections = LoopbackServer::MAX_CONNECTIONS;
  limits.same_user_only = true;  // the sign-in's callback is for the player's browser only
  return limits;
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler)
    : LoopbackServer(
          [handler = std::move(handler)](Request request, Reply reply) { reply(handler(request)); },
          at_once_limits()) {}

LoopbackServer::LoopbackServer(AsyncHandler handler, Limits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->limits = limits;
  impl_->listener = loopback::listen_on_loopback(impl_->port);
  const std::size_t count = std::clamp<std::size_t>(limits.threads, 1, 16);
  LoopbackServer::Limits share = limits;
  share.max_connections = std::max<std::size_t>(1, limits.max_connections / count);
  for (std::size_t i = 0; i < count; ++i)
    impl_->loops.push_back(
        std::make_unique<Loop>(impl_->handler, share, impl_->listener, impl_->stop));
  for (auto& loop : impl_->loops) loop->thread = std::thread([l = loop.get()] { l->serve(); });
}

LoopbackServer::~LoopbackServer() {
  impl_->stop = true;
  for (auto& loop : impl_->loops) loop->mailbox->waiter.wake();
  for (auto& loop : impl_->loops)
    if (loop->thread.joinable()) loop->thread.join();
}

int LoopbackServer::port() const { return impl_->port; }

}  // namespace trailvex
