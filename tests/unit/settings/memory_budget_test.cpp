// The memory a server's requests may hold at once: shares are had while they
// fit, waiters are granted in the order they asked as shares come back,
// small shares have room of their own, and a process whose address space is
// limited gets a budget that fits in what is left of it.
#include "pkg/utils/httpserver/memory_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace cindral::httpserver {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

TEST(MemoryBudgetTest, WaitersAreGrantedInTheOrderTheyAskedAndSmallSharesHaveRoom) {
  MemoryBudget budget(64 * kMiB);  // an eighth, 8 MiB, kept for small shares
  ASSERT_EQ(budget.Room(), 8 * kMiB);
  auto a = budget.TryTake(40 * kMiB);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.TryTake(20 * kMiB)) << "large shares leave the room free";

  std::vector<std::string> order;
  std::vector<MemoryBudget::Hold> held;
  auto waiter = [&](std::string name) {
    return [&, name](MemoryBudget::Hold h) {
      order.push_back(name);
      held.push_back(std::move(h));
    };
  };
  budget.Wait(20 * kMiB, waiter("first"));
  // It would fit, but it does not pass the one that asked before it...
  budget.Wait(10 * kMiB, waiter("second"));
  EXPECT_FALSE(budget.TryTake(10 * kMiB)) << "nor does a new one";
  EXPECT_TRUE(budget.TryTake(10 * kMiB, /*jump_queue=*/true)) << "unless it may";
  // ...while a small share is had at once, from the room.
  auto small = budget.TryTake(200 * 1024);
  EXPECT_TRUE(small);
  const auto third = budget.Wait(30 * kMiB, waiter("third"));
  EXPECT_TRUE(order.empty());

  a.Release();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(budget.InUse(), 30 * kMiB + 200 * 1024);
  EXPECT_TRUE(budget.Cancel(third)) << "still waiting";
  held.clear();
  EXPECT_EQ(order.size(), 2u) << "a cancelled wait is never granted";
  small.Release();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudgetTest, CancellingTheHeadLetsThoseBehindThrough) {
  MemoryBudget budget(64 * kMiB);
  auto a = budget.TryTake(50 * kMiB);
  int granted = 0;
  MemoryBudget::Hold kept;
  const auto head = budget.Wait(56 * kMiB, [&](MemoryBudget::Hold) { FAIL() << "cancelled"; });
  const auto behind = budget.Wait(6 * kMiB, [&](MemoryBudget::Hold h) {
    ++granted;
    kept = std::move(h);
  });
  EXPECT_EQ(granted, 0);
  EXPECT_TRUE(budget.Cancel(head));
  EXPECT_EQ(granted, 1);
  EXPECT_FALSE(budget.Cancel(behind)) << "granted already";
  EXPECT_EQ(budget.InUse(), 56 * kMiB);
}

TEST(MemoryBudgetTest, HoldsGrowShrinkAndGoBack) {
  MemoryBudget budget(64 * kMiB);
  auto h = budget.TryTake(4 * kMiB);
  h.Merge(budget.TryTake(20 * kMiB));
  EXPECT_EQ(h.Bytes(), 24 * kMiB);
  EXPECT_EQ(budget.InUse(), 24 * kMiB);
  h.ShrinkTo(5 * kMiB);
  EXPECT_EQ(budget.InUse(), 5 * kMiB);
  // A share larger than large shares may take at all is cut to that.
  auto all = budget.TryTake(1000 * kMiB);
  EXPECT_FALSE(all) << "does not fit beside the other";
  h.Release();
  all = budget.TryTake(1000 * kMiB);
  ASSERT_TRUE(all);
  EXPECT_EQ(all.Bytes(), 56 * kMiB);
  MemoryBudget::Hold moved = std::move(all);
  moved.Release();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudgetTest, TheReasonGivesTheShareInAUnitThatFitsIt) {
  MemoryBudget budget(768 * kMiB);
  const std::pair<std::uint64_t, const char*> cases[] = {
      {112, "112 bytes"}, {1536, "1.5 KiB"}, {96 * kMiB, "96 MiB"}, {3 * kMiB + kMiB / 4, "3.2 MiB"}};
  for (const auto& [bytes, shown] : cases) {
    EXPECT_EQ(budget.ShortReason(bytes),
              std::string("the server is short of memory: this request needs ") + shown +
                  " of the 768 MiB that requests may take at once, and the requests in progress held it too long; "
                  "try again shortly");
  }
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
