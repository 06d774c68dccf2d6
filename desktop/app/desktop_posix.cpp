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

// The browser gets the hand-off file, never the address: the file's path is all that other
// users can read in its arguments and the opener's.
void open_secret_in_browser(const std::string& url, bool app_window) {
  if (url.starts_with("-"))
    throw std::system_error(EINVAL, std::generic_category(), "not an address");
  const fs::path file = write_handoff(url);
  try {
    std::optional<fs::path> browser = app_window && !MAC ? app_window_browser() : std::nullopt;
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
