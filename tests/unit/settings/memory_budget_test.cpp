// The memory a server's requests may take at once: shares are had while
// they fit, a request waits for one within its bound, and a process whose
// address space is limited gets a budget that fits in what is left of it.
#include "pkg/utils/httpserver/memory_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace cindral::httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = MemoryBudget::Clock;

TEST(MemoryBudgetTest, SharesAreHadWhileTheyFitAndWaitedForWithinTheirBound) {
  MemoryBudget budget(100);
  auto a = budget.Take(60, Clock::now());
  ASSERT_TRUE(a);
  EXPECT_EQ(budget.InUse(), 60u);
  EXPECT_FALSE(budget.Take(50, Clock::now())) << "does not fit, and no wait";
  // More than the whole budget is the whole budget: it waits for all of it.
  std::jthread release([&] {
    std::this_thread::sleep_for(50ms);
    a.Release();
  });
  auto all = budget.Take(1000, Clock::now() + 10s);
  ASSERT_TRUE(all);
  EXPECT_EQ(all.Bytes(), 100u);
  // A wait ends at its bound, or when the caller gives up.
  const auto start = Clock::now();
  EXPECT_FALSE(budget.Take(1, Clock::now() + 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_FALSE(budget.Take(1, Clock::now() + 10s, [] { return true; }));
  EXPECT_LT(Clock::now() - start, 5s);
  try {
    (void)budget.TakeOrThrow(10, Clock::now());
    FAIL() << "no share, no throw";
  } catch (const MemoryShort& e) {
    EXPECT_STREQ(e.what(),
                 "the server is short of memory: this request needs 1 MiB of the 1 MiB that requests may take at "
                 "once, and the requests in progress held it too long; try again shortly");
  }
  MemoryBudget::Hold moved = std::move(all);
  EXPECT_EQ(budget.InUse(), 100u);
  moved.Release();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudgetTest, ALimitedAddressSpaceLowersTheBudget) {
  constexpr std::uint64_t kWanted = 768ull << 20;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &limit), 0);
  if (limit.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(MemoryBudget::ForThisProcess(kWanted), kWanted);
  }
  // In a child: 200 MiB left of its address space gives about half of it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    rlimit tight{mapped + (200ull << 20), mapped + (200ull << 20)};
    if (::setrlimit(RLIMIT_AS, &tight) != 0) ::_exit(2);
    const std::uint64_t budget = MemoryBudget::ForThisProcess(kWanted);
    ::_exit(budget >= (90ull << 20) && budget <= (100ull << 20) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace cindral::httpserver
