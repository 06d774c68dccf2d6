// Checks that tests share: waiting until something holds, and the message of an expected error.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace trailvex::testing {

// Calls `done` every `every` until it returns true or `seconds` have passed, then once more;
// true as soon as it held. The time only bounds a failing test, so it is generous.
bool eventually(const std::function<bool()>& done, double seconds = 60,
                std::chrono::milliseconds every = std::chrono::milliseconds(50));
inline bool eventually(const std::function<bool()>& done, std::chrono::duration<double> limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  return eventually(done, limit.count(), every);
}

// The message of the `Error` that `call` throws, or "(no error)" when it returns. Any other
// exception passes through and fails the test.
template <class Error = std::exception>
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace trailvex::testing
