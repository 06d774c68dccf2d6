/*
 * Forks test bodies into child processes and turns the raw wait status into one number, so that a
 * crash or an early exit ends only the child.
 */
#include "kit/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace trailvex::testing {

namespace {

// Signal 9 gives 137, for example.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

pid_t start_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // An exception leaves this at 1; it is caught here so that it cannot unwind into the parent's
    // test code copied by the fork.
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

int run_in_child(const std::function<void()>& body) {
  return wait_for(start_child([&] {
    body();
    return 0;
  }));
}

int wait_for(pid_t pid) {
  int raw = 0;
  if (::waitpid(pid, &raw, 0) != pid) return -1;
  return status_of(raw);
}

int wait_for(pid_t pid, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int raw = 0;
    // WNOHANG returns 0 while the child runs. Polling comes before the time check, so even a limit
    // of 0 looks once.
    if (::waitpid(pid, &raw, WNOHANG) == pid) return status_of(raw);
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace trailvex::testing
