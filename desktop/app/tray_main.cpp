// The program's entry point.
#include <signal.h>

#include <cstdio>

#include "tray.h"

namespace trailvex {

int main_(const std::vector<std::string>& args) {
  Flags flags = parse_flags(args);
  if (flags.selftest) {
    if (!flags.selftest_path) {
      std::fprintf(stderr, "trailvex: --selftest needs the path of the report to write\n");
      return 2;
    }
    try {
      selftest(*flags.selftest_path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trailvex: self-test failed: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (!single_instance(flags.after_update ? 15 : 0)) return 0;
  // Until the controller runs here, the app holds its lock until it is asked to end.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int signal_number = 0;
  sigwait(&set, &signal_number);
  return 0;
}

}  // namespace trailvex

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return trailvex::main_(args);
}
