// Another local user's connections, from a forked child that drops to uid 65534.
#include "kit/other_user.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trailvex::testing {

const char* route_name(Route route) {
  switch (route) {
    case Route::IPV4: return "IPv4 127.0.0.1";
    case Route::IPV6_MAPPED: return "IPv6 ::ffff:127.0.0.1";
    case Route::IPV6_LOOPBACK: return "IPv6 ::1";
  }
  return "?";
}

// The descriptor is returned even when the connect failed, so the caller has to close it in both
// cases and must look at `connected`, not at the descriptor, to learn the outcome.
int connect_over(Route route, int port, bool* connected) {
  int fd = -1;
  int ok = -1;
  if (route == Route::IPV4) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // With IPV6_V6ONLY off, an IPv6 socket may use a mapped address, which is how IPV6_MAPPED
    // reaches an IPv4 listener.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, route == Route::IPV6_MAPPED ? "::ffff:127.0.0.1" : "::1",
                &addr.sin6_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (connected) *connected = ok == 0;
  return fd;
}

std::string exchange_over(Route route, int port, const std::string& request, bool* connected) {
  bool ok = false;
  const int fd = connect_over(route, port, &ok);
  if (connected) *connected = ok;
  std::string answer;
  if (ok) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The limit holds for each recv, not for the whole answer. A timeout gives -1 and a close by
    // the server gives 0; both end the loop and keep what has arrived.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    long n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

bool can_be_other_user() {
#ifdef __SANITIZE_THREAD__
  return false;  // a fork of a threaded process is not run under ThreadSanitizer
#else
  return ::geteuid() == 0;
#endif
}

// The child reports through a pipe: one flag byte, then the raw answer. The parent reads to the
// end before it waits, since a child with more to write than the pipe holds would otherwise block
// for good.
OtherUserAnswer exchange_as_other_user(Route route, int port, const std::string& request) {
  OtherUserAnswer out;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return out;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The order matters: setgroups and setgid need root's rights, which setuid gives up, so setuid
    // comes last.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    if (::geteuid() != 65534) _exit(3);
    bool connected = false;
    std::string answer = exchange_over(route, port, request, &connected);
    char flag = connected ? '1' : '0';
    (void)!::write(pipe_fds[1], &flag, 1);
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    // _exit skips the exit handlers and stream flushes that the child inherited from the test
    // program.
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buffer[4096];
  long n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // An empty report means that not even the flag arrived, so `ran` stays false. Otherwise "1abc"
  // is split into connected = true and the answer "abc".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.empty()) return out;
  out.ran = true;
  out.connected = got[0] == '1';
  out.answer = got.substr(1);
  return out;
}

}  // namespace trailvex::testing
