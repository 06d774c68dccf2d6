// The macOS notifier: notices through osascript (mac_notify). The MAC flag is a value read at
// run time, so this is built and tested on every system; the shells choose it by that flag.
#include "desktop.h"
#include "disk.h"
#include "log.h"
#include "shell.h"

namespace trailvex {

namespace {

class MacNotifier : public Notifier {
 public:
  void notify(const std::string& title, const std::string& text) override {
    try {
      mac_notify(title, text);
    } catch (...) {
      // A notice that cannot be shown is dropped; the log keeps why.
      log_error("notice", as_error(std::current_exception(), "could not show a notice"));
    }
  }
};

}  // namespace

std::unique_ptr<Notifier> make_mac_notifier() { return std::make_unique<MacNotifier>(); }

Shell with_platform_notifier(Shell shell) {
  if (!shell.make_notifier) return shell;
  shell.make_notifier = [own = std::move(shell.make_notifier)] {
    return MAC ? make_mac_notifier() : own();
  };
  return shell;
}

}  // namespace trailvex
