// The page's once-a-second state poll, as the app answers it to the page in the player's
// browser, against the poll as it was when every answer was the whole document with both
// images in it (the reference, made in the same run from the same controller):
//   bytes   on the wire per answer (status line, headers and body) while nothing changes, and
//           when the document changed;
//   work    the app's processor time per answer (the document built, written out and tagged,
//           against it built with the images and written out);
// each with the ratio ours/reference, and the goal: at most 4 KB per unchanged answer.
// The controller runs headless against the dev server (headless_app.h), with a browser opener
// that opens nothing; the polls go to the real page server over 127.0.0.1.
//
// Usage: window_poll_bench <dev server url> [polls]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "headless_app.h"
#include "pageserver.h"
#include "tray.h"

namespace trailvex {
namespace {

using namespace std::chrono_literals;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One request on a connection of its own; the whole answer as it came (headers and body).
std::string round_trip(int port, const std::string& request) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(s, request.data() + sent, request.size() - sent, 0);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[65536];
    for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  ::close(s);
  return answer;
}

std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

struct Page {
  int port = 0;
  std::string session;  // what the launch page hands to the page's script

  std::string post(const std::string& method, const std::string& body) const {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return round_trip(
        port, "POST /api/" + method + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                  "\r\nX-Trailvex-Session: " + session +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
};

// The browser's first step: the launch address's page hands over the session.
Page open_page(const std::string& launch) {
  Page page;
  const std::string rest = launch.substr(std::string("http://127.0.0.1:").size());
  page.port = std::stoi(rest);
  const std::string path = rest.substr(rest.find('/'));
  const std::string answer = round_trip(
      page.port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port) +
                     "\r\nConnection: close\r\n\r\n");
  const std::string mark = "sessionStorage.setItem('trailvex','";
  const auto at = answer.find(mark);
  if (at != std::string::npos) page.session = answer.substr(at + mark.size(), 64);
  return page;
}

int bench(const std::string& url, long polls) {
  HeadlessApp app(url, "trailvex-poll", [](const std::string&) {});
  Tray& tray = app.tray();
  for (int i = 0; i < 3000 && !app.updater().checked_at(); ++i) std::this_thread::sleep_for(10ms);

  PageServer server(PageServer::Setup{[] { return std::string("<!doctype html>"); }, tray.api()});
  const Page page = open_page(server.launch_address());

  // ---- bytes ----
  const std::string first = page.post("state", "[\"\"]");
  const ordered_json tagged = parse_json(body_of(first)).value_or(ordered_json());
  const std::string tag = tagged.value("tag", "");
  const std::string unchanged = page.post("state", "[\"" + tag + "\"]");
  const std::string headers = unchanged.substr(0, unchanged.size() - body_of(unchanged).size());
  // The reference: the same answer with the whole document, the images written into it.
  ordered_json whole = tray.ui_state();
  whole["logo"] = tray.logo();
  whole["crest"] = tray.crest();
  const std::size_t reference = headers.size() + json_compact(whole).size();
  tray.checking = true;  // a pass starts: the document changes
  const std::string changed = page.post("state", "[\"" + tag + "\"]");
  tray.checking = false;
  const std::string image = page.post("image", json_compact(ordered_json::array({whole["logo"]})));
  if (tag.empty() || body_of(unchanged).find("\"state\"") != std::string::npos ||
      body_of(changed).find("\"state\"") == std::string::npos) {
    std::fprintf(stderr, "window_poll_bench: the page server did not answer as expected\n");
    return 1;
  }
  std::printf("state poll bytes per answer (headers and body), reference: the whole document\n");
  std::printf("  unchanged: ours %6zu B, reference %6zu B, ratio %.4f (goal <= 4096 B)\n",
              unchanged.size(), reference, double(unchanged.size()) / double(reference));
  std::printf("  changed:   ours %6zu B, reference %6zu B, ratio %.4f\n", changed.size(), reference,
              double(changed.size()) / double(reference));
  std::printf("  an image, asked once per page: %zu B\n", image.size());

  // ---- work ----
  const ordered_json held = ordered_json::array({tag});
  double t0 = thread_seconds();
  for (long i = 0; i < polls; ++i)
    if (tray.call("state", held).contains("state")) std::abort();
  const double ours = (thread_seconds() - t0) / double(polls);
  t0 = thread_seconds();
  std::size_t sink = 0;
  for (long i = 0; i < polls; ++i) {
    ordered_json doc = tray.ui_state();
    doc["logo"] = tray.logo();
    doc["crest"] = tray.crest();
    sink += json_compact(doc).size();
  }
  const double ref = (thread_seconds() - t0) / double(polls);
  std::printf(
      "app processor time per unchanged answer (%ld polls): ours %.1f us, reference %.1f us, "
      "ratio %.3f%s\n",
      polls, ours * 1e6, ref * 1e6, ours / ref, sink ? "" : " ");

  return 0;
}

}  // namespace
}  // namespace trailvex

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_poll_bench <dev server url> [polls]\n");
    return 2;
  }
  return trailvex::bench(argv[1], argc > 2 ? std::atol(argv[2]) : 2000);
}
