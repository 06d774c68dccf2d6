// The controller left running as a player leaves it for weeks, compressed: state polls,
// sign-ins started and cancelled, the sharing switch, and update passes, all at once against
// the dev server. Prints the thread count and the memory (Pss) at the start and at the end.
//
// Usage: app_soak_bench <dev server url> [polls signins toggles passes]
// The controller runs headless (headless_app.h), with a browser opener that counts and opens
// nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "catalog.h"
#include "headless_app.h"
#include "tray.h"

namespace trailvex {
namespace {

using namespace std::chrono_literals;

int task_count() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

long pss_kb() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  return -1;
}

template <class F>
bool eventually(F done, double seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

int soak(const std::string& url, long polls, long signins, long toggles, long passes) {
  std::atomic<long> opened{0};
  HeadlessApp app(url, "trailvex-soak", [&](const std::string&) { ++opened; });
  Tray& tray = app.tray();
  Updater& updater = app.updater();

  // Warm up: the first pass and a first use of each action, so what a library keeps for
  // good from its first use is not counted as growth.
  auto passes_done = [&] { return updater.checked_at(); };
  eventually([&] { return passes_done().has_value(); }, 60);
  tray.call("state", ordered_json::array());
  tray.set_sharing(false);
  tray.set_sharing(true);
  tray.sign_in();
  eventually([&] { return tray.signin().url.has_value(); });
  tray.cancel_signin();
  eventually([&] { return !tray.signin().busy; });
  eventually([&] { return tray.live_threads() == 2; });  // the two loops
  std::this_thread::sleep_for(500ms);
  const int tasks_start = task_count();
  const long pss_start = pss_kb();
  std::printf("start: %d threads, %.1f MB Pss\n", tasks_start, pss_start / 1024.0);
  std::fflush(stdout);

  auto began = std::chrono::steady_clock::now();
  std::thread poller([&] {
    for (long i = 0; i < polls; ++i) {
      tray.call("state", ordered_json::array());
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::thread signer([&] {
    for (long i = 0; i < signins; ++i) {
      tray.sign_in();
      eventually([&] { return tray.signin().url.has_value(); });
      tray.cancel_signin();
      eventually([&] { return !tray.signin().busy; });
    }
  });
  std::thread toggler([&] {
    for (long i = 0; i < toggles; ++i) {
      tray.set_sharing(i % 2 == 1);
      std::this_thread::sleep_for(5ms);
    }
  });
  // A pass at once after each one ends: "Check now" as the shortened pass interval.
  long passes_seen = 0;
  std::optional<double> last = passes_done();
  while (passes_seen < passes) {
    tray.wake.set();
    if (!eventually([&] { return passes_done() != last; }, 60)) break;
    last = passes_done();
    ++passes_seen;
  }
  poller.join();
  signer.join();
  toggler.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  eventually([&] { return tray.live_threads() == 2; });
  std::this_thread::sleep_for(500ms);
  const int tasks_end = task_count();
  const long pss_end = pss_kb();
  std::printf(
      "end:   %d threads, %.1f MB Pss  (%ld polls, %ld sign-ins started and cancelled, "
      "%ld sharing toggles, %ld passes in %.0f s; %ld browser opens)\n",
      tasks_end, pss_end / 1024.0, polls, signins, toggles, passes_seen, took, opened.load());
  double growth = (pss_end - pss_start) / 1024.0;
  std::printf("soak: threads %+d (goal: back to the start), Pss %+.1f MB (goal < 5 MB)%s\n",
              tasks_end - tasks_start, growth,
              tasks_end <= tasks_start && growth < 5 ? "" : "  -- goal missed");
  return passes_seen == passes ? 0 : 1;
}

}  // namespace
}  // namespace trailvex

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: app_soak_bench <dev server url> [polls signins toggles passes]\n");
    return 2;
  }
  auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  return trailvex::soak(argv[1], arg(2, 10000), arg(3, 500), arg(4, 500), arg(5, 1000));
}
