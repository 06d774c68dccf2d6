// The few socket calls the loopback listener makes, one form per system
// (loopback_posix.cpp, loopback_win.cpp). Every socket is non-blocking and is not
// inherited by the processes the app starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct sockaddr_in;

namespace trailvex::loopback {

#ifdef _WIN32
using Socket = std::uintptr_t;  // Winsock's SOCKET
constexpr Socket NO_SOCKET = ~Socket{0};
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
#endif

// A listening socket on 127.0.0.1 at a port the system picks, told through `port`. Throws
// Error (kind auth) code "listener" when it cannot be had.
Socket listen_on_loopback(int& port);
// The next connection waiting on the listener; NO_SOCKET when none is left (or accepting
// failed, which is tried again at the next wait).
Socket accept_from(Socket listener);
// What a receive or send did: a count of bytes, or one of these.
constexpr long WOULD_BLOCK = -1;
constexpr long GONE = -2;  // the peer closed, or the socket failed
long receive_some(Socket socket, char* buffer, std::size_t size);
long send_some(Socket socket, const char* data, std::size_t size);
// Who owns the other end of a connection to the listener, asked of the system once per
// connection: Linux's socket diagnostics (one netlink query by the connection's own addresses
// and ports, which finds the peer whatever its address family: an IPv6 socket that reached
// the IPv4 listener through ::ffff:127.0.0.1 included); Windows' table of TCP connections
// with their owning processes (read once per batch of accepted connections), then the owning
// process's user. Under Wine, whose users are the host's and whose table lists only Wine's
// own processes (slowly), the host's TCP tables, read once per batch, stand in. Used on the
// listener's thread only.
class PeerCheck {
 public:
  enum class Owner { THIS_USER, OTHER_USER, UNKNOWN };
  // Which question is asked: the system's own (above), or on Windows the table of connections
  // and owning processes even under Wine.
  enum class Ask { SYSTEM, PROCESS_TABLE };
  explicit PeerCheck(Ask ask = Ask::SYSTEM);  // never throws: a check that cannot be made
                                              // answers UNKNOWN
  ~PeerCheck();
  PeerCheck(const PeerCheck&) = delete;
  PeerCheck& operator=(const PeerCheck&) = delete;

  // The connections accepted from now on are a new batch: what was read for the last one is
  // stale.
  void new_batch();
  // UNKNOWN when the system could not be asked; a peer that is gone, or that the system does
  // not list, is OTHER_USER.
  Owner owner(Socket socket);

 private:
  struct State;
  // Under Wine: the owner from the host's tables.
  Owner _host_owner(const sockaddr_in& self, const sockaddr_in& peer);
  std::unique_ptr<State> state_;
};
// No more is sent on the socket.
void end_sending(Socket socket);
void close_socket(Socket socket);

// One socket waited on: for reading, or for writing once its answer is ready.
struct Watch {
  Socket socket;
  bool write = false;
  // Tells this socket from an earlier one that had the same number (the listener's is 0).
  std::uint64_t id = 0;
  bool ready = false;   // set by the wait: readable or writable as asked, or hung up
  bool failed = false;  // set by the wait: the socket is in error
};

// The listener thread's wait, which another thread can cut short. On Linux the sockets stay
// registered with the kernel from one wait to the next (epoll), so a wait costs what is
// ready, not what is open.
class Waiter {
 public:
  // Throws Error (kind auth) code "listener" when it cannot be made.
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Waits until a watched socket is ready, wake() is called or `ms` pass, whichever comes
  // first. It may return earlier (on Windows after 100 ms at the most, having no way to be
  // woken), so the caller looks at its own stop flag after each wait. False when the wait
  // itself failed.
  bool wait(std::vector<Watch>& watches, long long ms);
  // Safe from any thread.
  void wake();
  // The socket is about to be closed: it is no longer waited on. The waiting thread only.
  void forget(Socket socket);

 private:
  // What the system's wait keeps from one wait to the next (loopback_linux.cpp,
  // loopback_win.cpp).
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace trailvex::loopback
