// The headless shell's kinds (shell_headless.cpp), for the tests: what a test does in the
// player's place (the page's calls, the close button, the picker's answers, the tray host
// coming and going, a click on a notice) and what it reads back (each call counted, every
// title and notice kept). Only the window unit's sources and the tests include this.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell.h"

namespace trailvex {

// A window without a window system. `run` blocks until `destroy`; the folder picker answers
// from a queue that the test fills; `call` stands in for the page.
class HeadlessWindow : public NativeWindow {
 public:
  explicit HeadlessWindow(WindowSetup setup);
  void show() override;
  void destroy() override;
  void run() override;
  std::optional<std::string> choose_folder(
      const std::optional<std::string>& start = std::nullopt) override;
  bool visible() const override;

  // The page's side: calls a bridge method as the page would, refusing names outside the
  // table with BridgeRefused. Runs on the calling thread.
  ordered_json call(const std::string& method, const ordered_json& args = ordered_json::array());
  // The close button: destroys the window when `stopping`, else hides it, or minimises it
  // when `tray_shown` says no icon could bring it back. True when closed for good.
  bool close();
  int minimised() const;  // closes that minimised the window
  // Queues the picker's next answer (nothing = cancelled). Without one the picker cancels.
  void answer_folder(std::optional<std::string> folder);

  const std::string& html() const;
  bool destroyed() const;
  int shows() const;    // calls of `show`
  int pickers() const;  // calls of `choose_folder`
  // Where the last picker was asked to open.
  std::optional<std::string> picker_start() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A tray icon that keeps its title and menu; `activate` runs the action on the caller's
// thread.
class HeadlessTray : public TrayIcon {
 public:
  explicit HeadlessTray(TraySetup setup);
  void show() override;
  void set_title(const std::string& title) override;
  void stop() override;
  std::vector<std::string> menu_items() const override;
  bool activate(const std::string& label) override;
  bool hosted() const override;
  void set_badge(bool on) override;
  void set_status(const std::string& line) override;

  void set_hosted(bool hosted);  // a desktop with or without a tray host
  bool badge() const;
  std::string status() const;
  std::string title() const;
  std::vector<std::string> titles() const;  // every title set, in order
  bool shown() const;
  bool stopped() const;
  const TraySetup& setup() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A notifier that records every notice, in order.
class HeadlessNotifier : public Notifier {
 public:
  struct Notice {
    std::string title;
    std::string text;
  };
  HeadlessNotifier();
  void notify(const std::string& title, const std::string& text) override;
  void set_app(const std::string& icon_png, std::function<void()> open) override;
  // A click on a notice, as the notification service reports it; false when none opens.
  bool click() const;
  std::string icon_png() const;
  std::vector<Notice> notices() const;
  std::vector<std::string> texts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace trailvex
