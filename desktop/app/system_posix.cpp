// POSIX side of the platform facts: home folder, environment, calendar time, the flock lock,
// reading files.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "system.h"
#include "system_pages.h"
#include "system_testing.h"

namespace trailvex {

bool WINDOWS = false;

// Only the Windows program packs its data files into itself.
std::optional<std::string> packed_file(const std::string&) { return std::nullopt; }

namespace {

// Lock files this process holds. Never closed: the system frees them when the process ends.
std::mutex held_mutex;
std::vector<int> held_handles;

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

std::optional<fs::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

std::tm utc_time(std::time_t at) {
  std::tm fields{};
  ::gmtime_r(&at, &fields);
  return fields;
}

std::tm local_time(std::time_t at) {
  std::tm fields{};
  ::localtime_r(&at, &fields);
  return fields;
}

void make_private(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  ::chmod(folder.c_str(), 0700);
  auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied,
                                             error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) break;
    if (fs::is_directory(status))
      ::chmod(it->path().c_str(), 0700);
    else if (fs::is_regular_file(status))
      ::chmod(it->path().c_str(), 0600);
  }
}

bool _try_lock() {
  fs::path dir = data_dir();
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);  // private from its first moment
  }
  fs::path file = dir / "companion.lock";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open the lock file", file);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(held_mutex);
  held_handles.push_back(fd);
  return true;
}

// Nothing on these systems asks a running copy to quit: a package manager replaces files
// that are in use without harm, and the new copy starts at the next login or launch.
void listen_for_quit(std::function<void()>) {}

bool ask_to_quit() { return false; }

// Read whole into one buffer sized from the file's size (saved files reach tens of megabytes:
// no doubling growth, no second copy). A file that grows meanwhile is read to its end.
std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read", path);
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    data.reserve(size);
    ready_pages(data.data(), size);
    data.resize(size);
  }
  std::size_t done = 0;
  char more[65536];  // past the expected size: grow only when the file really goes on
  for (;;) {
    const bool full = done == data.size();
    ssize_t n =
        full ? ::read(fd, more, sizeof more) : ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      fail("cannot read", path);
    }
    if (n == 0) break;
    if (full) {
      data.append(more, static_cast<std::size_t>(n));
      data.resize(data.capacity());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(done);
  return data;
}

// ---- Paths of any length: POSIX systems have no 260-character limit ----

fs::path system_path(const fs::path& path) { return path; }

bool files::present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool files::folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool files::file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::vector<fs::path> files::below(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) found.push_back(entry.path());
  return found;
}

}  // namespace trailvex
