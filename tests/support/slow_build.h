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
#ifndef CINDRAL_TEST_MEMORY_RESERVE_MB
#define CINDRAL_TEST_MEMORY_RESERVE_MB 0
#endif

namespace cindral::testsupport {

// How many times slower than a plain build this build runs (ThreadSanitizer
// makes everything 5-15x slower).
inline constexpr int kSlowdown = CINDRAL_TEST_SLOWDOWN;

// How many times more memory a process of this build holds for the same work
// (ThreadSanitizer's shadow memory: 5-10x; AddressSanitizer's shadow memory,
// red zones and size classes: up to 3x).
inline constexpr int kMemoryOverhead = CINDRAL_TEST_MEMORY_OVERHEAD;

// Memory in KiB that a process of this build may hold on top of that: freed
// blocks that AddressSanitizer keeps back in its quarantine to catch late
// uses, up to the size that the tests' ASAN_OPTIONS fix.
inline constexpr long kMemoryReserveKiB = CINDRAL_TEST_MEMORY_RESERVE_MB * 1024L;

// A wall-clock window that a test checks (an upper bound on how long
// something takes), widened by the build's slowdown.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Widened(std::chrono::duration<Rep, Period> window) {
  return window * kSlowdown;
}

// The window of a test that something ends at all where a fault made it take
// far longer (a hang, an expansion or a wait of tens of seconds): wide enough
// for a loaded 2-core machine, still well below the faults it guards.
inline constexpr auto kEndsWindow = Widened(std::chrono::seconds(10));

// An upper bound in KiB on the memory of a process that holds at most
// bound_kib in a plain build, which checks bound_kib as it is. A sanitizer
// build adds idle_kib, what the same program holds in this build when it does
// next to nothing (its far larger image and the sanitizer's runtime: some
// hundreds of MB under AddressSanitizer), and widens the rest by the build's
// overhead and reserve. Every part is bounded, so a process whose memory
// grows without limit still goes past it.
constexpr long MemoryBound(long bound_kib, long idle_kib) {
  if (kMemoryOverhead == 1 && kMemoryReserveKiB == 0) return bound_kib;
  return idle_kib + bound_kib * kMemoryOverhead + kMemoryReserveKiB;
}

}  // namespace cindral::testsupport
