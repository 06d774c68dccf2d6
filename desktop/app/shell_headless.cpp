// The headless shell: a window, a tray icon and a notifier that only record what they are
// asked, for tests and for running the controller without a window system.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "shell_testing.h"

namespace trailvex {

// Keeps what a window, a tray icon and a notifier are asked in plain fields, each object guarding
// its own with one mutex, so one thread can drive it while another reads it back. The setup passed
// at construction is stored once and then read without the lock. Callbacks run with no mutex held,
// so they may call back into the object that invoked them. A window's `run` sleeps until `destroy`
// is called, directly or by `close`. The factory at the end joins the three kinds into one Shell.
std::vector<std::string> tray_menu_labels() {
  return {"Open Trailvex", "Check now", TRAY_SEPARATOR, "Quit"};
}

// ---- HeadlessWindow ----

struct HeadlessWindow::State {
  // Written only by the constructor, so `call`, `close` and `html` read it without the mutex.
  WindowSetup setup;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool visible = false;
  bool destroyed = false;
  int shows = 0;
  int pickers = 0;
  // Nothing both before the first picker and after one asked without a start; `pickers` tells the
  // two apart.
  std::optional<std::string> picker_start;
  int minimised = 0;
  std::deque<std::optional<std::string>> answers;
};

HeadlessWindow::HeadlessWindow(WindowSetup setup) : state_(std::make_shared<State>()) {
  // A window made with `show` set starts visible while `shows` stays 0, since that counts calls
  // only.
  state_->visible = setup.show;
  state_->setup = std::move(setup);
}

void HeadlessWindow::show() {
  std::lock_guard lock(state_->mutex);
  ++state_->shows;
  // A call after `destroy` is still counted but cannot bring the window back.
  if (!state_->destroyed) state_->visible = true;
}

void HeadlessWindow::destroy() {
  {
    std::lock_guard lock(state_->mutex);
    state_->destroyed = true;
    state_->visible = false;
  }
  // Notified after the lock is released, so a woken `run` need not wait for this thread to let go
  // of the mutex.
  state_->changed.notify_all();
}

void HeadlessWindow::run() {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before sleeping, so an earlier `destroy` is not missed, and a spurious
  // wakeup goes back to waiting.
  state_->changed.wait(lock, [&] { return state_->destroyed; });
}

std::optional<std::string> HeadlessWindow::choose_folder(const std::optional<std::string>& start) {
  std::lock_guard lock(state_->mutex);
  ++state_->pickers;
  state_->picker_start = start;
  if (state_->answers.empty()) return std::nullopt;
  // Answers leave in the order queued. With "/a" and then nothing queued, three calls give "/a", a
  // cancel from the queue and a cancel because it is empty, and `pickers` reads 3.
  auto answer = std::move(state_->answers.front());
  state_->answers.pop_front();
  return answer;
}

bool HeadlessWindow::visible() const {
  std::lock_guard lock(state_->mutex);
  return state_->visible;
}

ordered_json HeadlessWindow::call(const std::string& method, const ordered_json& args) {
  const auto& methods = state_->setup.bridge.methods;
  // The name is checked first, so an unknown method is refused as such even when its arguments are
  // malformed too.
  if (std::find(methods.begin(), methods.end(), method) == methods.end())
    throw BridgeRefused("no such method: " + method);
  if (!args.is_array()) throw BridgeRefused("arguments must be a list");
  if (!state_->setup.bridge.call) throw BridgeRefused("no bridge");
  return state_->setup.bridge.call(method, args);
}

bool HeadlessWindow::close() {
  // Asked before any lock is taken: `destroy` locks the same non-recursive mutex, and the callback
  // may query the window.
  bool stopping = state_->setup.stopping && state_->setup.stopping();
  if (stopping) {
    destroy();
    return true;
  }
  // A null `tray_shown` counts as an icon being there, so the window hides. The minimising branch
  // leaves `visible` true and does not call `hidden`.
  if (state_->setup.tray_shown && !state_->setup.tray_shown()) {
    std::lock_guard lock(state_->mutex);
    ++state_->minimised;
    return false;
  }
  {
    // The scope ends before `hidden` runs; holding the mutex there would deadlock a callback that
    // calls `show` or `visible`.
    std::lock_guard lock(state_->mutex);
    state_->visible = false;
  }
  if (state_->setup.hidden) state_->setup.hidden();
  return false;
}

int HeadlessWindow::minimised() const {
  std::lock_guard lock(state_->mutex);
  return state_->minimised;
}

void HeadlessWindow::answer_folder(std::optional<std::string> folder) {
  std::lock_guard lock(state_->mutex);
  state_->answers.push_back(std::move(folder));
}

const std::string& HeadlessWindow::html() const { return state_->setup.html; }

bool HeadlessWindow::destroyed() const {
  std::lock_guard lock(state_->mutex);
  return state_->destroyed;
}

int HeadlessWindow::shows() const {
  std::lock_guard lock(state_->mutex);
  return state_->shows;
}

int HeadlessWindow::pickers() const {
  std::lock_guard lock(state_->mutex);
  return state_->pickers;
}

std::optional<std::string> HeadlessWindow::picker_start() const {
  std::lock_guard lock(state_->mutex);
  return state_->picker_start;
}

// ---- HeadlessTray ----

struct HeadlessTray::State {
  TraySetup setup;
  mutable std::mutex mutex;
  // Never empty, because the constructor adds the first title; `title` relies on this when it
  // takes the last one.
  std::vector<std::string> titles;
  bool shown = false;
  bool stopped = false;
  bool hosted = true;
  bool badge = false;
  std::string status;
};

HeadlessTray::HeadlessTray(TraySetup setup) : state_(std::make_shared<State>()) {
  // The title is copied before the setup is moved from; in the other order it would be read from a
  // moved-from string.
  state_->titles.push_back(setup.title);
  state_->setup = std::move(setup);
}

void HeadlessTray::show() {
  std::lock_guard lock(state_->mutex);
  // `stop` is final: a later `show` changes nothing.
  if (!state_->stopped) state_->shown = true;
}

void HeadlessTray::set_title(const std::string& title) {
  std::lock_guard lock(state_->mutex);
  state_->titles.push_back(title);
}

void HeadlessTray::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->shown = false;
}

std::vector<std::string> HeadlessTray::menu_items() const { return tray_menu_labels(); }

// The labels compared here must match those in `tray_menu_labels`, or a listed item could not be
// activated. The separator matches none and gives false.
bool HeadlessTray::activate(const std::string& label) {
  const TrayMenu& menu = state_->setup.menu;
  const std::function<void()>* action = nullptr;
  if (label == "Open Trailvex")
    action = &menu.open;
  else if (label == "Check now")
    action = &menu.check_now;
  else if (label == "Quit")
    action = &menu.quit;
  if (!action) return false;
  // An item whose action is null still counts as found, so the result is true although nothing
  // runs.
  if (*action) {
    try {
      (*action)();
    } catch (...) {
      // A menu action never takes the icon down.
    }
  }
  return true;
}

std::string HeadlessTray::title() const {
  std::lock_guard lock(state_->mutex);
  return state_->titles.back();
}

std::vector<std::string> HeadlessTray::titles() const {
  std::lock_guard lock(state_->mutex);
  return state_->titles;
}

bool HeadlessTray::shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->shown;
}

bool HeadlessTray::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

bool HeadlessTray::hosted() const {
  std::lock_guard lock(state_->mutex);
  return state_->hosted;
}

void HeadlessTray::set_badge(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->badge = on;
}

void HeadlessTray::set_status(const std::string& line) {
  std::lock_guard lock(state_->mutex);
  // Kept apart from the titles, unlike the base class, which passes the status to `set_title`.
  state_->status = line;
}

bool HeadlessTray::badge() const {
  std::lock_guard lock(state_->mutex);
  return state_->badge;
}

std::string HeadlessTray::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

void HeadlessTray::set_hosted(bool hosted) {
  std::lock_guard lock(state_->mutex);
  state_->hosted = hosted;
}

const TraySetup& HeadlessTray::setup() const { return state_->setup; }

// ---- HeadlessNotifier ----

struct HeadlessNotifier::State {
  mutable std::mutex mutex;
  std::vector<Notice> notices;
  std::string icon_png;
  std::function<void()> open;
};

HeadlessNotifier::HeadlessNotifier() : state_(std::make_shared<State>()) {}

void HeadlessNotifier::notify(const std::string& title, const std::string& text) {
  std::lock_guard lock(state_->mutex);
  state_->notices.push_back({title, text});
}

void HeadlessNotifier::set_app(const std::string& icon_png, std::function<void()> open) {
  std::lock_guard lock(state_->mutex);
  state_->icon_png = icon_png;
  state_->open = std::move(open);
}

bool HeadlessNotifier::click() const {
  std::function<void()> open;
  {
    std::lock_guard lock(state_->mutex);
    // Copied under the lock and run outside it, so the action may itself call `notify` or
    // `set_app`. Until `set_app` gives an action, a click returns false.
    open = state_->open;
  }
  if (!open) return false;
  open();
  return true;
}

std::string HeadlessNotifier::icon_png() const {
  std::lock_guard lock(state_->mutex);
  return state_->icon_png;
}

std::vector<HeadlessNotifier::Notice> HeadlessNotifier::notices() const {
  std::lock_guard lock(state_->mutex);
  return state_->notices;
}

std::vector<std::string> HeadlessNotifier::texts() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> texts;
  for (const auto& n : state_->notices) texts.push_back(n.text);
  return texts;
}

Shell headless_shell() {
  // The lambdas fill the Shell's fields by position, so their order must follow its declaration;
  // `web_view` is left at its default, true.
  return with_platform_notifier(Shell{
      [](WindowSetup setup) -> std::unique_ptr<NativeWindow> {
        return std::make_unique<HeadlessWindow>(std::move(setup));
      },
      [](TraySetup setup) -> std::unique_ptr<TrayIcon> {
        return std::make_unique<HeadlessTray>(std::move(setup));
      },
      []() -> std::unique_ptr<Notifier> { return std::make_unique<HeadlessNotifier>(); },
  });
}

}  // namespace trailvex
