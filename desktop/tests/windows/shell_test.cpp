// The Windows shell with the real calls: the tray icon's thread and hidden window, its menu's
// actions run there, notices through the icon, and the window that stands in for the page.
#include "shell.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace trailvex {
namespace {

struct Counts {
  std::atomic<int> opened{0}, checked{0}, quits{0};
  std::thread::id where;
};

TraySetup setup_for(Counts& counts) {
  TraySetup setup;
  setup.menu.open = [&counts] {
    counts.where = std::this_thread::get_id();
    ++counts.opened;
  };
  setup.menu.check_now = [&counts] { ++counts.checked; };
  setup.menu.quit = [&counts] {
    ++counts.quits;
    throw std::runtime_error("an action that throws is dropped");
  };
  return setup;
}

TEST(WinShell, MenuActionsRunOnTheIconsOwnThread) {
  Shell shell = win_shell();
  Counts counts;
  auto icon = shell.make_tray(setup_for(counts));
  icon->show();
  EXPECT_EQ(icon->menu_items(),
            (std::vector<std::string>{"Open Trailvex", "Check now", TRAY_SEPARATOR, "Quit"}));

  ASSERT_TRUE(icon->activate("Open Trailvex"));
  EXPECT_EQ(counts.opened.load(), 1);
  EXPECT_NE(counts.where, std::this_thread::get_id());
  EXPECT_TRUE(icon->activate("Check now"));
  EXPECT_EQ(counts.checked.load(), 1);
  // The action's exception stays on the icon's thread; the icon goes on serving.
  EXPECT_TRUE(icon->activate("Quit"));
  EXPECT_EQ(counts.quits.load(), 1);
  EXPECT_TRUE(icon->activate("Check now"));
  EXPECT_EQ(counts.checked.load(), 2);
  // Neither the separator nor an unknown label is an item.
  EXPECT_FALSE(icon->activate(TRAY_SEPARATOR));
  EXPECT_FALSE(icon->activate("Open"));
}

TEST(WinShell, TitlesAndNoticesOfAnyLengthAreTakenFromAnyThread) {
  Shell shell = win_shell();
  Counts counts;
  auto icon = shell.make_tray(setup_for(counts));
  auto notifier = shell.make_notifier();
  notifier->notify("Trailvex", "before the icon is on screen: dropped");
  icon->show();
  // Longer than the icon's fields, with a character outside the basic plane at the cut.
  std::string title = "Trailvex: " + std::string(116, 'x') + "\xF0\x9F\x98\x80 and more";
  std::thread other([&] {
    icon->set_title(title);
    notifier->notify("Trailvex", std::string(300, 'n') + " \xC3\xA9");
  });
  other.join();
  // The queue is served in order: the icon still answers after both.
  EXPECT_TRUE(icon->activate("Check now"));
  EXPECT_EQ(counts.checked.load(), 1);
}

TEST(WinShell, StoppedIconServesNoMoreAndItsNotifierDropsNotices) {
  Shell shell = win_shell();
  Counts counts;
  auto notifier = shell.make_notifier();
  notifier->notify("Trailvex", "no icon at all: dropped");
  auto icon = shell.make_tray(setup_for(counts));
  icon->show();
  icon->stop();
  // The stop is queued ahead of the click: the loop has ended when the click's turn comes.
  EXPECT_FALSE(icon->activate("Open Trailvex"));
  EXPECT_EQ(counts.opened.load(), 0);
  notifier->notify("Trailvex", "after the icon stopped: dropped");
  icon->stop();  // a second stop is harmless
}

TEST(WinShell, WindowHoldsItsLoopUntilDestroyedAndHasNoPicker) {
  Shell shell = win_shell();
  WindowSetup setup;
  setup.html = "<p>page</p>";
  setup.show = false;
  auto window = shell.make_window(std::move(setup));
  EXPECT_FALSE(window->visible());
  EXPECT_EQ(window->choose_folder(), std::nullopt);
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    window->run();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load());
  window->destroy();
  loop.join();
  EXPECT_TRUE(returned.load());
}

// The message box titled "Trailvex" that the window puts up in place of the page, once it is on
// screen; null when none comes within `limit`.
HWND message_box(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    HWND found = nullptr;
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          wchar_t cls[16] = {}, title[32] = {};
          GetClassNameW(window, cls, 16);
          GetWindowTextW(window, title, 32);
          if (std::wstring(cls) != L"#32770" || std::wstring(title) != L"Trailvex") return TRUE;
          *reinterpret_cast<HWND*>(data) = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return nullptr;
}

// Until the page can be shown, the message is the welcome of a player without a sign-in: it asks
// only while the app has none and none is under way; a yes calls the bridge's sign_in and a no its
// skip_signin, as the welcome's buttons would.
TEST(WinShell, MessageInPlaceOfThePageOffersASignInOnlyWithoutOne) {
  struct Case {
    const char* name;
    ordered_json state;  // the bridge's answer to "state"; null = the call fails
    bool offered;
    int button;        // the one pressed
    const char* call;  // what the press calls; null = nothing
  };
  const ordered_json none = {{"signed_in", false}, {"signin", {{"busy", false}}}};
  const ordered_json busy = {{"signed_in", false}, {"signin", {{"busy", true}}}};
  const ordered_json in = {{"signed_in", true}, {"signin", {{"busy", false}}}};
  const Case cases[] = {
      {"no sign-in, yes", none, true, IDYES, "sign_in"},
      {"no sign-in, no", none, true, IDNO, "skip_signin"},
      {"signed in", in, false, IDOK, nullptr},
      {"sign-in under way", busy, false, IDOK, nullptr},
      {"state unknown", nullptr, false, IDOK, nullptr},
  };
  Shell shell = win_shell();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::string> calls;
    WindowSetup setup;
    setup.bridge.methods = {"state", "sign_in", "skip_signin"};
    setup.bridge.call = [&](const std::string& method, const ordered_json&) -> ordered_json {
      {
        std::lock_guard lock(mutex);
        calls.push_back(method);
      }
      if (method == "state" && c.state.is_null()) throw std::runtime_error("no state");
      return method == "state" ? c.state : ordered_json();
    };
    auto window = shell.make_window(std::move(setup));
    window->show();
    HWND box = message_box(std::chrono::seconds(30));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(window->visible());
    EXPECT_EQ(GetDlgItem(box, IDYES) != nullptr, c.offered);
    EXPECT_EQ(GetDlgItem(box, IDNO) != nullptr, c.offered);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, c.button)));
    // The box closes; the next show may put up a new one only once this one's thread is done.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (IsWindow(box) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(IsWindow(box));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(mutex);
    std::vector<std::string> want = {"state"};
    if (c.call) want.push_back(c.call);
    EXPECT_EQ(calls, want);
  }
}

}  // namespace
}  // namespace trailvex
