// The app controller: construction, the two loops, notices, the app's own update, quit.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "selfupdate.h"
#include "desktop.h"
#include "disk.h"
#include "log.h"
#include "disk_refusal.h"
#include "tray.h"
#include "tray_testing.h"

namespace trailvex {

// ---- Signal ----

void Signal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

void Signal::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Signal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Signal::wait(double seconds) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
}

// ---- Tooltip ----

// The clock time of a Unix time on this computer, "HH:MM".
std::string clock_text(double unix_seconds) {
  const std::tm local = local_time(static_cast<std::time_t>(unix_seconds));
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  return text;
}

std::string status_line(const PassStatus& status, std::optional<double> checked_at) {
  const std::string check = checked_at ? " (checked " + clock_text(*checked_at) + ")" : "";
  std::string text = tooltip(status);
  // Cut so that the time of the check always shows, never inside a character.
  const size_t room = 127 - utf8_length(check);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == room) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text + check;
}

bool needs_a_look(bool pass_failed, const std::map<std::string, PackageStatus>& packages) {
  if (pass_failed) return true;
  for (const auto& [id, status] : packages)
    if (status.state == PackageState::waiting || status.state == PackageState::error) return true;
  return false;
}

std::string tooltip(const PassStatus& status) {
  const bool named = !status.lines.empty() && status.lines.front().names_app;
  std::string text = named ? "" : "Trailvex: ";
  for (size_t n = 0; n < status.lines.size(); ++n) {
    if (n > 0) text += "; ";
    // A break inside a line (a reason as a server worded it) would end the tray's one line.
    const std::string& line = status.lines[n].text;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
      text += line[i] == '\n' || line[i] == '\r' ? std::string("; ") : std::string(1, line[i]);
    }
  }
  // Cut after 127 characters, never inside one.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 127) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// ---- Construction ----

Tray::Tray(TrayOptions options)
    : settings_(std::move(options.settings)),
      account_(std::move(options.account)),
      updater_(std::move(options.updater)),
      uploader_(std::move(options.uploader)),
      shell_(std::move(options.shell)),
      open_browser_(std::move(options.open_browser)) {
  if (!settings_) settings_ = std::make_shared<SharedSettings>(Settings::load());
  if (!account_) account_ = std::make_shared<Account>(settings_->get().server);
  if (!updater_)
    updater_ = std::make_shared<Updater>(*settings_, std::nullopt, nullptr, STAMP, account_.get());
  if (!uploader_) uploader_ = std::make_shared<Uploader>(*settings_, account_.get());
  if (!shell_.make_window || !shell_.make_tray || !shell_.make_notifier) shell_ = headless_shell();
  if (!open_browser_) {
    open_browser_ = [](const std::string& url) { open_secret_in_browser(url); };
    open_page_ = [this](const std::string& url) {
      open_secret_in_browser(url, !shell_.web_view || web_view_failed_.load());
    };
  } else {
    open_page_ = open_browser_;
  }

  start_at_login_ = starts_at_login();  // never throws: an entry it cannot read counts as off

  Image logo = icon_image();
  logo_ = data_uri(logo);
  crest_ = data_uri(crest_image());
  logo_ref_ = image_ref(logo_);
  crest_ref_ = image_ref(crest_);

  TraySetup setup;
  const std::string logo_png = encode_png(logo);
  setup.icon_png = logo_png;
  setup.badge_png = encode_png(with_badge(logo));
  setup.menu.open = [this] { show_window(); };
  setup.menu.check_now = [this] { wake.set(); };
  setup.menu.quit = [this] { quit(); };
  icon_ = shell_.make_tray(std::move(setup));
  notifier_ = shell_.make_notifier();
  // Notices carry the app's icon, and a click on one brings the page up.
  notifier_->set_app(logo_png, [this] { show_window(); });

  // The account reads its store here, once, on the main thread before any loop runs.
  bool welcome_now = welcome();
  if (options.make_window) {
    const bool show = options.show || welcome_now;
    WindowSetup window;
    window.html = window::page();
    window.bridge = api();
    window.show = show && !page_in_browser();
    window.stopping = [this] { return stopping.load(); };
    window.tray_shown = [this] { return icon_->hosted(); };
    window.place = load_window_place(window_place_file());
    window.placed = [](const WindowPlace& place) {
      try {
        save_window_place(window_place_file(), place);
      } catch (...) {
        // Not kept: the window opens at its default place next time.
      }
    };
    window.quit = [this] { quit(); };
    window.hidden = [this] {
      // Said once a run, off the window's thread: a notice may wait on the notification service.
      if (!told_hidden_.exchange(true)) _start_worker([this] { notify(HIDDEN_NOTICE); });
    };
    window.no_web_view = [this] {
      web_view_failed_ = true;
      if (!told_no_web_view_.exchange(true))
        notify(
            "Trailvex cannot show its own window on this computer, so it opens its page in "
            "your web browser instead.");
      _open_page();
    };
    page_server_ = std::make_unique<PageServer>(
        PageServer::Setup{[html = window.html] { return html; }, window.bridge});
    window_ = shell_.make_window(std::move(window));
    if (show && page_in_browser()) _open_page();
  }
}

bool Tray::page_in_browser() const {
  return !shell_.web_view || web_view_failed_.load() || settings_->get().page_in_browser;
}

void Tray::show_window() {
  if (!window_) return;
  if (page_in_browser())
    _open_page();
  else
    window_->show();
}

void Tray::_open_page() {
  try {
    open_page_(page_server_->launch_address());
  } catch (const Error& e) {
    notify(sentence(e.what()));
  } catch (...) {
    notify(
        "Trailvex could not open its page in your web browser. To try once more, choose Open "
        "Trailvex in its tray menu.");
  }
}

Tray::~Tray() {
  quit();
  std::unique_lock lock(live_->mutex);
  live_->ended.wait(lock, [this] { return live_->count == 0; });
}

int Tray::live_threads() const {
  std::lock_guard lock(live_->mutex);
  return live_->count;
}

void Tray::_start_worker(std::function<void()> work) {
  std::shared_ptr<Live> live = live_;
  {
    std::lock_guard lock(live->mutex);
    ++live->count;
  }
  try {
    std::thread([live, work = std::move(work)] {
      try {
        work();
      } catch (...) {
        // Each worker turns the failures it expects into status text or a notice itself; what
        // reaches here is a fault it did not expect, kept for the log.
        log_error("worker", as_error(std::current_exception(), "a background task failed"));
      }
      std::lock_guard lock(live->mutex);
      --live->count;
      live->ended.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(live->mutex);
    --live->count;
    throw;
  }
}

// ---- Running ----

void Tray::run() {
  _start_worker([this] { loop(); });
  _start_worker([this] { upload_loop(); });
  icon_->show();
  if (window_)
    window_->run();
  else
    while (!stopping.load()) quit_signal_.wait(3600);
}

void Tray::loop() {
  // From here to the end of the pass the page says that updates are being checked; the
  // app's own update is checked first.
  checking.store(true);
  try {
    // Before anything that may wait on the network: a swap cut short by the last run.
    updater_->recover();
  } catch (...) {
    // The first pass meets the same and tells the player; the log keeps this first sight.
    log_error("recover", as_error(std::current_exception(), "could not finish the last change"));
  }
  try {
    account_->recheck();
  } catch (...) {
    // The name shown stays the stored one until the next start.
    log_error("sign-in", as_error(std::current_exception(), "could not ask who is signed in"));
  }
  while (!stopping.load()) {
    checking.store(true);
    try {
      if (update_self()) return;
    } catch (...) {
      // The check of the app's own build failed before any of it was told; the packages' pass
      // goes on, and the next pass looks again.
      log_error("self-update", as_error(std::current_exception(), "could not check for an update"));
    }
    std::vector<Event> events;
    bool failed = true;
    try {
      events = updater_->check();
      failed = false;
    } catch (...) {
      events = {Event{EventKind::error, "", _fail_pass(std::current_exception())}};
    }
    checking.store(false);
    icon_->set_title(tooltip(updater_->status()));
    // The time this status was made, also when the pass failed and the updater's own time
    // of the last finished pass stayed as it was.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    icon_->set_status(status_line(updater_->status(), now));
    icon_->set_badge(needs_a_look(failed, updater_->packages()));
    // A sign-in the server ended is told in its own words, once; the sign-in notices of the
    // pass that found it out add nothing to that.
    const bool ended = account_->ended();
    _tell_if_ended();
    bool quiet_signin = welcome() || ended;
    for (const Event& event : events)
      if (!(event.kind == EventKind::signin && quiet_signin)) notify(event.text);
    if (stopping.load()) break;
    wake.wait(updater_->next_delay());
    wake.clear();
  }
}

namespace {

// The system's refusal sentence when `failure` is a file operation the system refused (a held
// file, a folder without rights); nothing for any other failure, which the caller tells.
std::optional<std::string> refusal_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const fs::filesystem_error& e) {
    return refusal::message_for(e);
  } catch (...) {
    // Not a file operation: the caller has it as an Error already.
  }
  return std::nullopt;
}

}  // namespace

std::string Tray::_fail_pass(std::exception_ptr failure) {
  const Error error = as_error(failure, "a file could not be changed");
  log_error("pass", error);
  std::string text;
  if (error.kind() == Error::Kind::unexpected) {
    text = UNEXPECTED_FAILURE;
  } else if (std::optional<std::string> refused = refusal_of(failure)) {
    // A refusal by the system (a held file, a folder without rights) is told by its cause and
    // the next step alone.
    text = full_stop(*refused);
  } else {
    text = full_stop(player_text(error));
  }
  const std::string status = "Check failed: " + text;
  updater_->set_status(status);
  return status;
}

void Tray::upload_loop() {
  while (!stopping.load()) {
    std::optional<fs::path> game;
    try {
      game = updater_->game();
      // A restore comes before the look, which then starts from the restored file.
      _restore_asked(*game);
      uploader_->look(*game);
    } catch (...) {
      const Error error = as_error(std::current_exception(), "a saved file could not be changed");
      // No game client can be told: nothing to look at.
      if (error.kind() != Error::Kind::no_game) {
        log_error("upload", error);
        uploader_->report("Upload failed, will try again: " +
                          (error.kind() == Error::Kind::unexpected
                               ? std::string("something went wrong inside Trailvex.")
                               : player_text(error)));
      }
    }
    if (game) _list_backups(*game);
    _tell_if_ended();
    if (stopping.load()) break;
    upload_wake.wait(LOOK_EVERY);
    upload_wake.clear();
  }
}

void Tray::_tell_if_ended() {
  if (account_->take_ended()) notify(ENDED_NOTICE);
}

void Tray::notify(const std::string& text) {
  try {
    notifier_->notify("Trailvex", text);
  } catch (...) {
    // A notice that cannot be shown is dropped; the log keeps why.
    log_error("notice", as_error(std::current_exception(), "could not show a notice"));
  }
}

namespace {

// What the page and the tray say when the app's own update failed: why, and that the running
// copy carries on and tries again at the next normal check.
std::string app_update_failed(const Error& error) {
  std::string text = player_text(error);
  if (error.says_next()) return text;
  if (!text.empty() && text.back() != '.') text += '.';
  if (player_words(error.kind())) return "The Trailvex update was not installed: " + text;
  return "The Trailvex update was not installed: " + text +
         " Trailvex carries on as it is and tries again in 15 minutes.";
}

}  // namespace

bool Tray::update_self() {
  auto [manifest, events] = updater_->check_app();
  for (const Event& event : events) notify(event.text);
  if (!manifest || !packaged()) {
    // Nothing is offered now: a failure shown before no longer stands.
    if (std::optional<AppUpdate> shown = app_update();
        shown && shown->stage == AppUpdate::Stage::failed)
      _set_app_update(std::nullopt);
    return false;
  }
  const std::string build = manifest->build;
  if (!applied_.empty() && build == applied_) return false;
  // A build that failed is tried again at the pace of the normal checks, whatever wakes the
  // loop sooner (a build waiting for the game turns it every minute).
  if (build == failed_build_ && std::chrono::steady_clock::now() < retry_after_) return false;
  fs::path program;
  try {
    auto [source, token] = updater_->app_source();
    _set_app_update(AppUpdate{AppUpdate::Stage::downloading, std::nullopt, ""});
    program = selfupdate::apply(
        source, *manifest, std::nullopt, token, [this](std::int64_t done, std::int64_t total) {
          std::optional<double> progress;
          if (total > 0) progress = static_cast<double>(done) / total;
          _set_app_update(AppUpdate{AppUpdate::Stage::downloading, progress, ""});
        });
    _set_app_update(AppUpdate{AppUpdate::Stage::installing, 1.0, ""});
  } catch (...) {
    // Anything the update did not put in the player's words (a fault, or a file operation it
    // did not say) is told as one sentence; the log has what it was.
    const Error error = as_error(std::current_exception(), "could not update Trailvex");
    log_error("self-update", error);
    const std::string text =
        error.kind() == Error::Kind::unexpected
            ? "The Trailvex update was not installed: something went wrong inside Trailvex. It "
              "carries on as it is and tries again in 15 minutes."
            : app_update_failed(error);
    // Told once per build and reason; the page shows it until the next try.
    const bool told = build == failed_build_ && text == failed_text_;
    failed_build_ = build;
    failed_text_ = text;
    retry_after_ = std::chrono::steady_clock::now() + std::chrono::seconds(CHECK_EVERY);
    _set_app_update(AppUpdate{AppUpdate::Stage::failed, std::nullopt, text});
    if (!told) notify(text);
    return false;
  }
  failed_build_.clear();
  applied_ = build;
  log_line("self-update", "to " + build + ", installed at " + program.string());
  notify("Updating Trailvex to " + manifest->label() + ".");
  try {
    relaunch(program);
  } catch (const std::exception& e) {
    // The new build is in place but did not start: keep running so the player is not left
    // without the app; the next start runs the new build.
    _set_app_update(std::nullopt);
    log_line("self-update", std::string("restart failed: ") + e.what());
    notify(
        "Trailvex could not restart itself to finish its update. Quit it and open it again; "
        "the new version starts then.");
    return false;
  }
  quit();
  return true;
}

void Tray::quit() {
  stopping.store(true);
  wake.set();
  upload_wake.set();
  {
    std::lock_guard lock(mutex_);
    cancel_->store(true);
  }
  if (icon_) icon_->stop();
  if (window_) window_->destroy();
  quit_signal_.set();
}

// ---- Shared values ----

SignInStatus Tray::signin() const {
  std::lock_guard lock(mutex_);
  return signin_;
}

void Tray::_set_signin(SignInStatus status) {
  std::lock_guard lock(mutex_);
  signin_ = std::move(status);
}

std::optional<AppUpdate> Tray::app_update() const {
  std::lock_guard lock(mutex_);
  return app_update_;
}

void Tray::_set_app_update(std::optional<AppUpdate> value) {
  std::lock_guard lock(mutex_);
  app_update_ = value;
}

bool Tray::welcome() {
  return !account_->session().has_value() && !settings_->get().skipped_signin;
}

}  // namespace trailvex
