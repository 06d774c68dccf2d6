// Starting the updated program on POSIX systems: posix_spawn with its own environment, no
// shell, and no file of this process but the null device on the standard streams.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "selfupdate.h"

extern char** environ;

namespace trailvex {

namespace {

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

struct Actions {
  posix_spawn_file_actions_t value;
  Actions() { check(posix_spawn_file_actions_init(&value), "posix_spawn_file_actions_init"); }
  ~Actions() { posix_spawn_file_actions_destroy(&value); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};

struct Attributes {
  posix_spawnattr_t value;
  Attributes() { check(posix_spawnattr_init(&value), "posix_spawnattr_init"); }
  ~Attributes() { posix_spawnattr_destroy(&value); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

Environment _process_environment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

void _start_detached(const fs::path& program, const std::vector<std::string>& args,
                     const Environment& env) {
  Actions actions;
  check(posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0), "spawn");
  check(posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0), "spawn");
  check(posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0), "spawn");
  Attributes attributes;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // macOS: only the streams above survive exec
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Files that libraries opened without close-on-exec stay with this process.
  check(posix_spawn_file_actions_addclosefrom_np(&actions.value, 3), "spawn");
#endif
  check(posix_spawnattr_setflags(&attributes.value, flags), "spawn");
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &defaults);

  const std::string path = program.string();
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // The path as given, never searched in PATH: it is the program just put in place.
  int rc = posix_spawn(&pid, path.c_str(), &actions.value, &attributes.value, argv.data(),
                       envp.data());
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + path);
  // Reaped in the background so that a child that ends first leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace trailvex
