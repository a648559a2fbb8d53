// Tests of what a lack of memory does: the process held to the address space
// it has mapped and some more. Only for the child of a death test, as the
// limit stays for the rest of the process.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>

namespace cindral::testsupport {

inline std::uint64_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs step under limits that leave what is mapped at each step and 0, 1, 2,
// 4 ... 128 MiB more, so that memory runs out at ever later allocations, and
// last under the hard limit alone (step(true)).
template <class Step>
void StepThroughAddressSpaceLimits(Step step) {
  for (const std::uint64_t mib : {0, 1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 0xFFFF}) {
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = mib == 0xFFFF ? limit.rlim_max : MappedBytes() + (mib << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    step(mib == 0xFFFF);
  }
}

// Ends the process, as a death test's child, after step ran under each of
// those limits: 0 when memory ran short at some step and each time left step
// as std::bad_alloc, 3 for another exception or one without a limit, 4 when
// no step was short of memory. step ends it with codes of its own (1, 2) for
// results that are wrong.
template <class Step>
[[noreturn]] void ExitAfterStepsWhereBadAllocLeaves(Step step) {
  int short_of_memory = 0;
  StepThroughAddressSpaceLimits([&](bool unlimited) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      if (unlimited) std::_Exit(3);
      ++short_of_memory;
    } catch (...) {
      std::_Exit(3);
    }
  });
  std::_Exit(short_of_memory > 0 ? 0 : 4);
}

}  // namespace cindral::testsupport
