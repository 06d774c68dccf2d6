/*
 * Polls a condition until it holds or time runs out, on the steady clock, so changing the system
 * time cannot shorten the wait.
 */
#include "kit/checks.h"

#include <thread>

namespace trailvex::testing {

bool eventually(const std::function<bool()>& done, double seconds,
                std::chrono::milliseconds every) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace trailvex::testing
