// Another user of this computer, as the tests play it: a forked child that takes uid and gid
// 65534 (nobody) and talks to a loopback port the way any local program could, over IPv4 and
// over IPv6 sockets. Tests run as root; without root the cases are skipped by the caller.
#pragma once

#include <string>

namespace trailvex::testing {

// How the child reaches 127.0.0.1:<port>.
enum class Route {
  IPV4,           // an AF_INET socket to 127.0.0.1
  IPV6_MAPPED,    // an AF_INET6 socket to ::ffff:127.0.0.1
  IPV6_LOOPBACK,  // an AF_INET6 socket to ::1
};
const char* route_name(Route route);

// A socket of this process connected to 127.0.0.1:<port> over `route`; `connected` says whether
// the connect succeeded. The caller closes the socket (it is -1 only when none could be made).
int connect_over(Route route, int port, bool* connected);

// What a connection from this process over `route` gets back for `request` before the server
// closes it (or 10 s pass); nothing when it cannot connect. `connected` tells which.
std::string exchange_over(Route route, int port, const std::string& request,
                          bool* connected = nullptr);

// The same from a child running as uid 65534: what came back, and whether it connected.
struct OtherUserAnswer {
  bool ran = false;  // the child could take the other user's identity and report
  bool connected = false;
  std::string answer;
};
OtherUserAnswer exchange_as_other_user(Route route, int port, const std::string& request);

// True when this process may run a child as another user (root, outside ThreadSanitizer).
bool can_be_other_user();

}  // namespace trailvex::testing
