// The loopback listener's socket calls on Windows: Winsock, non-blocking sockets not
// inherited by children, and WSAPoll. With no pipe to wake it, a wait lasts at most 100 ms,
// after which the listener's thread looks at its stop flag.
// winsock2.h before windows.h, which would bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
// iphlpapi.h after windows.h and winsock2.h, whose types it uses.
#include <iphlpapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <map>
#include <optional>
#include <vector>

#include "error.h"
#include "loopback_socket.h"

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

// Who is at the other end: the system's table of TCP connections with the process that owns
// each, read once per batch of accepted connections (again when a connection is newer than
// the copy), then that process's user, compared with this process's. A process this user
// may not look into belongs to someone else.
struct PeerCheck::State {
  std::vector<MIB_TCPROW_OWNER_PID> rows;  // the IPv4 table as last read
  std::vector<MIB_TCP6ROW_OWNER_PID> rows6;
  bool fresh = false;                        // read in this batch
  std::map<DWORD, PeerCheck::Owner> owners;  // by process, for this batch
  std::vector<BYTE> self;                    // this process's user (a TOKEN_USER)
  // Under Wine: the host's tables, for a peer that is no Windows process (pid 0).
  std::string host_tables;
  bool host_fresh = false;
  bool host = false;  // under Wine, asked of the host's tables
};

namespace {

template <typename Table, typename Row>
bool read_table(ULONG family, std::vector<Row>& rows) {
  std::vector<BYTE> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                         family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (result == NO_ERROR && !buffer.empty()) {
      const auto* table = reinterpret_cast<const Table*>(buffer.data());
      rows.assign(table->table, table->table + table->dwNumEntries);
      return true;
    }
    if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR) return false;
    buffer.resize(size + 64 * sizeof(Row));  // the table may grow before the next call
    size = static_cast<DWORD>(buffer.size());
  }
  return false;
}

// The user of a process's token, as a TOKEN_USER; empty when it cannot be read.
std::vector<BYTE> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  return ok ? user : std::vector<BYTE>();
}

bool same_user(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
  return !a.empty() && !b.empty() &&
         ::EqualSid(reinterpret_cast<const TOKEN_USER*>(a.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(b.data())->User.Sid);
}

// An IPv4 address as IPv6 writes it for a socket of both families: ::ffff:a.b.c.d.
bool mapped(const UCHAR (&v6)[16], DWORD v4) {
  static const UCHAR PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(PREFIX, PREFIX + 12, v6) && std::memcmp(v6 + 12, &v4, 4) == 0;
}

// A whole file read through Win32; nothing when it cannot be opened.
std::optional<std::string> read_whole(const wchar_t* path) {
  HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  ::CloseHandle(file);
  return text;
}

// Under Wine the other end may be a program of the host (a browser outside Wine), which no
// Windows table lists with a process: the host's own tables say which user owns it. This
// process's host user, from its status file; nothing outside Wine.
std::optional<std::string> host_uid() {
  auto status = read_whole(L"Z:\\proc\\self\\status");
  if (!status) return std::nullopt;
  auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = status->find_first_of("0123456789", at);
  std::size_t end = status->find_first_not_of("0123456789", start);
  if (start == std::string::npos) return std::nullopt;
  return status->substr(start, end - start);
}

std::string hex_word(std::uint32_t word) {
  char out[9];
  std::snprintf(out, sizeof out, "%08X", static_cast<unsigned>(word));
  return out;
}

// The user column of the host's line for the socket whose local end is `local` and remote end
// `remote`, as /proc/net/tcp and tcp6 write them; nothing when no line has them.
std::optional<std::string> host_owner(const std::string& tables, const std::string& local,
                                      const std::string& remote) {
  for (std::size_t at = tables.find(local + " " + remote); at != std::string::npos;
       at = tables.find(local + " " + remote, at + 1)) {
    if (at == 0 || tables[at - 1] != ' ') continue;
    std::size_t line_end = tables.find('\n', at);
    std::string rest =
        tables.substr(at, line_end == std::string::npos ? std::string::npos : line_end - at);
    // local remote state queues timer retransmits uid ...
    std::size_t field = 0, pos = 0;
    while (field < 6) {
      pos = rest.find_first_of(' ', pos);
      if (pos == std::string::npos) return std::nullopt;
      pos = rest.find_first_not_of(' ', pos);
      if (pos == std::string::npos) return std::nullopt;
      ++field;
    }
    return rest.substr(pos, rest.find(' ', pos) - pos);
  }
  return std::nullopt;
}

}  // namespace

PeerCheck::PeerCheck(Ask ask) : state_(std::make_unique<State>()) {
  state_->self = token_user(::GetCurrentProcess());
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  state_->host = ask == Ask::SYSTEM && ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

PeerCheck::~PeerCheck() = default;

void PeerCheck::new_batch() {
  state_->fresh = false;
  state_->host_fresh = false;
  state_->owners.clear();
}

PeerCheck::Owner PeerCheck::owner(Socket socket) {
  sockaddr_in self{}, peer{};
  int n = sizeof self, m = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&self), &n) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &m) != 0)
    return Owner::OTHER_USER;  // the peer is gone already
  if (self.sin_family != AF_INET || peer.sin_family != AF_INET) return Owner::UNKNOWN;
  if (state_->host) return _host_owner(self, peer);
  if (state_->self.empty()) return Owner::UNKNOWN;
  // The peer's row: its local end is our remote one. Ports are in network order in the
  // table's low 16 bits.
  auto find = [&]() -> std::optional<DWORD> {
    for (const auto& row : state_->rows)
      if (row.dwLocalAddr == peer.sin_addr.s_addr && row.dwRemoteAddr == self.sin_addr.s_addr &&
          (row.dwLocalPort & 0xffff) == peer.sin_port &&
          (row.dwRemotePort & 0xffff) == self.sin_port)
        return row.dwOwningPid;
    for (const auto& row : state_->rows6)
      if (mapped(row.ucLocalAddr, peer.sin_addr.s_addr) &&
          mapped(row.ucRemoteAddr, self.sin_addr.s_addr) &&
          (row.dwLocalPort & 0xffff) == peer.sin_port &&
          (row.dwRemotePort & 0xffff) == self.sin_port)
        return row.dwOwningPid;
    return std::nullopt;
  };
  std::optional<DWORD> pid = state_->fresh ? find() : std::nullopt;
  if (!pid) {
    if (!read_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, state_->rows)) return Owner::UNKNOWN;
    if (!read_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, state_->rows6)) state_->rows6.clear();
    state_->fresh = true;
    pid = find();
  }
  if (!pid) return Owner::OTHER_USER;       // not listed: gone, or hidden from this user
  if (*pid == 0) return Owner::OTHER_USER;  // no process: nothing of this user's
  if (*pid == ::GetCurrentProcessId()) return Owner::THIS_USER;
  if (auto known = state_->owners.find(*pid); known != state_->owners.end()) return known->second;
  Owner owner = Owner::OTHER_USER;
  if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid)) {
    if (same_user(token_user(process), state_->self)) owner = Owner::THIS_USER;
    ::CloseHandle(process);
  }
  state_->owners[*pid] = owner;
  return owner;
}

void end_sending(Socket socket) { ::shutdown(socket, SD_SEND); }

void close_socket(Socket socket) { ::closesocket(socket); }

// Each wait names its sockets afresh (WSAPoll): nothing is kept between waits.
struct Waiter::State {};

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

// Each wait names its sockets afresh: nothing is kept between waits.
void Waiter::forget(Socket) {}

// Under Wine: the user of the host's socket at the other end, from the host's tables (read
// once per batch, again for a connection newer than the copy).
PeerCheck::Owner PeerCheck::_host_owner(const sockaddr_in& self, const sockaddr_in& peer) {
  static const std::optional<std::string> uid = host_uid();
  if (!uid) return Owner::UNKNOWN;
  const std::string port_self = hex_word(ntohs(self.sin_port)).substr(4),
                    port_peer = hex_word(ntohs(peer.sin_port)).substr(4);
  const std::string mapped_prefix = "0000000000000000FFFF0000";
  const std::string local4 = hex_word(peer.sin_addr.s_addr) + ":" + port_peer,
                    remote4 = hex_word(self.sin_addr.s_addr) + ":" + port_self;
  const std::string local6 = mapped_prefix + local4, remote6 = mapped_prefix + remote4;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!state_->host_fresh || attempt == 1) {
      state_->host_tables = read_whole(L"Z:\\proc\\net\\tcp").value_or("") + "\n" +
                            read_whole(L"Z:\\proc\\net\\tcp6").value_or("");
      state_->host_fresh = true;
    }
    auto owner = host_owner(state_->host_tables, local4, remote4);
    if (!owner) owner = host_owner(state_->host_tables, local6, remote6);
    if (owner) return *owner == *uid ? Owner::THIS_USER : Owner::OTHER_USER;
  }
  return Owner::OTHER_USER;
}

}  // namespace trailvex::loopback
