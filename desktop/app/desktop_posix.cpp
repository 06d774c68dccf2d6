// Desktop integration on macOS and other Unix-like systems; the MAC flag picks the macOS
// branch (open, osascript, the launch agent) at run time. Elsewhere start at login is an XDG
// autostart entry, and on Linux the process list comes from /proc. The show request of a
// second start is a named pipe in the private data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "system.h"
#include "desktop.h"
#include "desktop_testing.h"
#include "process.h"
#include "disk.h"
#include "log.h"

namespace trailvex {

namespace {

// A whole small file, or nothing when it cannot be read (a process that ended meanwhile, a
// folder where the file belongs).
std::optional<std::string> read_small(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
  } catch (const std::ios_base::failure&) {  // a read error
    return std::nullopt;
  }
}

// Every process's names from /proc, where each argument list is exact (ps joins arguments
// with spaces, and the paths of Windows programs and of Proton's loader hold spaces); nothing
// when /proc cannot be listed. Processes that end while they are read are left out.
std::optional<std::vector<std::string>> proc_names() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec), end;
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; !ec && it != end; it.increment(ec)) {
    std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::optional<std::string> cmdline = read_small(it->path() / "cmdline");
    std::optional<std::string> comm = read_small(it->path() / "comm");
    if (!cmdline || !comm) continue;
    if (comm->ends_with('\n')) comm->pop_back();
    std::vector<std::string> argv;
    for (size_t start = 0; start < cmdline->size();) {
      size_t stop = std::min(cmdline->find('\0', start), cmdline->size());
      argv.push_back(cmdline->substr(start, stop - start));
      start = stop + 1;
    }
    for (std::string& name : command_names(argv, *comm)) names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;  // a /proc without processes is no process list
  return names;
}

}  // namespace

std::vector<std::string> process_names() {
  if (!MAC) {
    if (std::optional<std::vector<std::string>> names = proc_names()) return *names;
  }
  // The command column only, no header; on macOS it holds the executable's full path.
  return parse_process_list(spawn({"ps", "-Ao", "comm="}, {.wait = true}).out);
}

// Only Windows keeps an entry for installed programs that the app must keep current.
void note_installed_version() {}

void open_folder(const fs::path& path) {
  std::string target = path.string();
  if (target.starts_with("-")) target = "./" + target;  // a folder, never an option
  spawn({MAC ? "open" : "xdg-open", target});
}

// Starts the desktop's opener with the address as its one argument: no shell, no descriptor
// of this process but the standard streams (the sign-in listener's socket stays here), not
// waited for. Only a failure to start the opener throws.
void open_in_browser(const std::string& url) {
  if (url.starts_with("-"))
    throw std::system_error(EINVAL, std::generic_category(), "not an address");
  spawn({MAC ? "open" : "xdg-open", url});
}

namespace {

// The first browser of these in PATH that opens an address in an app window of its own.
std::optional<fs::path> app_window_browser() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs = path;
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    for (std::string_view rest = dirs; !rest.empty();) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      fs::path candidate = fs::path(std::string(dir)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

// A local file as a file: address, every byte outside the unreserved set and "/" escaped.
std::string file_address(const fs::path& file) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : fs::absolute(file).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

// ---- Sandboxed browsers ----

namespace {

// The folders a variable lists, its absolute entries in order; `fallback` when it names none.
std::vector<fs::path> xdg_dirs(const char* variable, std::vector<fs::path> fallback) {
  std::vector<fs::path> dirs;
  if (const char* value = std::getenv(variable)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      fs::path dir(std::string(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.is_absolute()) dirs.push_back(dir.lexically_normal());
    }
  }
  return dirs.empty() ? fallback : dirs;
}

fs::path xdg_home(const char* variable, const fs::path& fallback) {
  std::vector<fs::path> dirs = xdg_dirs(variable, {fallback});
  return dirs.front();
}

// The applications folders, most important first.
std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs = {xdg_home("XDG_DATA_HOME", home_dir() / ".local/share")};
  for (const fs::path& dir : xdg_dirs("XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"}))
    dirs.push_back(dir);
  for (fs::path& dir : dirs) dir /= "applications";
  return dirs;
}

// The installed desktop file of a desktop file id: "vendor-app.desktop" may also lie in a
// subfolder, as vendor/app.desktop.
std::optional<fs::path> installed_app(std::string_view id, const std::vector<fs::path>& dirs) {
  if (id.empty() || id.find('/') != std::string_view::npos || !id.ends_with(".desktop"))
    return std::nullopt;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    if (fs::is_regular_file(dir / id, ec)) return dir / id;
    size_t dash = id.find('-');
    if (dash == std::string_view::npos) continue;
    fs::path nested = dir / id.substr(0, dash) / id.substr(dash + 1);
    if (fs::is_regular_file(nested, ec)) return nested;
  }
  return std::nullopt;
}

// The first installed one of a list's "a.desktop;b.desktop;" value.
std::optional<fs::path> first_installed(std::string_view value, const std::vector<fs::path>& dirs) {
  while (!value.empty()) {
    size_t semicolon = value.find(';');
    std::string_view id = value.substr(0, semicolon);
    value = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
    if (auto file = installed_app(id, dirs)) return file;
  }
  return std::nullopt;
}

std::optional<std::string> listed(const fs::path& list, std::string_view group,
                                  const std::string& mime_type) {
  std::optional<std::string> text = read_small(list);
  return text ? ini_value(*text, group, mime_type) : std::nullopt;
}

constexpr size_t SCRIPT_LIMIT = 64 * 1024;

}  // namespace

std::optional<fs::path> default_app(const std::string& mime_type) {
  const std::vector<fs::path> apps = application_dirs();
  std::vector<std::string> desktops;
  if (const char* current = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string_view rest = current;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string name(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!name.empty()) desktops.push_back(name + "-");
    }
  }
  desktops.push_back("");
  std::vector<fs::path> lists = {xdg_home("XDG_CONFIG_HOME", home_dir() / ".config")};
  for (const fs::path& dir : xdg_dirs("XDG_CONFIG_DIRS", {"/etc/xdg"})) lists.push_back(dir);
  lists.insert(lists.end(), apps.begin(), apps.end());
  for (const fs::path& dir : lists) {
    for (const std::string& desktop : desktops) {
      auto value = listed(dir / (desktop + "mimeapps.list"), "Default Applications", mime_type);
      if (auto file = value ? first_installed(*value, apps) : std::nullopt) return file;
    }
  }
  // No list names one: the older defaults, then the applications that say they open it.
  for (const fs::path& dir : apps) {
    for (auto [list, group] : {std::pair{"defaults.list", "Default Applications"},
                               std::pair{"mimeinfo.cache", "MIME Cache"}}) {
      auto value = listed(dir / list, group, mime_type);
      if (auto file = value ? first_installed(*value, apps) : std::nullopt) return file;
    }
  }
  return std::nullopt;
}

std::optional<std::string> program_sandbox(const fs::path& program) {
  fs::path path = program;
  if (!program.has_parent_path()) {
    for (const fs::path& dir : xdg_dirs("PATH", {})) {
      if (::access((dir / program).c_str(), X_OK) == 0) {
        path = dir / program;
        break;
      }
    }
  }
  const std::string text = path.lexically_normal().string();
  if (text.starts_with("/snap/")) return "snap";
  if (text.find("/flatpak/exports/bin/") != std::string::npos) return "flatpak";
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  if (real.filename() == "snap" || real.string().starts_with("/snap/")) return "snap";
  // A wrapper script that runs a sandboxed package, as distributions leave in /usr/bin when
  // they move a browser to a snap.
  if (fs::file_size(real, ec) > SCRIPT_LIMIT || ec) return std::nullopt;
  std::optional<std::string> script = read_small(real);
  if (!script || !script->starts_with("#!")) return std::nullopt;
  if (script->find("/snap/bin/") != std::string::npos) return "snap";
  if (script->find("flatpak run") != std::string::npos) return "flatpak";
  return std::nullopt;
}

std::optional<std::string> entry_sandbox(const fs::path& file, std::string_view text) {
  const std::string folder = file.parent_path().parent_path().lexically_normal().string();
  if (folder.ends_with("/snapd/desktop") || ini_value(text, "Desktop Entry", "X-SnapInstanceName"))
    return "snap";
  if (folder.ends_with("/flatpak/exports/share") || ini_value(text, "Desktop Entry", "X-Flatpak"))
    return "flatpak";
  std::vector<std::string> words =
      exec_words(ini_value(text, "Desktop Entry", "Exec").value_or(""));
  size_t at = 0;
  if (at < words.size() && fs::path(words[at]).filename() == "env") {
    ++at;
    while (at < words.size() && words[at].find('=') != std::string::npos) ++at;
  }
  if (at >= words.size()) return std::nullopt;
  const std::string launcher = fs::path(words[at]).filename().string();
  const bool runs = at + 1 < words.size() && words[at + 1] == "run";
  if (launcher == "flatpak" && runs) return "flatpak";
  if (launcher == "snap" && runs) return "snap";
  return program_sandbox(words[at]);
}

std::optional<SandboxedBrowser> sandboxed_default_browser() {
  std::optional<fs::path> app = default_app("text/html");
  if (!app) app = default_app("x-scheme-handler/https");
  if (!app) return std::nullopt;
  std::optional<std::string> text = read_small(*app);
  std::optional<std::string> kind = text ? entry_sandbox(*app, *text) : std::nullopt;
  if (!kind) return std::nullopt;
  return SandboxedBrowser{app->filename().string(), *kind};
}

// The browser gets the hand-off file, never the address: the file's path is all that other
// users can read in its arguments and the opener's. A sandboxed browser (a snap or a flatpak)
// cannot read the file, so it is given the address itself: that address works once, for
// minutes, and only for this user's programs (the page server and the sign-in listener close
// every other user's connection unanswered), so another user who reads it gains nothing.
void open_secret_in_browser(const std::string& url, bool app_window) {
  if (url.starts_with("-"))
    throw std::system_error(EINVAL, std::generic_category(), "not an address");
  std::optional<fs::path> browser = app_window && !MAC ? app_window_browser() : std::nullopt;
  std::optional<SandboxedBrowser> sandboxed;
  if (browser) {
    if (auto kind = program_sandbox(*browser))
      sandboxed = SandboxedBrowser{browser->string(), *kind};
  } else if (!MAC) {
    sandboxed = sandboxed_default_browser();
  }
  if (sandboxed) {
    log_line("browser", "the browser " + sandboxed->app + " is a " + sandboxed->kind +
                            ", which cannot read the hand-off file; it is given the address");
    if (browser)
      spawn({browser->string(), "--app=" + url});
    else
      spawn({"xdg-open", url});
    return;
  }
  const fs::path file = write_handoff(url);
  log_line("browser", std::string(browser ? "the app window's browser" : "the browser") +
                          " is given a hand-off file");
  try {
    if (browser)
      spawn({browser->string(), "--app=" + file_address(file)});
    else
      spawn({MAC ? "open" : "xdg-open", file.string()});
  } catch (...) {
    forget_handoff(url);
    throw;
  }
}

void mac_notify(const std::string& title, const std::string& text) {
  spawn({"osascript", "-e", notification_script(title, text)});
}

bool starts_at_login() {
  if (MAC) {
    std::error_code ec;
    return fs::exists(launch_agent(), ec);
  }
  std::optional<std::string> entry = read_small(autostart_entry());
  return entry && desktop_entry_enabled(*entry);
}

void set_start_at_login(bool on) {
  fs::path entry = MAC ? launch_agent() : autostart_entry();
  if (on) {
    // Replaces an entry that the desktop's settings hid, so the player's switch wins.
    write_atomic(entry,
                 MAC ? launch_agent_plist(launch_args()) : autostart_desktop_entry(launch_args()));
  } else {
    disk().remove(entry);  // an entry that is not there is no error
  }
}

// ---- Show request: a named pipe in the private data folder ----

namespace {

// The show request's pipe. Only the copy that holds the lock makes it, so it never races
// another maker; it holds no data, and a name left by a copy that ended is replaced.
fs::path show_pipe() { return data_dir() / "companion.show"; }

}  // namespace

void listen_for_show(std::function<void()> on_show) {
  const fs::path pipe = show_pipe();
  ::unlink(pipe.c_str());
  if (::mkfifo(pipe.c_str(), 0600) != 0) return;  // nothing can ask then; a start does nothing
  // Read and write: the pipe then always has a writer, so a read never sees its end.
  int fd = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  std::thread([fd, on_show = std::move(on_show)] {
    char requests[64];
    for (;;) {
      ssize_t n = ::read(fd, requests, sizeof requests);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      try {
        on_show();  // requests that came together show the window once
      } catch (...) {
        log_error("show", as_error(std::current_exception(), "could not show the window"));
      }
    }
  }).detach();
}

bool ask_to_show() {
  // Without a reader (a copy of an older build, or one that could not make the pipe) the
  // open fails at once instead of waiting.
  int fd = ::open(show_pipe().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  const char request = 's';
  bool sent = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && ::write(fd, &request, 1) == 1;
  ::close(fd);
  return sent;
}

}  // namespace trailvex
