// What a slower build (the sanitizers') changes in the bounds that tests
// check: a plain build checks each bound as written, a sanitizer build the
// same thing, only wider. The build passes the factors (tests/CMakeLists.txt).
#pragma once

#include <chrono>

#ifndef CINDRAL_TEST_SLOWDOWN
#define CINDRAL_TEST_SLOWDOWN 1
#endif
#ifndef CINDRAL_TEST_MEMORY_OVERHEAD
#define CINDRAL_TEST_MEMORY_OVERHEAD 1
#endif

namespace cindral::testsupport {

// How many times slower than a plain build this build runs (ThreadSanitizer
// makes everything 5-15x slower).
inline constexpr int kSlowdown = CINDRAL_TEST_SLOWDOWN;

// How many times more memory a process of this build holds for the same work
// (ThreadSanitizer's shadow memory: 5-10x).
inline constexpr int kMemoryOverhead = CINDRAL_TEST_MEMORY_OVERHEAD;

// A wall-clock window that a test checks (an upper bound on how long
// something takes), widened by the build's slowdown.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Widened(std::chrono::duration<Rep, Period> window) {
  return window * kSlowdown;
}

// An upper bound on a process's memory, widened by the build's overhead.
constexpr long MemoryBound(long bound) { return bound * kMemoryOverhead; }

}  // namespace cindral::testsupport
