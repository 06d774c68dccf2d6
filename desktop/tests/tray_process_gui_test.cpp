// The built program as a player starts it: one copy at a time, the self-test beside a running
// copy, and the flags' exit statuses. Needs a display (label gui).
#include "trailvex_paths.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "kit/checks.h"
#include "kit/child.h"
#include "kit/own_session_bus.h"
#include "kit/temp_dir.h"
#include "system.h"

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

namespace trailvex {
namespace {

using namespace std::chrono_literals;

const std::string APP_PATH = std::string(TRAILVEX_BINARY_DIR) + "/desktop/trailvex";

// The copies started here talk to a session bus of this program's own: their notices reach no
// desktop, and the tray host below takes its name whatever the machine runs.
[[maybe_unused]] ::testing::Environment* const OWN_SESSION_BUS =
    ::testing::AddGlobalTestEnvironment(new testing::OwnSessionBus);

pid_t start(const std::vector<std::string>& args, const fs::path& home) {
  pid_t pid = fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(APP_PATH.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(APP_PATH.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

using testing::wait_for;

TEST(Program, OneCopyAtATimeAndTheSelfTestBesideIt) {
  ASSERT_TRUE(fs::exists(APP_PATH));
  testing::TempDir home;
  testing::write_text(home / ".tolvane-coach-app/companion.json",
                      R"({"source": "", "skipped_signin": true})");
  pid_t first = start({"--background"}, home.path());
  // Wait until the first copy holds its lock (the lock file is locked by someone).
  fs::path lock_file = home / ".tolvane-coach-app/companion.lock";
  auto held = [&] {
    int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
  };
  for (int i = 0; i < 600 && !held(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(held());
  for (int i = 0; i < 2; ++i) {
    pid_t second = start({"--background"}, home.path());
    EXPECT_EQ(wait_for(second, 20), 0) << "a second copy ends at once with status 0";
  }
  ASSERT_EQ(wait_for(first, 0), -1) << "the first copy keeps running";

  // The self-test runs beside it and writes its report.
  pid_t selftest =
      start({"dropped-file.txt", "--selftest", (home / "report.json").string()}, home.path());
  EXPECT_EQ(wait_for(selftest, 30), 0);
  std::string report = testing::read_text(home / "report.json");
  EXPECT_EQ(report.rfind("{\"build\": null, \"page\": ", 0), 0u) << report;
  EXPECT_EQ(wait_for(first, 0), -1) << "the running copy is not disturbed";

  pid_t no_path = start({"--selftest"}, home.path());
  EXPECT_EQ(wait_for(no_path, 30), 2);

  kill(first, SIGTERM);
  wait_for(first, 30);
  // The lock of a copy that ended is free again.
  pid_t again = start({"--selftest", (home / "again.json").string()}, home.path());
  EXPECT_EQ(wait_for(again, 30), 0);
}

// ---- The X server's view, as a window manager would have it ----

class XDisplay {
 public:
  XDisplay() : display_(XOpenDisplay(nullptr)) {}
  ~XDisplay() {
    if (display_) XCloseDisplay(display_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  Display* get() const { return display_; }

  // The top-level windows titled "Trailvex" that process `pid` has on screen (mapped).
  std::vector<Window> shown_windows(pid_t pid) const {
    std::vector<Window> found;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    XSync(display_, False);
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
    Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) ||
          attributes.map_state != IsViewable)
        continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      bool ours = XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL,
                                     &type, &format, &items, &after, &data) == Success &&
                  data && items == 1 &&
                  static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data) XFree(data);
      char* name = nullptr;
      if (ours && XFetchName(display_, children[i], &name) && name) {
        if (std::string(name) == "Trailvex") found.push_back(children[i]);
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // The window manager's close button: WM_DELETE_WINDOW sent to the window.
  void close(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  Display* display_;
};

// Owns org.kde.StatusNotifierWatcher on the session bus while it lives: to the app, a desktop
// whose tray shows its icon.
class TrayHost {
 public:
  TrayHost() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (!bus_) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return;
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    owned_ = outcome == 1;  // the primary owner
  }
  ~TrayHost() {
    if (bus_) g_object_unref(bus_);  // the name goes with the connection
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  bool owned() const { return owned_; }

 private:
  GDBusConnection* bus_;
  bool owned_ = false;
};

struct Copy {
  testing::TempDir home;
  pid_t pid = -1;
  fs::path data() const { return home / ".tolvane-coach-app"; }
  ~Copy() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (wait_for(pid, 30) == -1) {
        kill(pid, SIGKILL);
        wait_for(pid, 30);
      }
    }
  }
};

// Starts a copy in the tray with its window hidden, and waits until it listens for a second
// start (its show request's pipe is there).
void start_in_tray(Copy& copy) {
  testing::write_text(copy.data() / "companion.json", R"({"source": "", "skipped_signin": true})");
  copy.pid = start({"--background"}, copy.home.path());
  const fs::path pipe = copy.data() / "companion.show";
  for (int i = 0; i < 600 && !fs::exists(pipe); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(pipe)) << "the copy never listened for a second start";
}

// A second start from the menu shows the running copy's window and ends with status 0; a
// second start with --background (as at login) ends with 0 and shows nothing.
TEST(Program, ASecondStartShowsTheRunningCopysWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run inside scripts/with-session)";
  XDisplay x;
  ASSERT_NE(x.get(), nullptr);
  Copy copy;
  start_in_tray(copy);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(x.shown_windows(copy.pid).empty()) << "started in the tray";

  pid_t quiet = start({"--background"}, copy.home.path());
  EXPECT_EQ(wait_for(quiet, 20), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(x.shown_windows(copy.pid).empty()) << "a --background start shows nothing";

  pid_t second = start({}, copy.home.path());
  EXPECT_EQ(wait_for(second, 20), 0);
  EXPECT_TRUE(testing::eventually([&] { return x.shown_windows(copy.pid).size() == 1; }, 90))
      << "the running copy's window did not come up";
  EXPECT_EQ(wait_for(copy.pid, 0), -1) << "the running copy goes on";
}

// The close button of the real program: with a tray host on the session bus the window hides
// to the tray; without one it stays on screen (minimised by the window manager, where one runs)
// so that the player can still find it, and the page offers Quit.
TEST(Program, WithoutATrayHostTheCloseButtonKeepsTheWindow) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "no display or session bus (run inside scripts/with-session)";
  XDisplay x;
  ASSERT_NE(x.get(), nullptr);
  struct Case {
    bool host;
    bool shown_after_close;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? "a tray host" : "no tray host");
    std::optional<TrayHost> host;
    if (c.host) {
      host.emplace();
      ASSERT_TRUE(host->owned()) << "another tray host runs on this session bus";
    }
    Copy copy;
    start_in_tray(copy);
    ASSERT_EQ(wait_for(start({}, copy.home.path()), 20), 0);
    std::vector<Window> shown;
    ASSERT_TRUE(
        testing::eventually([&] { return (shown = x.shown_windows(copy.pid)).size() == 1; }, 90));
    x.close(shown.front());
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(x.shown_windows(copy.pid).size(), c.shown_after_close ? 1u : 0u);
    EXPECT_EQ(wait_for(copy.pid, 0), -1) << "closing the window never quits";
  }
}

}  // namespace
}  // namespace trailvex
