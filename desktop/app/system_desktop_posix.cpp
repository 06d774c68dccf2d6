// Desktop integration on macOS and other Unix-like systems; the MAC flag picks the macOS
// branch (open, osascript, the launch agent) at run time.
#include "system.h"

namespace trailvex {

std::vector<std::string> process_names() {
  // The command column only, no header; on macOS it holds the executable's full path.
  return parse_process_list(run_capture({"ps", "-Ao", "comm="}));
}

void open_folder(const fs::path& path) {
  std::string target = path.string();
  if (target.starts_with("-")) target = "./" + target;  // a folder, never an option
  spawn_detached({MAC ? "open" : "xdg-open", target});
}

void mac_notify(const std::string& title, const std::string& text) {
  spawn_detached({"osascript", "-e", notification_script(title, text)});
}

bool starts_at_login() {
  if (!MAC) return false;
  std::error_code ec;
  return fs::exists(launch_agent(), ec);
}

void set_start_at_login(bool on) {
  if (!MAC) return;
  fs::path agent = launch_agent();
  if (on) {
    fs::create_directories(agent.parent_path());
    write_atomic(agent, launch_agent_plist(launch_args()));
  } else {
    fs::remove(agent);  // false when it was not there: no error
  }
}

}  // namespace trailvex
