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

// The visible top-level window with that title; null when none comes within `limit`.
HWND window_titled(const wchar_t* title, std::chrono::milliseconds limit) {
  struct Search {
    const wchar_t* title;
    HWND found = nullptr;
  } search{title};
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto* s = reinterpret_cast<Search*>(data);
          wchar_t text[64] = {};
          GetWindowTextW(window, text, 64);
          if (!IsWindowVisible(window) || std::wstring(text) != s->title) return TRUE;
          s->found = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found) return search.found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return nullptr;
}

// Without a web view the page goes to the browser; the window holds the main thread until it is
// destroyed and offers the shell's folder picker, which a cancel closes with no folder.
TEST(WinShell, WindowHoldsItsLoopUntilDestroyedAndOffersTheFolderPicker) {
  Shell shell = win_shell();
  EXPECT_FALSE(shell.web_view);
  WindowSetup setup;
  setup.html = "<p>page</p>";
  setup.show = false;
  auto window = shell.make_window(std::move(setup));
  EXPECT_FALSE(window->visible());

  std::optional<std::string> chosen = "not answered";
  std::thread picking([&] { chosen = window->choose_folder(); });
  HWND dialog = window_titled(L"Choose the game folder", std::chrono::seconds(60));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(window->choose_folder(), std::nullopt);  // one picker at a time
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
  picking.join();
  EXPECT_EQ(chosen, std::nullopt);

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

}  // namespace
}  // namespace trailvex
