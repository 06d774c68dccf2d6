// The real GTK window, web view, tray menu and notifier under Xvfb (scripts/with-session).
//
// The process's main thread runs the GTK loop (NativeWindow::run) while a driver thread
// waits for what the page reports through the bridge and then ends the loop.
#include "trailvex_paths.h"
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <set>
#include <thread>

#include "kit/checks.h"
#include "kit/own_session_bus.h"
#include "kit/session_bus.h"
#include "kit/stand_in_tools.h"
#include "kit/temp_dir.h"
#include "desktop_testing.h"
#include "shell_gtk.h"
#include "system_testing.h"
#include "window.h"

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <gdk/gdkx.h>

namespace trailvex {
namespace {

using namespace std::chrono_literals;

constexpr auto LONG = 90s;  // generous: a loaded 2-core machine starts WebKit slowly

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// Every test here talks to a session bus of the program's own (the notifier's stand-in
// service takes its name there, whatever the machine has installed).
[[maybe_unused]] ::testing::Environment* const OWN_SESSION_BUS =
    ::testing::AddGlobalTestEnvironment(new testing::OwnSessionBus);

// What the page sent through the bridge, in order.
class Recorder {
 public:
  ordered_json call(const std::string& method, const ordered_json& args) {
    std::lock_guard lock(mutex_);
    calls_.push_back({{"method", method}, {"args", args}, {"main", gtk_on_main_thread()}});
    changed_.notify_all();
    if (method == "echo") return {{"args", args}};
    if (method == "fail") throw std::runtime_error("the action failed: caf\xc3\xa9");
    if (method == "state") {
      if (state_ == "broken") throw std::runtime_error("the state is unreadable");
      return state_;
    }
    if (method == "put") state_ = args.at(0);  // the page changes the state through a call
    if (method == "image") return images_.value(args.at(0).get<std::string>(), "");
    return nullptr;
  }

  void set_state(ordered_json state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }

  // What `image` answers for each short name.
  void set_images(ordered_json images) {
    std::lock_guard lock(mutex_);
    images_ = std::move(images);
  }

  // Waits until `pred(calls)` holds; false on time-out.
  template <typename Pred>
  bool wait(Pred pred, std::chrono::seconds limit = LONG) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(calls_); });
  }

  std::vector<ordered_json> reports() {
    std::lock_guard lock(mutex_);
    std::vector<ordered_json> out;
    for (const auto& c : calls_)
      if (c["method"] == "report") out.push_back(c["args"][0]);
    return out;
  }

  int count(const std::string& method) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& c : calls_) n += c["method"] == method;
    return n;
  }

  // Whether each call of `method` ran on the main thread, in order.
  std::vector<bool> on_main(const std::string& method) {
    std::lock_guard lock(mutex_);
    std::vector<bool> out;
    for (const auto& c : calls_)
      if (c["method"] == method) out.push_back(c["main"].get<bool>());
    return out;
  }

  std::vector<ordered_json> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::vector<std::string> methods() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c["method"].get<std::string>());
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ordered_json> calls_;
  ordered_json state_ = ordered_json::object();
  ordered_json images_ = ordered_json::object();
};

size_t count_reports(const std::vector<ordered_json>& calls) {
  size_t n = 0;
  for (const auto& c : calls) n += c["method"] == "report";
  return n;
}

const std::vector<std::string> TEST_METHODS = {"echo", "report", "fail", "state", "put"};

WindowSetup setup_for(Recorder& recorder, std::string html, bool show = false) {
  WindowSetup setup;
  setup.html = std::move(html);
  setup.bridge.methods = TEST_METHODS;
  setup.bridge.call = [&recorder](const std::string& m, const ordered_json& a) {
    return recorder.call(m, a);
  };
  setup.show = show;
  return setup;
}

// Runs the window's loop on this (the main) thread while `driver` runs beside it; the driver
// ends the loop through `destroy` when it is done, whatever happened.
void run_with(NativeWindow& window, const std::function<void()>& driver) {
  std::thread thread([&] {
    driver();
    window.destroy();
  });
  window.run();
  thread.join();
}

// Runs `work` on the main thread and waits for it.
template <typename T>
T on_main(std::function<T()> work) {
  std::promise<T> done;
  auto result = done.get_future();
  gtk_post([&] { done.set_value(work()); });
  return result.get();
}

GtkWindow* find_toplevel(const std::function<bool(GtkWindow*)>& match) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it && !found; it = it->next)
    if (match(GTK_WINDOW(it->data))) found = GTK_WINDOW(it->data);
  g_list_free(all);
  return found;
}

GtkWindow* app_window() {
  return find_toplevel([](GtkWindow* w) {
    const char* title = gtk_window_get_title(w);
    return title && std::string(title) == "Trailvex" && !GTK_IS_DIALOG(w);
  });
}

using testing::eventually;

fs::path artifacts() {
  fs::path dir = fs::path(TRAILVEX_BINARY_DIR) / "artifacts" / "window";
  fs::create_directories(dir);
  return dir;
}

// A screenshot of the whole X screen, kept as a test artifact.
fs::path screenshot(const std::string& name) {
  fs::path file = artifacts() / (name + ".png");
  fs::remove(file);
  std::string command = "import -window root '" + file.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << "ImageMagick's import failed";
  return file;
}

// The page used to test the bridge itself: it reports each outcome back through the bridge.
const char* BRIDGE_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><p>bridge test</p><script>
(async () => {
  const t = window.trailvex;
  const odd = 'q"\'<\/script>\u2028\u00e9\u{1F600}\\';
  const r = await t.echo(1, odd, {a: [true, null, 2.5]});
  await t.report({step: 'echo', value: r, odd: odd});
  try {
    await t.launch_missiles('now');
    await t.report({step: 'unknown', outcome: 'resolved'});
  } catch (e) {
    await t.report({step: 'unknown', outcome: 'refused', message: e.message});
  }
  try {
    await t.fail();
    await t.report({step: 'fail', outcome: 'resolved'});
  } catch (e) {
    await t.report({step: 'fail', outcome: 'refused', message: e.message});
  }
  // A hand-made message with a known name but no argument list is refused too.
  const malformed = await window.webkit.messageHandlers.trailvex.postMessage(
      JSON.stringify({method: 'echo'}));
  const slow = [t.echo('a'), t.echo('b'), t.echo('c')];
  const all = await Promise.all(slow);
  await t.report({step: 'parallel', value: all.map((x) => x.args[0]), malformed: malformed});
  await t.report({step: 'then', value: typeof t.then});
})();
</script></body></html>)HTML";

TEST(WindowGui, BridgeCallsRoundTripAndUnknownMethodsAreRefused) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  Recorder recorder;
  auto window = make_gtk_window(setup_for(recorder, BRIDGE_PAGE));
  EXPECT_FALSE(window->visible());  // hidden at start unless shown
  window->show();
  run_with(*window, [&] {
    EXPECT_TRUE(recorder.wait([](const auto& c) { return count_reports(c) >= 5; }))
        << "the page did not report back";
  });
  auto reports = recorder.reports();
  ASSERT_GE(reports.size(), 5u);
  EXPECT_EQ(reports[0]["step"], "echo");
  ordered_json expected_args =
      ordered_json::array({1, reports[0]["odd"], {{"a", {true, nullptr, 2.5}}}});
  EXPECT_EQ(reports[0]["value"]["args"], expected_args);
  EXPECT_EQ(reports[0]["odd"].get<std::string>(),
            "q\"'</script>\xe2\x80\xa8\xc3\xa9\xf0\x9f\x98\x80\\");

  EXPECT_EQ(reports[1]["step"], "unknown");
  EXPECT_EQ(reports[1]["outcome"], "refused");
  EXPECT_EQ(reports[1]["message"], "no such method: launch_missiles");

  EXPECT_EQ(reports[2]["step"], "fail");
  EXPECT_EQ(reports[2]["outcome"], "refused");
  EXPECT_EQ(reports[2]["message"], "the action failed: caf\xc3\xa9");

  EXPECT_EQ(reports[3]["step"], "parallel");
  EXPECT_EQ(reports[3]["value"], ordered_json::array({"a", "b", "c"}));
  EXPECT_EQ(reports[3]["malformed"], R"([false,"malformed call"])");
  EXPECT_EQ(reports[4]["value"], "undefined");  // the bridge is not mistaken for a Promise

  // Refused names never reach the dispatcher; the malformed message neither.
  for (const auto& m : recorder.methods()) EXPECT_NE(m, "launch_missiles");
  EXPECT_EQ(recorder.count("echo"), 4);
}

// A quick method called without arguments (the state poll) is answered on the main thread,
// and then from the copy the page keeps, which the window refreshes on its own.
TEST(WindowGui, QuickMethodsAreKeptByThePageAndRefreshedByTheWindow) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  Recorder recorder;
  recorder.set_state({{"n", 7}});
  auto setup = setup_for(recorder, R"HTML(<!doctype html><html><body><script>
(async () => {
  const t = window.trailvex;
  const seen = [];
  for (let i = 0; i < 20; ++i) seen.push((await t.state()).n);
  const same = (await t.state()) === (await t.state());
  const echoed = await t.echo('x');
  await t.report({seen: seen, echoed: echoed.args[0], same: same});
  // The app changes the document now: a later answer carries the change.
  let changed = null;
  for (let i = 0; i < 1500 && changed === null; ++i) {  // up to 30 s on a loaded machine
    const s = await t.state();
    if (s.n !== 7) changed = s.n;
    else await new Promise((r) => setTimeout(r, 20));
  }
  // A call that changes the document: the very next answer carries the change.
  await t.put({n: 9});
  const after = (await t.state()).n;
  // A document that cannot be made fails the calls with the reason, until it can again.
  await t.put('broken');
  let failed = null;
  try { await t.state(); } catch (e) { failed = e.message; }
  await t.put({n: 10});
  const back = (await t.state()).n;
  await t.report({changed: changed, after: after, failed: failed, back: back});
})();
</script></body></html>)HTML");
  setup.bridge.quick = {"state"};
  auto window = make_gtk_window(std::move(setup));
  auto shown = std::chrono::steady_clock::now();
  window->show();
  int asked_by_first_report = 0;
  double seconds_to_first_report = 0;
  run_with(*window, [&] {
    EXPECT_TRUE(recorder.wait([](const auto& c) { return count_reports(c) >= 1; }))
        << "the page did not report back";
    asked_by_first_report = recorder.count("state");
    seconds_to_first_report =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - shown).count();
    recorder.set_state({{"n", 8}});
    EXPECT_TRUE(recorder.wait([](const auto& c) { return count_reports(c) >= 2; }))
        << "the page did not report the change";
  });
  auto reports = recorder.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["seen"], ordered_json(std::vector<int>(20, 7)));
  EXPECT_EQ(reports[0]["echoed"], "x");
  // An unchanged answer is the one the page kept, not a new copy of it.
  EXPECT_EQ(reports[0]["same"], true);
  // The page's 22 calls reached the app once; the window asked at most once a second since,
  // and once after each other call.
  EXPECT_GE(asked_by_first_report, 1);
  EXPECT_LE(asked_by_first_report, 4 + static_cast<int>(seconds_to_first_report))
      << "in " << seconds_to_first_report << " s";
  EXPECT_EQ(reports[1]["changed"], 8);
  EXPECT_EQ(reports[1]["after"], 9);
  EXPECT_EQ(reports[1]["failed"], "the state is unreadable");
  EXPECT_EQ(reports[1]["back"], 10);
  // The state is asked for on the window's own thread; the other calls still run on workers.
  auto on_main = recorder.on_main("state");
  ASSERT_GE(on_main.size(), 4u);
  EXPECT_EQ(on_main, std::vector<bool>(on_main.size(), true));
  EXPECT_EQ(recorder.on_main("echo"), std::vector<bool>{false});
}

const char* NAVIGATION_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<a id="web" href="https://example.invalid/guide?x=1">web</a>
<a id="blank" href="http://example.invalid/new" target="_blank"
   style="position:fixed;left:0;top:0;width:120px;height:60px;display:block">new window</a>
<a id="file" href="file:///etc/passwd">file</a>
<script>
(async () => {
  const t = window.trailvex;
  const before = location.href;
  document.getElementById('web').click();
  document.getElementById('file').click();
  location.href = 'https://example.invalid/away';
  window.open('https://example.invalid/popup');  // no gesture: blocked, not opened
  await new Promise((r) => setTimeout(r, 1500));
  await t.report({step: 'still-here', before: before, after: location.href,
                  text: document.body.textContent.includes('new window')});
  // The test now clicks the new-window link with the pointer, as a player would.
  await t.report({step: 'ready'});
  await new Promise((r) => setTimeout(r, 60000));
})();
</script></body></html>)HTML";

TEST(WindowGui, NavigationAwayIsRefusedAndLinksGoToTheBrowser) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  Recorder recorder;
  std::mutex mutex;
  std::vector<std::string> opened;
  auto setup = setup_for(recorder, NAVIGATION_PAGE);
  setup.open_link = [&](const std::string& url) {
    std::lock_guard lock(mutex);
    opened.push_back(url);
  };
  setup.show = true;
  auto window = make_gtk_window(std::move(setup));
  run_with(*window, [&] {
    EXPECT_TRUE(recorder.wait([](const auto& c) { return count_reports(c) >= 2; }));
    std::this_thread::sleep_for(300ms);
    // A pointer click, as GTK delivers it, on the link at the page's top left corner.
    on_main<bool>([] {
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(app_window()));
      GdkWindow* target = gtk_widget_get_window(view);
      GdkDevice* pointer =
          gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
      for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(target));
        event->button.send_event = FALSE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = 30;
        event->button.y = 20;
        event->button.button = 1;
        gdk_event_set_device(event, pointer);
        gtk_widget_event(view, event);
        gdk_event_free(event);
      }
      return true;
    });
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lock(mutex);
          return opened.size() >= 2;
        },
        30s));
    std::this_thread::sleep_for(300ms);
  });
  auto reports = recorder.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["before"], "about:blank");
  EXPECT_EQ(reports[0]["after"], "about:blank");
  EXPECT_EQ(reports[0]["text"], true);
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/guide?x=1",
                                              "http://example.invalid/new"}));
}

// A state document like the controller's, with the real images.
ordered_json sample_state() {
  auto logo = load_image(fs::path(TRAILVEX_SOURCE_DIR) / "assets/branding/TrailvexLogo-256.png");
  auto crest = load_image(fs::path(TRAILVEX_SOURCE_DIR) / "desktop/app/velkarn-crest.png");
  return {
      {"sharing", true},
      {"uploaded", "Uploaded 12 records (just now)"},
      {"logo", logo ? data_uri(*logo) : ""},
      {"signed_in", true},
      {"name", "Ysolde"},
      {"member", true},
      {"app_update", nullptr},
      {"crest", crest ? data_uri(*crest) : ""},
      {"welcome", false},
      {"signin", {{"busy", false}, {"url", nullptr}, {"error", nullptr}}},
      {"addons",
       {{{"id", "tolvane-coach"},
         {"name", "Trailvex"},
         {"about", "Routes, timers and coaching for the starting zones."},
         {"wanted", true},
         {"available", true},
         {"unlock", nullptr},
         {"needs", ordered_json::array()},
         {"state", "downloading"},
         {"text", "Downloading\xe2\x80\xa6 42%"},
         {"installed", "1.4.0"},
         {"has_old_build", false},
         {"offered", "1.5.0"},
         {"build", "a1b2c3d4"},
         {"releases", ordered_json::array()},
         {"notes", ordered_json::array()},
         {"game", "WoW Tolvane"},
         {"testing", false},
         {"progress", 0.42},
         {"upgrade", nullptr},
         {"edition_name", "Velkarn edition"}}}},
      {"checking", true},
      {"checked", "3 min ago"},
      {"game", "/home/player/Games/World of Warcraft/_classic_"},
      {"start_with_windows", false},
      {"login_label", "Start with Windows"},
      {"version", "dev"},
  };
}

TEST(WindowGui, ThePageLoadsPollsTheStateAndDraws) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  Recorder recorder;
  recorder.set_state(sample_state());
  auto setup = setup_for(recorder, window::page(), /*show=*/true);
  // The page's own table: everything it may call.
  setup.bridge.methods = {
      "state",          "sign_in",      "reopen_signin", "cancel_signin",
      "skip_signin",    "sign_out",     "set_wanted",    "check_now",
      "open_addons",    "pick_game",    "update_now",    "toggle_start",
      "toggle_sharing", "open_backups", "quit",          "dismiss_settings_notice"};
  auto window = make_gtk_window(std::move(setup));
  fs::path shot;
  run_with(*window, [&] {
    // Polled once a second: three calls take about two seconds.
    EXPECT_TRUE(recorder.wait([](const auto& c) { return c.size() >= 3; }))
        << "the page did not poll the state";
    EXPECT_TRUE(window->visible());
    std::this_thread::sleep_for(1500ms);  // let it draw the answer
    shot = screenshot("window-signed-in");
  });
  for (const auto& m : recorder.methods()) EXPECT_EQ(m, "state");  // nothing else unasked
  ASSERT_TRUE(fs::exists(shot));
  // The page drew: the screen holds far more colours than the bare background.
  auto image = load_image(shot);
  ASSERT_TRUE(image);
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 3 < image->rgba.size(); i += 4)
    colours.insert(image->rgba[i] << 16 | image->rgba[i + 1] << 8 | image->rgba[i + 2]);
  EXPECT_GT(colours.size(), 200u) << "the window looks empty: " << shot;
}

// A pointer click, as GTK delivers it, at (x, y) of the web view. The main thread only.
void click_view_at(double x, double y) {
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(app_window()));
  GdkWindow* target = gtk_widget_get_window(view);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = FALSE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    gdk_event_set_device(event, pointer);
    gtk_widget_event(view, event);
    gdk_event_free(event);
  }
}

// The real page with a locked addon: its "How to unlock" opens the unlock page in the
// player's browser when clicked, as the window's links do.
TEST(WindowGui, TheUnlockLinkOpensInTheBrowser) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  Recorder recorder;
  ordered_json state = sample_state();
  ordered_json& addon = state["addons"][0];
  addon["available"] = false;
  addon["wanted"] = false;
  addon["state"] = "locked";
  addon["text"] = "Join the Velkarn guild on Discord to unlock this.";
  addon["unlock"] = {{"kind", "members"},
                     {"text", "Join the Velkarn guild on Discord to unlock this."},
                     {"url", "https://discord.example/velkarn"}};
  recorder.set_state(state);
  // Where the button is drawn, told by a script beside the page's own.
  const std::string where = R"HTML(<script>
setTimeout(function () {
  var b = Array.prototype.find.call(document.querySelectorAll('button'),
                                    function (x) { return x.textContent === 'How to unlock'; });
  var r = b && !b.hidden ? b.getBoundingClientRect() : null;
  window.trailvex.report(r ? {x: r.left + r.width / 2, y: r.top + r.height / 2} : {});
}, 2000);
</script>)HTML";
  auto setup = setup_for(recorder, window::page() + where, /*show=*/true);
  std::mutex mutex;
  std::vector<std::string> opened;
  setup.open_link = [&](const std::string& url) {
    std::lock_guard lock(mutex);
    opened.push_back(url);
  };
  auto window = make_gtk_window(std::move(setup));
  run_with(*window, [&] {
    ASSERT_TRUE(recorder.wait([](const auto& c) { return count_reports(c) >= 1; }));
    ordered_json at;
    for (const auto& c : recorder.calls())
      if (c["method"] == "report") at = c["args"][0];
    ASSERT_TRUE(at.contains("x")) << "the page shows no How to unlock";
    on_main<bool>([&] {
      click_view_at(at["x"].get<double>(), at["y"].get<double>());
      return true;
    });
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lock(mutex);
          return !opened.empty();
        },
        10s));
  });
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened, std::vector<std::string>{"https://discord.example/velkarn"});
}

// The page in the window, given a document that names its images: it asks for each image once
// (a quick call with an argument, answered at once and not kept), however often it polls.
TEST(WindowGui, ThePageAsksForEachImageOnce) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  Recorder recorder;
  ordered_json state = sample_state();
  recorder.set_images({{"image:0123456789abcdef0123456789abcdef", state["logo"]},
                       {"image:fedcba9876543210fedcba9876543210", state["crest"]}});
  state["logo"] = "image:0123456789abcdef0123456789abcdef";
  state["crest"] = "image:fedcba9876543210fedcba9876543210";
  recorder.set_state(state);
  auto setup = setup_for(recorder, window::page(), /*show=*/true);
  setup.bridge.methods.push_back("image");
  setup.bridge.quick = {"state", "image"};
  auto window = make_gtk_window(std::move(setup));
  run_with(*window, [&] {
    EXPECT_TRUE(recorder.wait([](const auto& c) { return c.size() >= 2 + 4; }))
        << "the page did not poll";
    std::this_thread::sleep_for(3s);  // the window asks for the state itself meanwhile
  });
  EXPECT_EQ(recorder.count("image"), 2);
  EXPECT_GE(recorder.count("state"), 3);
  std::set<std::string> asked;
  for (const auto& c : recorder.calls())
    if (c["method"] == "image") asked.insert(c["args"][0].get<std::string>());
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(recorder.on_main("image"), (std::vector<bool>{true, true}));
}

TEST(WindowGui, ClosingHidesUntilStoppingThenCloses) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  Recorder recorder;
  std::atomic<bool> stopping{false};
  auto setup = setup_for(recorder, "<!doctype html><p>close test</p>");
  setup.stopping = [&] { return stopping.load(); };
  auto window = make_gtk_window(std::move(setup));
  bool returned = false;
  std::thread driver([&] {
    EXPECT_FALSE(window->visible());
    window->show();
    EXPECT_TRUE(eventually([&] { return window->visible(); }));
    EXPECT_TRUE(on_main<bool>(
        [] { return app_window() && gtk_widget_get_visible(GTK_WIDGET(app_window())); }));
    // The close button while running: hidden, not gone.
    on_main<bool>([] {
      gtk_window_close(app_window());
      return true;
    });
    EXPECT_TRUE(eventually([&] { return !window->visible(); }));
    EXPECT_TRUE(on_main<bool>([] { return app_window() != nullptr; }));
    window->show();  // "Open Trailvex" brings it back
    EXPECT_TRUE(eventually([&] { return window->visible(); }));
    // While stopping, the close button closes it for good and the loop returns.
    stopping = true;
    on_main<bool>([] {
      gtk_window_close(app_window());
      return true;
    });
  });
  window->run();  // returns only once the window is gone
  returned = true;
  driver.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(app_window(), nullptr);
  EXPECT_FALSE(window->visible());
}

// Requests to the window manager that the X server passes on to the root window's watchers:
// GTK asks to minimise a window with WM_CHANGE_STATE (IconicState) sent to the root window.
class RootWatcher {
 public:
  RootWatcher() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    change_state_ = XInternAtom(display_, "WM_CHANGE_STATE", False);
    XSync(display_, False);
  }
  ~RootWatcher() {
    if (display_) XCloseDisplay(display_);
  }
  RootWatcher(const RootWatcher&) = delete;
  RootWatcher& operator=(const RootWatcher&) = delete;
  bool ready() const { return display_ != nullptr; }

  // Whether `window` asked to be minimised within `limit`.
  bool minimise_asked(Window window, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.window == window &&
            event.xclient.message_type == change_state_ && event.xclient.data.l[0] == IconicState)
          return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  Display* display_;
  Atom change_state_ = 0;
};

// Where nothing shows a tray icon, the close button minimises the window (it stays on the
// screen and in the task bar, and the window manager is asked to minimise it); with a tray
// icon it hides the window and says so through `hidden`.
TEST(WindowGui, WithoutATrayIconCloseMinimisesInsteadOfHiding) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  struct Case {
    bool tray;
    bool visible_after, minimise_asked;
    int hidden;
  } cases[] = {{false, true, true, 0}, {true, false, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tray ? "a tray icon" : "no tray icon");
    Recorder recorder;
    auto setup = setup_for(recorder, "<!doctype html><p>close test</p>", true);
    std::atomic<int> hidden{0};
    setup.tray_shown = [tray = c.tray] { return tray; };
    setup.hidden = [&] { ++hidden; };
    auto window = make_gtk_window(std::move(setup));
    RootWatcher watcher;
    ASSERT_TRUE(watcher.ready());
    run_with(*window, [&] {
      EXPECT_TRUE(eventually([&] { return window->visible(); }));
      EXPECT_TRUE(eventually([&] {
        return on_main<bool>([] { return gtk_widget_get_mapped(GTK_WIDGET(app_window())); });
      }));
      const Window xid = on_main<Window>(
          [] { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(app_window()))); });
      on_main<bool>([] {
        gtk_window_close(app_window());
        return true;
      });
      EXPECT_EQ(watcher.minimise_asked(xid, c.minimise_asked ? 10s : 1s), c.minimise_asked);
      EXPECT_EQ(window->visible(), c.visible_after);
      EXPECT_EQ(on_main<bool>([] { return app_window() != nullptr; }), true) << "never destroyed";
      EXPECT_EQ(hidden.load(), c.hidden);
    });
  }
}

// The window opens where it was last, reports where the player moved and resized it when it is
// hidden, and comes back there; Esc hides it as the close button does, Ctrl+Q quits.
TEST(WindowGui, RemembersItsPlaceEscHidesCtrlQQuits) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  Recorder recorder;
  auto setup = setup_for(recorder, "<!doctype html><p>place test</p>", true);
  setup.place = WindowPlace{100, 80, 500, 600};
  std::mutex mutex;
  std::vector<WindowPlace> placed;
  std::atomic<int> quits{0};
  setup.placed = [&](const WindowPlace& place) {
    std::lock_guard lock(mutex);
    placed.push_back(place);
  };
  setup.quit = [&] { ++quits; };
  auto window = make_gtk_window(std::move(setup));
  auto place_now = [] {
    return on_main<WindowPlace>([] {
      WindowPlace now;
      gtk_window_get_position(app_window(), &now.x, &now.y);
      gtk_window_get_size(app_window(), &now.width, &now.height);
      return now;
    });
  };
  auto describe = [](const WindowPlace& p) {
    return std::to_string(p.x) + "," + std::to_string(p.y) + " " + std::to_string(p.width) + "x" +
           std::to_string(p.height);
  };
  // A key press as the window system delivers it to the window (GTK routes it as its own).
  auto key = [](guint keyval, GdkModifierType modifiers) {
    on_main<bool>([=] {
      GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(app_window()));
      GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
      event->key.window = GDK_WINDOW(g_object_ref(target));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.keyval = keyval;
      event->key.state = modifiers;
      GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
      gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
      gtk_main_do_event(event);
      gdk_event_free(event);
      return true;
    });
  };
  run_with(*window, [&] {
    ASSERT_TRUE(eventually([&] { return window->visible(); }));
    EXPECT_TRUE(eventually(
        [&] {
          return place_now() == WindowPlace{100, 80, 500, 600};
        },
        20))
        << "opened at " << describe(place_now());
    on_main<bool>([] {
      gtk_window_move(app_window(), 220, 150);
      gtk_window_resize(app_window(), 640, 700);
      return true;
    });
    const WindowPlace moved{220, 150, 640, 700};
    ASSERT_TRUE(eventually([&] { return place_now() == moved; }, 20)) << describe(place_now());
    std::this_thread::sleep_for(300ms);  // the window system's configure events arrive
    key(GDK_KEY_Escape, GdkModifierType(0));
    EXPECT_TRUE(eventually([&] { return !window->visible(); }, 20)) << "Esc hides";
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(placed.size(), 1u);
      EXPECT_EQ(placed.back(), moved) << describe(placed.back());
    }
    window->show();
    ASSERT_TRUE(eventually([&] { return window->visible(); }));
    EXPECT_TRUE(eventually([&] { return place_now() == moved; }, 20)) << "shown where it was";
    EXPECT_EQ(quits.load(), 0);
    key(GDK_KEY_q, GDK_CONTROL_MASK);
    EXPECT_TRUE(eventually([&] { return quits.load() == 1; }, 20)) << "Ctrl+Q quits";
    key(GDK_KEY_q, GdkModifierType(0));  // a plain q is the page's
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(quits.load(), 1);
    EXPECT_TRUE(window->visible());
  });
}

// The page runs only while the window is on screen: nothing of it while hidden, a fresh load
// at every showing, and the answer to a call of a dropped page never reaches the next page,
// although the next page's call has the same number.
TEST(WindowGui, ThePageLivesOnlyWhileTheWindowIsShown) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  Recorder recorder;
  const char* page = R"HTML(<!doctype html><p>life</p><script>
(async () => {
  const t = window.trailvex;
  const me = String(Math.random());
  t.report({step: 'loaded'});
  let got;
  try {
    got = await t.slow(me);
  } catch (e) {
    got = 'refused';
  }
  t.report({step: 'answered', mine: got === me});
})();
</script>)HTML";
  auto setup = setup_for(recorder, page);
  setup.bridge.methods.push_back("slow");
  std::atomic<bool> release{false};
  std::atomic<int> slow_calls{0};
  setup.bridge.call = [&](const std::string& m, const ordered_json& a) -> ordered_json {
    if (m != "slow") return recorder.call(m, a);
    // Both pages' calls wait; the first page's answer then comes back first.
    int order = slow_calls++;
    while (!release) std::this_thread::sleep_for(20ms);
    if (order > 0) std::this_thread::sleep_for(500ms);
    return a.at(0);
  };
  auto window = make_gtk_window(std::move(setup));
  auto has_view = [] {
    return on_main<bool>([] { return app_window() && gtk_bin_get_child(GTK_BIN(app_window())); });
  };
  run_with(*window, [&] {
    EXPECT_FALSE(has_view()) << "a hidden window holds no web view";
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(recorder.count("report"), 0) << "no page runs before the window is shown";

    window->show();
    EXPECT_TRUE(eventually([&] { return slow_calls == 1; }));
    on_main<bool>([] {
      gtk_window_close(app_window());  // hides: the app goes on in the tray
      return true;
    });
    EXPECT_TRUE(eventually([&] { return !has_view(); })) << "hiding drops the page";

    window->show();
    EXPECT_TRUE(eventually([&] { return slow_calls == 2; })) << "showing loads the page afresh";
    release = true;
    EXPECT_TRUE(recorder.wait([](const auto& c) { return count_reports(c) >= 3; }));
    std::this_thread::sleep_for(1s);
    auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 3u);  // two loads, and the second page's own answer
    EXPECT_EQ(reports[0]["step"], "loaded");
    EXPECT_EQ(reports[1]["step"], "loaded");
    EXPECT_EQ(reports[2]["step"], "answered");
    EXPECT_EQ(reports[2]["mine"], true) << "an answer for the dropped page reached the new one";
  });
}

TEST(WindowGui, DestroyBeforeRunEndsTheLoopAtOnce) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  Recorder recorder;
  auto window = make_gtk_window(setup_for(recorder, "<p>x</p>"));
  window->destroy();
  window->run();
  EXPECT_EQ(app_window(), nullptr);
}

TEST(WindowGui, TheFolderPickerAnswersOnTheCallersThread) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  trailvex::testing::TempDir temp;
  fs::path game = temp.path() / "_classic_";
  fs::create_directories(game / "Interface" / "AddOns");
  Recorder recorder;
  auto window = make_gtk_window(setup_for(recorder, "<p>picker</p>", true));
  std::optional<std::string> cancelled = "unset", chosen;
  run_with(*window, [&] {
    auto picker = [] {
      return find_toplevel([](GtkWindow* w) {
        return GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w));
      });
    };
    // Cancelled: nothing.
    std::thread asker([&] { cancelled = window->choose_folder(); });
    EXPECT_TRUE(eventually([&] { return on_main<bool>([&] { return picker() != nullptr; }); }));
    on_main<bool>([&] {
      gtk_dialog_response(GTK_DIALOG(picker()), GTK_RESPONSE_CANCEL);
      return true;
    });
    asker.join();
    // Chosen: the folder.
    std::thread chooser([&] { chosen = window->choose_folder(); });
    EXPECT_TRUE(eventually([&] { return on_main<bool>([&] { return picker() != nullptr; }); }));
    on_main<bool>([&] {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker()), game.c_str());
      return true;
    });
    std::this_thread::sleep_for(500ms);
    on_main<bool>([&] {
      gtk_dialog_response(GTK_DIALOG(picker()), GTK_RESPONSE_ACCEPT);
      return true;
    });
    chooser.join();
  });
  EXPECT_FALSE(cancelled.has_value());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(fs::path(*chosen), game);
}

// The picker opens in the folder it is given (the game's install root), not at "Recent".
TEST(WindowGui, TheFolderPickerOpensWhereItIsToldTo) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  trailvex::testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path()) / "World of Warcraft";
  fs::create_directories(root / "_classic_beta_" / "Interface" / "AddOns");
  Recorder recorder;
  auto window = make_gtk_window(setup_for(recorder, "<p>picker</p>", true));
  std::optional<std::string> answer = "unset";
  std::string opened;
  run_with(*window, [&] {
    auto picker = [] {
      return find_toplevel([](GtkWindow* w) {
        return GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w));
      });
    };
    std::thread asker([&] { answer = window->choose_folder(root.string()); });
    EXPECT_TRUE(eventually([&] { return on_main<bool>([&] { return picker() != nullptr; }); }));
    EXPECT_TRUE(eventually([&] {
      opened = on_main<std::string>([&] {
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(picker()));
        std::string text = folder ? folder : "";
        g_free(folder);
        return text;
      });
      return opened == root.string();
    }));
    on_main<bool>([&] {
      gtk_dialog_response(GTK_DIALOG(picker()), GTK_RESPONSE_CANCEL);
      return true;
    });
    asker.join();
  });
  EXPECT_EQ(opened, root.string());
  EXPECT_FALSE(answer.has_value());
}

TEST(TrayGui, MenuItemsInOrderReachTheControllerOnTheMainThread) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  std::mutex mutex;
  std::vector<std::string> actions;
  std::vector<std::thread::id> threads;
  auto record = [&](const std::string& what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      actions.push_back(what);
      threads.push_back(std::this_thread::get_id());
    };
  };
  TraySetup setup;
  setup.icon_png = encode_png(disc_image(64, 64, 4, 4, 60, 60, {212, 175, 55, 255}));
  setup.menu = {record("open"), record("check"), record("quit")};
  auto tray = make_gtk_tray(setup);
  tray->show();
  tray->set_title("Trailvex: Up to date.");
  // No tray host runs under Xvfb: the indicator's own menu widget is driven directly.
  EXPECT_EQ(tray->menu_items(),
            (std::vector<std::string>{"Open Trailvex", "Check now", "-", "Quit"}));
  EXPECT_EQ(tray->menu_items(), tray_menu_labels());

  Recorder recorder;
  auto window = make_gtk_window(setup_for(recorder, "<p>tray</p>"));
  auto main_id = std::this_thread::get_id();
  run_with(*window, [&] {
    // From another thread, as a host's click would arrive: run on the GTK thread.
    EXPECT_EQ(tray->menu_items().size(), 4u);
    EXPECT_TRUE(tray->activate("Check now"));
    EXPECT_TRUE(tray->activate("Open Trailvex"));
    EXPECT_FALSE(tray->activate("-"));
    EXPECT_FALSE(tray->activate("Uninstall"));
    EXPECT_TRUE(tray->activate("Quit"));
    tray->stop();
  });
  std::lock_guard lock(mutex);
  EXPECT_EQ(actions, (std::vector<std::string>{"check", "open", "quit"}));
  for (auto id : threads) EXPECT_EQ(id, main_id);
}

// The status line heads the menu once there is a status, and choosing it does nothing; the
// badge is the logo with its dot, written where the indicator reads its icons.
TEST(TrayGui, TheStatusLineHeadsTheMenuAndTheBadgeIsReadyToShow) {
  if (!have_display()) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  std::atomic<int> actions{0};
  TraySetup setup;
  Image logo = disc_image(64, 64, 4, 4, 60, 60, {212, 175, 55, 255});
  setup.icon_png = encode_png(logo);
  setup.badge_png = encode_png(with_badge(logo));
  setup.menu = {[&] { ++actions; }, [&] { ++actions; }, [&] { ++actions; }};
  auto tray = make_gtk_tray(setup);
  Recorder recorder;
  auto window = make_gtk_window(setup_for(recorder, "<p>tray</p>"));
  run_with(*window, [&] {
    EXPECT_EQ(tray->menu_items(), tray_menu_labels()) << "no status before the first pass";
    tray->set_status("Trailvex: Check failed: no network (checked 09:30)");
    tray->set_badge(true);
    EXPECT_EQ(tray->menu_items(),
              (std::vector<std::string>{"Trailvex: Check failed: no network (checked 09:30)", "-",
                                        "Open Trailvex", "Check now", "-", "Quit"}));
    tray->activate("Trailvex: Check failed: no network (checked 09:30)");
    tray->set_status("Trailvex: up to date (checked 09:45)");
    tray->set_badge(false);
    EXPECT_EQ(tray->menu_items().front(), "Trailvex: up to date (checked 09:45)");
    tray->stop();
  });
  EXPECT_EQ(actions.load(), 0) << "the status line is no action";
  auto badge = load_image(fs::path(g_get_user_runtime_dir()) / "trailvex/trailvex-tray-badge.png");
  ASSERT_TRUE(badge);
  EXPECT_EQ(badge->rgba, with_badge(logo).rgba);
}

// A stand-in notification service on the session bus that records what it is shown.
class FakeNotifications {
 public:
  FakeNotifications() {
    static const char* XML =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(XML, nullptr);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    static const GDBusInterfaceVTable vtable = {&FakeNotifications::on_call, nullptr, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<FakeNotifications*>(data)->acquired_ = true;
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<FakeNotifications*>(data)->lost_ = true;
        },
        this, nullptr);
    // The name is ours only once the bus says so.
    auto end = std::chrono::steady_clock::now() + LONG;
    while (!acquired_ && !lost_ && std::chrono::steady_clock::now() < end)
      g_main_context_iteration(nullptr, TRUE);
  }
  ~FakeNotifications() {
    if (owner_) g_bus_unown_name(owner_);
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (bus_) g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }
  bool ok() const { return bus_ && registration_ && acquired_; }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
  // Beside each shown notice: its id, app icon, actions and "desktop-entry" hint.
  struct Detail {
    guint32 id;
    std::string icon;
    std::vector<std::string> actions;
    std::string desktop_entry;
  };
  std::vector<Detail> details;

  // The service reports a click on notice `id`, as a desktop does.
  void invoke(guint32 id, const std::string& action) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    std::string name = method;
    if (name == "Notify") {
      const gchar *summary = nullptr, *body = nullptr, *icon = nullptr;
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      Detail detail{0, icon, {}, ""};
      GVariant* actions = g_variant_get_child_value(params, 5);
      for (gsize i = 0; i < g_variant_n_children(actions); ++i) {
        const gchar* item = nullptr;
        g_variant_get_child(actions, i, "&s", &item);
        detail.actions.push_back(item);
      }
      g_variant_unref(actions);
      GVariant* hints = g_variant_get_child_value(params, 6);
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) detail.desktop_entry = entry;
      g_variant_unref(hints);
      std::lock_guard lock(self->mutex);
      self->shown.emplace_back(summary, body);
      detail.id = static_cast<guint32>(self->shown.size()) + 6u;
      self->details.push_back(detail);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", detail.id));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", "body-markup", "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "fake", "trailvex-tests", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool acquired_ = false;
  bool lost_ = false;
};

// What a bus offers to start, and the bus's error when asked to start the notification
// service (empty when it started one, or has not answered within a few seconds: a started
// program that ends without taking the name may get no answer at all).
struct Activation {
  std::set<std::string> activatable;
  std::string start_error;
};

Activation ask_to_start_notices(const std::string& address) {
  Activation out;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    ADD_FAILURE() << "cannot connect to " << address << ": " << error->message;
    g_error_free(error);
    return out;
  }
  auto call = [&](const char* method, GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, type,
                                       G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  };
  if (GVariant* names = call("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) out.activatable.insert(name);
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  if (GVariant* started =
          call("StartServiceByName", g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
               G_VARIANT_TYPE("(u)"))) {
    g_variant_unref(started);
  } else if (error) {
    if (gchar* remote = g_dbus_error_get_remote_error(error)) {
      out.start_error = remote;
      g_free(remote);
    }
    g_clear_error(&error);
  }
  g_object_unref(bus);
  return out;
}

// The test program's bus starts no service of the machine. A notification daemon installed
// on the machine (here a service file in the folders a session bus reads, whose program
// leaves a mark when it runs) is started by a standard session bus on the first notice, and
// is unknown on a bus of a test's own, as on the one this program's tests share.
TEST(NotifierGui, TheTestsBusStartsNoNotificationServiceOfTheMachine) {
  testing::TempDir machine;
  const fs::path mark = machine / "daemon-started";
  testing::write_text(machine / "share/dbus-1/services/org.example.notices.service",
                      "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/usr/bin/touch " +
                          mark.string() + "\n");
  const std::map<std::string, std::string> folders{{"XDG_DATA_HOME", (machine / "share").string()},
                                                   {"XDG_DATA_DIRS", (machine / "share").string()}};
  {
    testing::SessionBus desktop(testing::SessionBus::Services::MACHINE, folders);
    Activation on_desktop = ask_to_start_notices(desktop.address());
    EXPECT_EQ(on_desktop.activatable.count("org.freedesktop.Notifications"), 1u);
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(mark); }))
        << "the machine's service was not started: " << on_desktop.start_error;
  }
  fs::remove(mark);
  {
    testing::SessionBus own(testing::SessionBus::Services::OWN, folders);
    Activation on_own = ask_to_start_notices(own.address());
    EXPECT_EQ(on_own.activatable.count("org.freedesktop.Notifications"), 0u);
    EXPECT_EQ(on_own.start_error, "org.freedesktop.DBus.Error.ServiceUnknown");
  }
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  Activation shared = ask_to_start_notices(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  EXPECT_EQ(shared.activatable.count("org.freedesktop.Notifications"), 0u);
  EXPECT_EQ(shared.start_error, "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_FALSE(fs::exists(mark));
}

TEST(NotifierGui, NoticesReachTheServiceTitledAndEscaped) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  auto notifier = make_gtk_notifier();
  // With no notification service on the bus the notice is dropped, quietly.
  notifier->notify("Trailvex", "nobody is listening");

  FakeNotifications service;
  ASSERT_TRUE(service.ok());
  // The service answers on this thread's main context; the notices go out from a worker.
  std::atomic<bool> done{false};
  std::thread sender([&] {
    auto fresh = make_gtk_notifier();
    fresh->notify("Trailvex", "Updated Trailvex to 1.5.0.");
    fresh->notify("Trailvex", "/games/Tom & Jerry <beta> has no Interface\\AddOns folder.");
    done = true;
  });
  auto end = std::chrono::steady_clock::now() + LONG;
  while (!done && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(5ms);
  sender.join();
  std::lock_guard lock(service.mutex);
  ASSERT_EQ(service.shown.size(), 2u);
  EXPECT_EQ(service.shown[0].first, "Trailvex");
  EXPECT_EQ(service.shown[0].second, "Updated Trailvex to 1.5.0.");
  EXPECT_EQ(service.shown[1].second,
            "/games/Tom &amp; Jerry &lt;beta&gt; has no Interface\\AddOns folder.");
}

// Notices carry the app's icon (a file the service can read, and the menu entry's name), and
// a click on one ("default") runs the app's open action on the main loop; a notice without
// an app set carries neither.
TEST(NotifierGui, NoticesCarryTheIconAndAClickOpens) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  FakeNotifications service;
  ASSERT_TRUE(service.ok());
  const std::string png = encode_png(disc_image(32, 32, 0, 0, 32, 32, {212, 175, 55, 255}));
  std::atomic<int> opened{0};
  auto notifier = make_gtk_notifier();
  notifier->set_app(png, [&] { ++opened; });
  std::atomic<bool> done{false};
  std::thread sender([&] {
    notifier->notify("Trailvex", "An update waits for the game to close.");
    make_gtk_notifier()->notify("Trailvex", "A notice of a notifier without an app.");
    done = true;
  });
  auto end = std::chrono::steady_clock::now() + LONG;
  while (!done && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(5ms);
  sender.join();
  std::vector<FakeNotifications::Detail> details;
  {
    std::lock_guard lock(service.mutex);
    details = service.details;
  }
  ASSERT_EQ(details.size(), 2u);
  ASSERT_FALSE(details[0].icon.empty());
  std::ifstream icon(details[0].icon, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(icon), {}), png);
  EXPECT_EQ(details[0].desktop_entry, "trailvex");
  ASSERT_GE(details[0].actions.size(), 2u);
  EXPECT_EQ(details[0].actions[0], "default");
  EXPECT_TRUE(details[1].actions.empty());
  EXPECT_EQ(opened.load(), 0);
  service.invoke(details[0].id, "default");
  end = std::chrono::steady_clock::now() + 20s;
  while (opened.load() == 0 && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(5ms);
  EXPECT_EQ(opened.load(), 1) << "the click did not open the window";
}

// The GTK shell's notices on each system the flags name: the notification service's on Linux,
// osascript's on macOS, where the service hears nothing.
TEST(NotifierGui, TheGtkShellNotifiesThroughOsascriptOnMacOS) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  FakeNotifications service;
  ASSERT_TRUE(service.ok());
  for (bool mac : {false, true}) {
    SCOPED_TRACE(mac ? "macOS" : "Linux");
    testing::StandInTools tools({"osascript"});
    PlatformOverride flags(false, mac);
    std::unique_ptr<Notifier> notifier = gtk_shell().make_notifier();
    const std::string text = mac ? "An update waits on macOS." : "An update waits on Linux.";
    std::atomic<bool> done{false};
    std::thread sender([&] {
      notifier->notify("Trailvex", text);
      done = true;
    });
    auto end = std::chrono::steady_clock::now() + LONG;
    while (!done && std::chrono::steady_clock::now() < end)
      g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(5ms);
    sender.join();
    if (mac) {
      EXPECT_EQ(tools.args("osascript"),
                (std::vector<std::string>{"-e", notification_script("Trailvex", text)}));
    } else {
      EXPECT_EQ(tools.args("osascript", 1), std::nullopt) << "osascript was started off macOS";
    }
    std::lock_guard lock(service.mutex);
    ASSERT_EQ(service.shown.size(), 1u) << "the service saw the macOS notice";
    EXPECT_EQ(service.shown[0].second, "An update waits on Linux.");
  }
}

}  // namespace
}  // namespace trailvex
