// Child processes on POSIX systems: posix_spawnp with an argument list, never a shell.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "process.h"

extern char** environ;

namespace trailvex {

namespace {

class FileActions {
 public:
  FileActions() {
    check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

  static void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
  }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { FileActions::check(posix_spawnattr_init(&attr_), "posix_spawnattr_init"); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Both ends close-on-exec, so no other child started meanwhile inherits them.
void make_pipe(int fds[2]) {
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
#else
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
}

// The child gets /dev/null on standard input and error, `out` (or /dev/null) on standard
// output, and no other file of this process.
pid_t start(const std::vector<std::string>& argv, int out, char** envp) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  FileActions actions;
  FileActions::check(posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0),
                     "spawn");
  if (out >= 0)
    FileActions::check(posix_spawn_file_actions_adddup2(actions.get(), out, 1), "spawn");
  else
    FileActions::check(posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0),
                       "spawn");
  FileActions::check(posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0),
                     "spawn");
  SpawnAttr attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // macOS: only the streams set up above survive exec
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Files opened by libraries without close-on-exec stay with this process.
  FileActions::check(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), "spawn");
#endif
  FileActions::check(posix_spawnattr_setflags(attr.get(), flags), "spawn");
  sigset_t none, all_default;
  sigemptyset(&none);
  sigemptyset(&all_default);
  sigaddset(&all_default, SIGPIPE);
  sigaddset(&all_default, SIGCHLD);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all_default);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // A name with a slash is used as given; a bare name is searched in PATH.
  int rc = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), envp);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  return pid;
}

int reap(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Spawned spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& [name, value] : *options.environment) env_text.push_back(name + "=" + value);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** env = options.environment ? envp.data() : environ;

  Spawned result;
  if (!options.wait) {
    pid_t pid = start(argv, -1, env);
    // Reaped by a small thread so the finished child leaves no zombie behind.
    std::thread([pid] { reap(pid); }).detach();
    result.pid = static_cast<long>(pid);
    return result;
  }
  int fds[2];
  make_pipe(fds);
  Fd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = start(argv, write_end.get(), env);
  write_end.reset();  // the child holds the only write end now, so EOF means it is done
  result.out = read_all(read_end.get());
  read_end.reset();
  result.pid = static_cast<long>(pid);
  result.status = reap(pid);
  return result;
}

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace trailvex
