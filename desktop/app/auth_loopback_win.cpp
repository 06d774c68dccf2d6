// The loopback listener's socket calls on Windows: Winsock, non-blocking sockets not
// inherited by children, and WSAPoll. With no pipe to wake it, a wait lasts at most 100 ms,
// after which the listener's thread looks at its stop flag.
// winsock2.h before windows.h, which would bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>

#include "auth.h"
#include "auth_loopback_socket.h"

namespace trailvex::loopback {

namespace {

// The longest a wait may last before the stop flag is looked at again.
constexpr long long WAKE_EVERY_MS = 100;

bool own_socket(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0 &&
         ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

bool would_block() {
  int error = ::WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

// Winsock is started once for the process and never stopped.
bool winsock() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

[[noreturn]] void no_listener() {
  throw Error(Error::Kind::auth, "could not open the sign-in listener on this computer")
      .with_code("listener");
}

}  // namespace

Socket listen_on_loopback(int& port) {
  if (!winsock()) no_listener();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) no_listener();
  auto fail = [s] {
    ::closesocket(s);
    no_listener();
  };
  if (!own_socket(s)) fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail();
  if (::listen(s, SOMAXCONN) != 0) fail();
  int length = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) fail();
  port = ntohs(addr.sin_port);
  return s;
}

Socket accept_from(Socket listener) {
  while (true) {
    SOCKET s = ::accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return NO_SOCKET;  // none left; other errors: at the next wait
    if (own_socket(s)) return s;
    ::closesocket(s);
  }
}

long receive_some(Socket socket, char* buffer, std::size_t size) {
  int n = ::recv(socket, buffer, static_cast<int>(size), 0);
  if (n == SOCKET_ERROR && would_block()) return WOULD_BLOCK;
  return n <= 0 ? GONE : n;
}

long send_some(Socket socket, const char* data, std::size_t size) {
  int n = ::send(socket, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
  if (n == SOCKET_ERROR && would_block()) return WOULD_BLOCK;
  return n <= 0 ? GONE : n;
}

// Windows could tell through the owning process of the other end; not asked here.
bool peer_is_other_user(Socket) { return false; }

void end_sending(Socket socket) { ::shutdown(socket, SD_SEND); }

void close_socket(Socket socket) { ::closesocket(socket); }

Waiter::Waiter() = default;

Waiter::~Waiter() = default;

bool Waiter::wait(std::vector<Watch>& watches, long long ms) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(watches.size());
  for (const Watch& w : watches)
    fds.push_back({w.socket, static_cast<short>(w.write ? POLLWRNORM : POLLRDNORM), 0});
  int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()),
                        static_cast<INT>(std::clamp<long long>(ms, 0, WAKE_EVERY_MS)));
  if (ready == SOCKET_ERROR) return false;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    short events = fds[i].revents;
    watches[i].failed = (events & (POLLERR | POLLNVAL)) != 0;
    watches[i].ready = (events & ((watches[i].write ? POLLWRNORM : POLLRDNORM) | POLLHUP)) != 0;
  }
  return true;
}

// The wait ends within WAKE_EVERY_MS on its own.
void Waiter::wake() {}

}  // namespace trailvex::loopback
