// The loopback listener's socket calls on POSIX systems: non-blocking descriptors closed on
// exec. The wait is in loopback_linux.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "error.h"
#include "loopback_socket.h"

namespace trailvex::loopback {

namespace {

#ifdef MSG_NOSIGNAL
// A send to a peer that has closed then fails with EPIPE; without the flag it would raise SIGPIPE,
// which ends the process by default.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

// The status flags are read first so that adding O_NONBLOCK keeps the others. On false the
// descriptor is still open and the caller closes it.
bool own_descriptor(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

void no_sigpipe(int fd) {
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
  (void)fd;
#endif
}

[[noreturn]] void no_listener() {
  throw Error(Error::Kind::auth, "could not open the sign-in listener on this computer")
      .with_code("listener");
}

}  // namespace

Socket listen_on_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) no_listener();
  // Closes the descriptor before throwing, since nothing else owns it yet.
  auto fail = [fd] {
    ::close(fd);
    no_listener();
  };
  if (!own_descriptor(fd)) fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail();
  // A burst of polls from open pages must not overflow into SYN cookies and reset connections.
  if (::listen(fd, SOMAXCONN) != 0) fail();
  socklen_t length = sizeof addr;
  // Binding to port 0 lets the system choose, so the real port has to be read back; `port` is
  // untouched on failure.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) fail();
  port = ntohs(addr.sin_port);
  return fd;
}

Socket accept_from(Socket listener) {
  while (true) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return NO_SOCKET;  // EAGAIN: none left; other errors: again at the next wait
    if (own_descriptor(fd)) {
      no_sigpipe(fd);
      return fd;
    }
    ::close(fd);
  }
}

long receive_some(Socket socket, char* buffer, std::size_t size) {
  ssize_t n = ::recv(socket, buffer, size, 0);
  // An interrupted read is not retried here, unlike in send_some: the data stays queued for the
  // next call.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return WOULD_BLOCK;
  // Zero means the peer ended its side, so `size` must be above 0 or a live connection would read
  // as GONE.
  return n <= 0 ? GONE : static_cast<long>(n);
}

// May take only part: if 1000 of 5000 bytes are returned, the caller still has 4000 to send.
long send_some(Socket socket, const char* data, std::size_t size) {
  while (true) {
    ssize_t n = ::send(socket, data, size, SEND_FLAGS);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WOULD_BLOCK;
    return n <= 0 ? GONE : static_cast<long>(n);
  }
}

// Receiving still works afterwards, and the descriptor still needs close_socket.
void end_sending(Socket socket) { ::shutdown(socket, SHUT_WR); }

void close_socket(Socket socket) { ::close(socket); }

}  // namespace trailvex::loopback
