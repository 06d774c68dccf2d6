// The controller as the benchmarks run it against the dev server: headless, in a temporary
// home folder of its own (HOME points there while it runs), sign-in skipped and the session
// in memory, a tray icon and a notifier that keep nothing (so only the controller's own memory
// and work are measured), and `open_browser` in place of the browser. The controller runs on a
// thread of its own from construction; destruction quits it, waits for it and removes the
// folder. One per program: it sets HOME.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "tray.h"

namespace trailvex {

class HeadlessApp {
 public:
  // `name` starts the home folder's name (the process id ends it).
  HeadlessApp(const std::string& url, const std::string& name,
              std::function<void(const std::string&)> open_browser)
      : home_(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::create_directories(home_ / "game" / "_classic_beta_" / "Interface" / "AddOns");
    ::setenv("HOME", home_.c_str(), 1);

    Settings s;
    s.source = url + "/builds";
    s.server = url;
    s.game = (home_ / "game" / "_classic_beta_").string();
    s.skipped_signin = true;
    s.path = home_ / ".tolvane-coach-app" / "companion.json";
    auto settings = std::make_shared<SharedSettings>(s);
    auto account = std::make_shared<Account>(url, std::make_shared<MemoryStore>());
    updater_ = std::make_shared<Updater>(
        *settings, std::nullopt, [] { return false; }, STAMP, account.get());
    auto uploader = std::make_shared<Uploader>(*settings, account.get(), [] { return false; });

    TrayOptions options;
    options.settings = settings;
    options.account = account;
    options.updater = updater_;
    options.uploader = uploader;
    options.make_window = false;
    options.shell.make_window = [](WindowSetup) -> std::unique_ptr<NativeWindow> {
      return nullptr;
    };
    options.shell.make_tray = [](TraySetup) { return std::make_unique<QuietTray>(); };
    options.shell.make_notifier = [] { return std::make_unique<QuietNotifier>(); };
    options.open_browser = std::move(open_browser);
    tray_ = std::make_unique<Tray>(std::move(options));
    runner_ = std::thread([this] { tray_->run(); });
  }
  ~HeadlessApp() {
    tray_->quit();
    runner_.join();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  Tray& tray() { return *tray_; }
  Updater& updater() { return *updater_; }

 private:
  struct QuietTray : TrayIcon {
    void show() override {}
    void set_title(const std::string&) override {}
    void stop() override {}
    std::vector<std::string> menu_items() const override { return tray_menu_labels(); }
    bool activate(const std::string&) override { return false; }
  };
  struct QuietNotifier : Notifier {
    void notify(const std::string&, const std::string&) override {}
  };

  fs::path home_;
  std::shared_ptr<Updater> updater_;
  std::unique_ptr<Tray> tray_;
  std::thread runner_;
};

}  // namespace trailvex
