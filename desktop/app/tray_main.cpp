// The program's entry point: flags, self-test, one copy, clean-up, controller, run.
#include <cstdio>
#include <cstdlib>

#include "install.h"
#include "selfupdate.h"
#include "shell_gtk.h"
#include "desktop.h"
#include "system_image.h"
#include "tray.h"

namespace trailvex {

namespace {

#if defined(TRAILVEX_BUILD) && defined(TRAILVEX_PUBLISHED)
// The app program's build stamp in a section of its own (system_image.h): the one mark by which
// the publish tool and the players' apps tell this program from the launcher, the publish tool
// and a developer copy, which carry none. Kept by the linker, as nothing reads it at run time.
[[gnu::section(TRAILVEX_STAMP_SECTION), gnu::used]] const char APP_STAMP[] =
    "TRAILVEX-APP-STAMP 1\nbuild=" TRAILVEX_BUILD "\npublished=" TRAILVEX_PUBLISHED "\n";
#endif

Shell app_shell() {
#if defined(TRAILVEX_GUI)
  return gtk_shell();
#elif defined(_WIN32)
  return win_shell();
#else
  return headless_shell();
#endif
}

// Why the app cannot start, where a player starting it from the menu sees it.
void tell_fatal(const std::string& text) {
#ifdef TRAILVEX_GUI
  show_fatal(text);
#else
  std::fprintf(stderr, "trailvex: %s\n", text.c_str());
#endif
}

}  // namespace

int main_(const std::vector<std::string>& args) {
  Flags flags = parse_flags(args);
  if (flags.help || flags.version) {
    std::fputs((flags.help ? usage_text() : version_text()).c_str(), stdout);
    return 0;
  }
  if (flags.selftest) {
    if (!flags.selftest_path) {
      std::fprintf(stderr, "trailvex: --selftest needs the path of the report to write\n");
      return 2;
    }
    try {
      selftest(utf8_path(*flags.selftest_path));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trailvex: self-test failed: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  try {
    if (!single_instance(flags.after_update ? 15 : 0)) {
      // A start from the menu brings the running copy's window up; a start at login and a
      // self-update's successor stay quiet.
      if (!flags.background && !flags.after_update) ask_to_show();
      return 0;
    }
  } catch (const std::exception& e) {
    tell_fatal("Trailvex cannot start: its data folder " + data_dir().string() +
               " cannot be made or locked (" + e.what() + ").");
    return 1;
  }
  // Settings, upload state and copies of the game's saved files are the player's alone.
  make_private(data_dir());
  // A crash or a power cut may have left hand-off files; no address in them works any more.
  clear_handoffs();
  if (packaged()) {
    selfupdate::clean_up();
    note_installed_version();
  }

  TrayOptions options;
  options.show = !flags.background;
  options.shell = app_shell();
  // The controller lives until the process ends; nothing destroys it while a loop runs.
  Tray* tray = nullptr;
  try {
    tray = new Tray(std::move(options));
  } catch (const std::exception& e) {
    tell_fatal(std::string("Trailvex cannot start: ") + e.what());
    return 1;
  }
  // The Windows setup asks a running copy to quit before it replaces the program; that is
  // the same quit as the tray menu's, so a folder swap in progress is finished first.
  listen_for_quit([tray] { tray->quit(); });
  listen_for_show([tray] { tray->show_window(); });
  try {
    start_with_windows_by_default(tray->settings(), packaged());
  } catch (const std::exception&) {
    // The entry could not be written; the next start tries again.
  }
  tray->run();
  return 0;
}

}  // namespace trailvex

int main(int argc, char** argv) {
  int status = trailvex::main_(trailvex::program_args(argc, argv));
  std::fflush(nullptr);
  // End at once: the loops may still run, and no destructor must race them. A folder swap in
  // progress finishes first. (_Exit is quick_exit without handlers, of which there are none;
  // the C runtime of Windows builds has no quick_exit.)
  std::lock_guard swap(trailvex::exit_guard());
  std::_Exit(status);
}
