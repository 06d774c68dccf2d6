// Child processes of a test (POSIX): a body run in a forked child, and the status a child
// ended with. Output buffered in the parent is flushed before each fork, so a child never
// writes it a second time.
#pragma once

#include <sys/types.h>

#include <functional>

namespace trailvex::testing {

// A ThreadSanitizer build, where everything runs many times slower and a forked child of a
// threaded process crawls: tests that need many rounds or a race to come up run fewer there.
#ifdef __SANITIZE_THREAD__
inline constexpr bool UNDER_TSAN = true;
#else
inline constexpr bool UNDER_TSAN = false;
#endif

// Forks a child that runs `body` and ends with the status it returns (1 when it throws).
// Returns the child's pid; the caller waits for it (wait_for).
pid_t start_child(const std::function<int()>& body);
// Runs `body` in a forked child and waits for it: 0 when it returned, 1 when it threw, another
// status when it ended itself so, 128 + the signal when one ended it.
int run_in_child(const std::function<void()>& body);
// Waits for child `pid` to end: its exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid);
// The same, waiting at most `seconds`: -1 when it is still running then (it is left running).
int wait_for(pid_t pid, double seconds);

}  // namespace trailvex::testing
