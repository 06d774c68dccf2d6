// The page server against Python's http.server, in one run: both serve the same state
// document to `POST /api/state`, on keep-alive connections, to 1, 10 and 100 clients at once
// (each client one connection, asking again as soon as it has its answer, as many open pages
// would). Prints, for each count, p50 and p99 of ours and of the reference and the ratios
// ours/reference, and the requests that failed. Then 10,000 connections are opened, asked
// once and closed (each leaves a TIME_WAIT entry behind, which a check that scans the
// system's table of connections would pay for), and ours is measured again at 10 clients:
// the ratio after/before says whether it slowed down.
//
// The reference is ThreadingHTTPServer with HTTP/1.1 (so that it keeps connections, as ours
// does for the page) and Nagle's algorithm off (else each answer, written as head then body,
// waits 40 ms for the client's delayed ACK), answering with the same bytes and no logging.
//
// With TRAILVEX_BENCH_SMOKE set, small counts (scripts/test runs it so: no figure is judged
// there, the benchmark only has to run through).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pageserver.h"
#include "system_json.h"

namespace {

using namespace trailvex;
using Clock = std::chrono::steady_clock;

const bool SMOKE = std::getenv("TRAILVEX_BENCH_SMOKE") != nullptr;
const int REQUESTS = SMOKE ? 200 : 20000;  // per client count, over all its clients
const int CLOSED = SMOKE ? 300 : 10000;

// A state document of the size the page polls while nothing changes (a few kilobytes).
std::string state_body() {
  std::string body = "{\"version\":\"1.0.0\",\"account\":{\"name\":\"Aerin\"},\"addons\":[";
  for (int i = 0; i < 24; ++i) {
    if (i) body += ",";
    body += "{\"id\":\"addon-" + std::to_string(i) +
            "\",\"name\":\"Trailvex Route Pack\",\"wanted\":true,\"installed\":\"1.4." +
            std::to_string(i) + "\",\"status\":\"Up to date\",\"notes\":\"\"}";
  }
  return body + "],\"settings\":{\"sharing\":true,\"start\":false}}";
}

// Python's http.server, serving `body` (in a file) at POST anywhere; prints its port.
const char* REFERENCE = R"PY(
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
body = open(sys.argv[1], 'rb').read()
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    disable_nagle_algorithm = True
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', 0)))
        self.send_response(200)
        self.send_header('Content-Type', 'application/json; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
ThreadingHTTPServer.daemon_threads = True
server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.request_queue_size = 1024
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

struct Reference {
  pid_t pid = -1;
  int port = 0;
};

Reference start_reference(const std::string& body_file) {
  int out[2];
  if (::pipe(out) != 0) std::exit(2);
  Reference r;
  r.pid = ::fork();
  if (r.pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("python3", "python3", "-c", REFERENCE, body_file.c_str(), nullptr);
    _exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  r.port = line.empty() ? 0 : std::atoi(line.c_str());
  return r;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request and its whole answer on `fd`; false when it failed or was not a 200.
bool ask(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<long>(request.size()))
    return false;
  buffer.clear();
  std::size_t need = std::string::npos;
  char chunk[65536];
  while (need == std::string::npos || buffer.size() < need) {
    long n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, n);
    if (need == std::string::npos) {
      auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto at = buffer.find("Content-Length: ");
      if (at == std::string::npos || at > end) return false;
      need = end + 4 + std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    }
  }
  return buffer.compare(0, 12, "HTTP/1.1 200") == 0;
}

struct Figures {
  double p50_ms = 0, p99_ms = 0;
  int failed = 0;
};

// `clients` connections asking at once until `REQUESTS` answers came in all.
Figures measure(int port, const std::string& request, int clients) {
  std::atomic<int> left{REQUESTS};
  std::atomic<int> failed{0};
  std::vector<std::vector<double>> times(clients);
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k)
    threads.emplace_back([&, k] {
      int fd = connect_to(port);
      std::string buffer;
      while (left.fetch_sub(1) > 0) {
        if (fd < 0) fd = connect_to(port);
        auto start = Clock::now();
        if (fd < 0 || !ask(fd, request, buffer)) {
          ++failed;
          if (fd >= 0) ::close(fd);
          fd = -1;
          continue;
        }
        times[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      if (fd >= 0) ::close(fd);
    });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failed = failed;
  if (!all.empty()) {
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

}  // namespace

int main() {
  const std::string body = state_body();
  // The bridge hands back the document it holds, as the app's state call does while nothing
  // changed; the server writes it out for each answer.
  const ordered_json document = ordered_json::parse(body);
  Bridge bridge{
      {"state"}, [&](const std::string&, const ordered_json&) { return document; }, {"state"}};
  PageServer server({[] { return std::string("<!doctype html>"); }, bridge});
  const std::string launch = server.launch_address();
  const int ours = server.port();
  // The session, as the launch page hands it to the page.
  std::string session;
  {
    int fd = connect_to(ours);
    const std::string get = "GET " + launch.substr(launch.find("/launch/")) +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ours) +
                            "\r\nConnection: close\r\n\r\n";
    std::string answer;
    ask(fd, get, answer);
    ::close(fd);
    std::smatch found;
    if (std::regex_search(answer, found, std::regex("setItem\\('trailvex','([0-9a-f]{64})'\\)")))
      session = found[1].str();
  }
  if (session.empty()) {
    std::fprintf(stderr, "pageserver_bench: no session from the launch page\n");
    return 1;
  }
  // The app answers with the document as its JSON writer sets it out; the reference gets
  // exactly those bytes.
  const std::string served = json_compact(ordered_json::parse(body));
  char body_file[] = "/tmp/trailvex-bench-body-XXXXXX";
  int body_fd = ::mkstemp(body_file);
  if (body_fd < 0 ||
      ::write(body_fd, served.data(), served.size()) != static_cast<long>(served.size()))
    return 1;
  ::close(body_fd);
  Reference reference = start_reference(body_file);
  if (reference.port <= 0) {
    std::fprintf(stderr, "pageserver_bench: python3's http.server did not start\n");
    return 1;
  }

  auto request_for = [&](int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return "POST /api/state HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nX-Trailvex-Session: " + session +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
  };
  const std::string ask_ours = request_for(ours), ask_reference = request_for(reference.port);

  std::printf("page server: POST /api/state, %zu-byte answer, %d requests per count, keep-alive\n",
              served.size(), REQUESTS);
  std::printf("%8s %12s %12s %12s %12s %9s %9s %7s\n", "clients", "ours p50 ms", "ref p50 ms",
              "ours p99 ms", "ref p99 ms", "p50 ratio", "p99 ratio", "failed");
  int failures = 0;
  Figures before10;
  for (int clients : {1, 10, 100}) {
    Figures a = measure(ours, ask_ours, clients);
    Figures b = measure(reference.port, ask_reference, clients);
    if (clients == 10) before10 = a;
    failures += a.failed;
    std::printf("%8d %12.3f %12.3f %12.3f %12.3f %9.2f %9.2f %7d\n", clients, a.p50_ms, b.p50_ms,
                a.p99_ms, b.p99_ms, b.p50_ms > 0 ? a.p50_ms / b.p50_ms : 0,
                b.p99_ms > 0 ? a.p99_ms / b.p99_ms : 0, a.failed);
  }

  // Connections opened, asked once and closed, as pages without keep-alive would make.
  const std::string once =
      ask_ours.substr(0, ask_ours.find("\r\n\r\n")) + "\r\nConnection: close\r\n\r\n[]";
  int closed_failed = 0;
  for (int i = 0; i < CLOSED; ++i) {
    int fd = connect_to(ours);
    std::string buffer;
    if (fd < 0 || !ask(fd, once, buffer)) ++closed_failed;
    if (fd >= 0) ::close(fd);
  }
  Figures after10 = measure(ours, ask_ours, 10);
  failures += closed_failed + after10.failed;
  std::printf(
      "after %d closed connections, 10 clients: ours p50 %.3f ms (before %.3f, ratio %.2f), "
      "p99 %.3f ms (before %.3f, ratio %.2f), failed %d\n",
      CLOSED, after10.p50_ms, before10.p50_ms,
      before10.p50_ms > 0 ? after10.p50_ms / before10.p50_ms : 0, after10.p99_ms, before10.p99_ms,
      before10.p99_ms > 0 ? after10.p99_ms / before10.p99_ms : 0, closed_failed + after10.failed);

  ::kill(reference.pid, SIGTERM);
  ::waitpid(reference.pid, nullptr, 0);
  ::unlink(body_file);
  std::printf("failed requests of ours: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
