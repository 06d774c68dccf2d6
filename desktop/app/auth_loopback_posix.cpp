// The sign-in's loopback listener on POSIX systems: non-blocking sockets and poll on one
// thread, with a pipe that wakes it for the close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "auth.h"
#include "auth_loopback.h"

namespace trailvex {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
// Sending to a browser that has closed its end then fails with EPIPE instead of raising SIGPIPE,
// which would by default end the whole app.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

// Close-on-exec keeps programs the app starts from inheriting the descriptor. Non-blocking mode is
// essential: one thread serves everything, and _accept loops until accept has nothing left, which
// would otherwise block. Existing status flags are kept.
bool own_descriptor(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

// Does per socket what MSG_NOSIGNAL does per send, for systems such as macOS that offer this
// option.
void no_sigpipe(int fd) {
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
  (void)fd;
#endif
}

// Reads until the head is complete, then only writes. It has no destructor that closes `fd`, so an
// entry must go through _close before it is dropped.
struct Connection {
  int fd = -1;
  Clock::time_point until;
  std::string in;
  std::string out;  // the answer, once the head is in
  std::size_t sent = 0;
  bool answered = false;
};

}  // namespace

// The destructor closes whatever was opened, with -1 marking what was not, which also covers a
// constructor that fails halfway. The thread must be joined before that.
struct LoopbackServer::Impl {
  Handler handler;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::deque<Connection> connections;  // oldest first; touched by the thread only

  ~Impl() {
    for (int fd : {listen_fd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  void serve() {
    std::vector<pollfd> fds;
    while (!stop.load()) {
      fds.clear();
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listen_fd, POLLIN, 0});
      auto now = Clock::now();
      // Sleeps until the nearest deadline, but for no more than about a second.
      auto next = now + std::chrono::seconds(1);
      for (const Connection& c : connections) {
        fds.push_back({c.fd, static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
        next = std::min(next, c.until);
      }
      // The cast cuts fractions off, so one millisecond is added: 0.4 ms left would otherwise
      // become 0 and make the loop spin until the deadline. A deadline already past is raised to
      // 0.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
      if (ready < 0 && errno != EINTR) break;
      if (stop.load()) break;
      now = Clock::now();
      // Connections first (their pollfd entries line up with the deque), then new ones.
      for (std::size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        short events = fds[i + 2].revents;
        if (events & (POLLERR | POLLNVAL)) {
          _close(c);
        } else if (!c.answered && (events & (POLLIN | POLLHUP))) {
          _read(c);
        } else if (c.answered && (events & (POLLOUT | POLLHUP))) {
          _write(c);
        }
        // The deadline is fixed at accept and not moved by traffic, so sending a byte now and then
        // does not keep a connection alive.
        if (c.fd >= 0 && now >= c.until) _close(c);
      }
      // Closed entries stay in the deque until here, because removing one inside the loop would
      // shift the rest away from fds[i + 2]. _accept comes afterwards since it may drop the front
      // entry.
      std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
      if (fds[1].revents & POLLIN) _accept(now);
    }
    for (Connection& c : connections) _close(c);
    connections.clear();
  }

  void _accept(Clock::time_point now) {
    while (true) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;  // EAGAIN: none left; other errors: try again at the next poll
      if (!own_descriptor(fd)) {
        ::close(fd);
        continue;
      }
      no_sigpipe(fd);
      // At the limit the oldest connection makes room, so idle ones cannot keep the browser's
      // redirect out.
      if (connections.size() >= MAX_CONNECTIONS) {
        _close(connections.front());
        connections.pop_front();
      }
      Connection c;
      c.fd = fd;
      c.until = now + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(REQUEST_WITHIN));
      connections.push_back(std::move(c));
    }
  }

  void _read(Connection& c) {
    char buffer[4096];
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      _close(c);
      return;
    }
    c.in.append(buffer, static_cast<std::size_t>(n));
    auto end = c.in.find("\r\n\r\n");
    // Bare line feeds are accepted as the end of the head too.
    if (end == std::string::npos) end = c.in.find("\n\n");
    if (end == std::string::npos) {
      // Checked after each read of up to 4096 bytes, so `in` can pass MAX_HEAD by at most one
      // buffer.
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
        // An exception leaving the thread would end the process; the default answer is a 404.
        answer = Answer{};
      }
    }
    c.out = loopback::response_text(answer);
    c.answered = true;
    c.in.clear();
    // Tries to send at once; what the socket does not take waits for POLLOUT, and `sent` marks
    // where to go on.
    _write(c);
  }

  void _write(Connection& c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, SEND_FLAGS);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      c.sent += static_cast<std::size_t>(n);
    }
    // Sent (or the peer is gone): no more is read from this connection.
    ::shutdown(c.fd, SHUT_WR);
    _close(c);
  }

  // Setting -1 makes a second call harmless. Closing the same number twice could hit a descriptor
  // opened since.
  static void _close(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
};

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  auto fail = [] {
    throw AuthError("could not open the sign-in listener on this computer", "listener");
  };
  if (::pipe(impl_->wake) != 0) fail();
  if (!own_descriptor(impl_->wake[0]) || !own_descriptor(impl_->wake[1])) fail();
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (impl_->listen_fd < 0 || !own_descriptor(impl_->listen_fd)) fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port, which getsockname reads back below. The loopback
  // address keeps other computers from connecting.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail();
  if (::listen(impl_->listen_fd, 64) != 0) fail();
  socklen_t length = sizeof addr;
  if (::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) fail();
  impl_->port = ntohs(addr.sin_port);
  // Started last, since a failure after this would destroy a running std::thread and terminate the
  // process. The pointer stays valid because the destructor joins before `impl_` goes.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the byte is written, so the thread woken by the pipe sees it. The byte ends a poll
  // that could otherwise sleep for about a second.
  impl_->stop = true;
  char byte = 0;
  while (::write(impl_->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackServer::port() const { return impl_->port; }

}  // namespace trailvex
