// The loopback listener's wait on Linux, and who is at the other end of a connection.
//
// The wait: epoll, with every socket registered once and changed only when what it waits
// for changes, so that a wait with a hundred open connections costs what is ready; a pipe
// wakes it for answers made on other threads and for the close.
//
// Who is at the other end: the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG), asked for the one socket whose local address and port are
// our peer's and whose remote ones are ours. The kernel finds it by that 4-tuple in its table
// of connections, so the cost stays the same however many connections (TIME_WAIT included)
// the computer holds, and an IPv6 socket that reached the IPv4 listener through
// ::ffff:127.0.0.1 is found as well: it is filed under its IPv4 addresses.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.h"
#include "loopback_socket.h"

namespace trailvex::loopback {

namespace {

[[noreturn]] void no_waiter() {
  throw Error(Error::Kind::auth, "could not open the sign-in listener on this computer")
      .with_code("listener");
}

}  // namespace

// The sockets stay registered with epoll from one wait to the next; a pipe wakes the wait.
struct Waiter::State {
  int pipe[2] = {-1, -1};
  int epoll = -1;
  struct Registered {
    std::uint64_t id = 0;
    unsigned events = 0;  // 0: not registered
    std::uint64_t seen = 0;
  };
  std::vector<Registered> registered;  // by descriptor
  std::vector<std::size_t> slot;       // by descriptor: 1 + the watch's index in this wait
  std::uint64_t turn = 0;
};

Waiter::Waiter() : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (::pipe2(s.pipe, O_CLOEXEC | O_NONBLOCK) != 0) no_waiter();
  s.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = s.pipe[0];
  if (s.epoll < 0 || ::epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.pipe[0], &wake) != 0) {
    for (int fd : {s.pipe[0], s.pipe[1], s.epoll})
      if (fd >= 0) ::close(fd);
    no_waiter();
  }
}

Waiter::~Waiter() {
  const State& s = *state_;
  for (int fd : {s.pipe[0], s.pipe[1], s.epoll})
    if (fd >= 0) ::close(fd);
}

bool Waiter::wait(std::vector<Watch>& watches, long long ms) {
  State& s = *state_;
  ++s.turn;
  // The registrations brought in line with this wait's watches. A socket closed since the
  // last wait was forgotten before its close; one with the same number but another id is new.
  for (std::size_t i = 0; i < watches.size(); ++i) {
    Watch& w = watches[i];
    w.ready = w.failed = false;
    if (w.socket < 0) continue;
    const auto fd = static_cast<std::size_t>(w.socket);
    if (fd >= s.registered.size()) {
      s.registered.resize(fd + 1);
      s.slot.resize(fd + 1);
    }
    State::Registered& r = s.registered[fd];
    const unsigned events = (w.write ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
    epoll_event e{};
    e.events = events;
    e.data.fd = w.socket;
    if (r.events == 0 || r.id != w.id) {
      if (::epoll_ctl(s.epoll, EPOLL_CTL_ADD, w.socket, &e) != 0 &&
          (errno != EEXIST || ::epoll_ctl(s.epoll, EPOLL_CTL_MOD, w.socket, &e) != 0)) {
        w.failed = true;
        continue;
      }
    } else if (r.events != events && ::epoll_ctl(s.epoll, EPOLL_CTL_MOD, w.socket, &e) != 0) {
      w.failed = true;
      continue;
    }
    r = {w.id, events, s.turn};
    s.slot[fd] = i + 1;
  }
  // A socket not watched this time (it waits for its answer; it is still open, since every
  // close is told through forget) stops being reported.
  for (std::size_t fd = 0; fd < s.registered.size(); ++fd) {
    State::Registered& r = s.registered[fd];
    if (r.events != 0 && r.seen != s.turn) {
      ::epoll_ctl(s.epoll, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
      r = {};
    }
  }
  epoll_event ready[256];
  int n =
      ::epoll_wait(s.epoll, ready, 256, static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30)));
  if (n < 0) return errno == EINTR;
  for (int k = 0; k < n; ++k) {
    const int fd = ready[k].data.fd;
    if (fd == s.pipe[0]) {  // the wake-ups so far are seen: the pipe is emptied
      char bytes[64];
      while (::read(s.pipe[0], bytes, sizeof bytes) > 0) {
      }
      continue;
    }
    if (fd < 0 || static_cast<std::size_t>(fd) >= s.slot.size()) continue;
    std::size_t slot = s.slot[static_cast<std::size_t>(fd)];
    if (slot == 0 || slot > watches.size() || watches[slot - 1].socket != fd) continue;
    Watch& w = watches[slot - 1];
    const unsigned events = ready[k].events;
    w.failed = (events & EPOLLERR) != 0;
    w.ready = (events & ((w.write ? EPOLLOUT : EPOLLIN) | EPOLLHUP | EPOLLRDHUP)) != 0;
  }
  for (const Watch& w : watches)
    if (w.socket >= 0 && static_cast<std::size_t>(w.socket) < s.slot.size())
      s.slot[static_cast<std::size_t>(w.socket)] = 0;
  return true;
}

void Waiter::forget(Socket socket) {
  State& s = *state_;
  if (socket < 0 || static_cast<std::size_t>(socket) >= s.registered.size()) return;
  State::Registered& r = s.registered[static_cast<std::size_t>(socket)];
  if (r.events != 0) ::epoll_ctl(s.epoll, EPOLL_CTL_DEL, socket, nullptr);
  r = {};
}

void Waiter::wake() {
  const State& s = *state_;
  char byte = 0;
  while (::write(s.pipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

struct PeerCheck::State {
  int fd = -1;
  unsigned sequence = 0;
};

PeerCheck::PeerCheck(Ask) : state_(std::make_unique<State>()) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return;
  // The kernel answers while the request is sent; the limit is only for a kernel that
  // does not answer at all.
  timeval limit{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  state_->fd = fd;
}

PeerCheck::~PeerCheck() {
  if (state_->fd >= 0) ::close(state_->fd);
}

void PeerCheck::new_batch() {}

namespace {

// A socket the kernel knows the user of: one in the time-wait table, or a request not yet
// accepted, is reported without one.
bool has_owner(unsigned char state) {
  return state != TCP_TIME_WAIT && state != TCP_LISTEN && state != TCP_SYN_RECV &&
         state != TCP_CLOSE;
}

}  // namespace

PeerCheck::Owner PeerCheck::owner(Socket socket) {
  if (state_->fd < 0) return Owner::UNKNOWN;
  sockaddr_in self{}, peer{};
  socklen_t n = sizeof self, m = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&self), &n) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &m) != 0)
    return Owner::OTHER_USER;  // the peer is gone already
  if (self.sin_family != AF_INET || peer.sin_family != AF_INET) return Owner::UNKNOWN;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its addresses: no dump
  message.header.nlmsg_seq = ++state_->sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's socket: its local end is our remote one, and the other way round.
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = self.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = self.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(state_->fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return Owner::UNKNOWN;

  alignas(nlmsghdr) char buffer[8192];
  while (true) {
    ssize_t got = ::recv(state_->fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Owner::UNKNOWN;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != state_->sequence) continue;  // a late answer to an earlier question
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Owner::UNKNOWN;
        int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        // No such socket: whoever connected is gone. Anything else: the kernel cannot say.
        return error == ENOENT ? Owner::OTHER_USER : Owner::UNKNOWN;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Owner::UNKNOWN;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only the socket asked for counts (never a listener the kernel fell back to).
      if (found->id.idiag_sport != peer.sin_port || found->id.idiag_dport != self.sin_port ||
          !has_owner(found->idiag_state))
        return Owner::OTHER_USER;
      return found->idiag_uid == ::geteuid() ? Owner::THIS_USER : Owner::OTHER_USER;
    }
  }
}

}  // namespace trailvex::loopback
