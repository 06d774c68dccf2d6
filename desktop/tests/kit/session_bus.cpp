/*
 * Runs a dbus-daemon child process for as long as the object lives. The constructor makes a
 * temporary folder, starts the daemon and blocks until it has printed its address into a pipe, so
 * clients can connect as soon as the constructor returns. With Services::OWN the configuration in
 * use, the service folder and the socket all lie in that folder, which the destructor deletes once
 * the daemon has ended.
 */
#include "kit/session_bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "kit/temp_dir.h"

namespace trailvex::testing {

namespace fs = std::filesystem;

namespace {

// A session bus that reads no service folder but the one given: no <standard_session_servicedirs/>,
// no <includedir> of the machine's session.d.
std::string own_config(const fs::path& folder) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <keep_umask/>\n"
         "  <listen>unix:path=" +
         (folder / "bus").string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>" +
         (folder / "services").string() +
         "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

SessionBus::SessionBus(Services kind, const std::map<std::string, std::string>& daemon_env) {
  std::string pattern = (fs::temp_directory_path() / "trailvex-bus-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  fs::create_directories(services());
  const fs::path config = folder_ / "session.conf";
  write_text(config, own_config(folder_));
  const std::string config_flag =
      kind == Services::OWN ? "--config-file=" + config.string() : std::string("--session");
  // Everything the child needs is made before the fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> env;
  // Going through a map leaves one entry per name, so a value from `daemon_env` replaces the
  // inherited one instead of standing beside it.
  for (char** it = environ; *it; ++it) {
    const std::string item = *it;
    const size_t eq = item.find('=');
    if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  for (const auto& [name, value] : daemon_env) env[name] = value;
  std::vector<std::string> items;
  for (const auto& [name, value] : env) items.push_back(name + "=" + value);
  // These pointers lead into the strings of `items`, which must not grow or change from here until
  // the exec. The same goes for `args` and `argv`, and both lists need the closing null pointer.
  std::vector<char*> envp;
  for (auto& item : items) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{"dbus-daemon", config_flag, "--nofork", "--print-address=1"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The daemon prints its address once it listens.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(out[0]);
  // If the exec fails, the child exits with 127, the pipe closes and the address stays empty. The
  // destructor does not run for a constructor that throws, so the child and the folder are cleared
  // away here.
  if (address_.empty()) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw std::runtime_error("dbus-daemon did not start (is the dbus package installed?)");
  }
}

SessionBus::~SessionBus() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // The waitpid before this makes sure the daemon is gone before its folder is. The error_code
  // form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

}  // namespace trailvex::testing
