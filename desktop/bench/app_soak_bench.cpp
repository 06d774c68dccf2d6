// The controller left running as a player leaves it for weeks, compressed: state polls,
// sign-ins started and cancelled, the sharing switch, and update passes, all at once against
// the dev server. Prints the thread count and the memory (Pss) at the start and at the end.
//
// Usage: app_soak_bench <dev server url> [polls signins toggles passes]
// The controller runs headless, in a temporary home folder, with the session in memory and a
// browser opener that opens nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "catalog.h"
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

// A tray icon and a notifier that keep nothing, so that only the controller's own memory
// is measured.
struct QuietTray : TrayIcon {
  void show() override {}
  void set_title(const std::string&) override {}
  void stop() override {}
  std::vector<std::string> menu_items() const override { return tray_menu_labels(); }
  bool activate(const std::string&) override { return false; }
};
struct QuietNotifier : Notifier {
  std::atomic<long> count{0};
  void notify(const std::string&, const std::string&) override { ++count; }
};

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
  fs::path home = fs::temp_directory_path() / ("trailvex-soak-" + std::to_string(::getpid()));
  fs::create_directories(home / "game" / "_classic_beta_" / "Interface" / "AddOns");
  ::setenv("HOME", home.c_str(), 1);

  Settings s;
  s.source = url + "/builds";
  s.server = url;
  s.game = (home / "game" / "_classic_beta_").string();
  s.skipped_signin = true;
  s.path = home / ".tolvane-coach-app" / "companion.json";
  auto settings = std::make_shared<SharedSettings>(s);
  auto account = std::make_shared<Account>(url, std::make_shared<MemoryStore>());
  auto updater = std::make_shared<Updater>(
      *settings, std::nullopt, [] { return false; }, STAMP, account.get());
  auto uploader = std::make_shared<Uploader>(*settings, account.get(), [] { return false; });

  TrayOptions options;
  options.settings = settings;
  options.account = account;
  options.updater = updater;
  options.uploader = uploader;
  options.make_window = false;
  options.shell.make_window = [](WindowSetup) -> std::unique_ptr<NativeWindow> { return nullptr; };
  options.shell.make_tray = [](TraySetup) { return std::make_unique<QuietTray>(); };
  options.shell.make_notifier = [] { return std::make_unique<QuietNotifier>(); };
  std::atomic<long> opened{0};
  options.open_browser = [&](const std::string&) { ++opened; };
  Tray tray(std::move(options));
  std::thread runner([&] { tray.run(); });

  // Warm up: the first pass and a first use of each action, so what a library keeps for
  // good from its first use is not counted as growth.
  auto passes_done = [&] { return updater->checked_at(); };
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
  tray.quit();
  runner.join();
  std::error_code ignored;
  fs::remove_all(home, ignored);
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
