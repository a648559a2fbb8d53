// Waiting in tests for a state to be reached, never for a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "support/slow_build.h"

namespace cindral::testsupport {

// Polls cond every 20 ms for at most limit; true once it held. The limit only
// guards against a hang (and widens with the build's slowdown).
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + Widened(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace cindral::testsupport
