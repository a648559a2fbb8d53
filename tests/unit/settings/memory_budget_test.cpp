// The memory a server's requests may hold at once: shares are had while they
// fit, whatever waits; as shares come back each waiter that fits is granted,
// oldest first; small shares have room of their own, and a process whose
// address space is limited gets a budget that fits in what is left of it.
#include "pkg/utils/httpserver/memory_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace cindral::httpserver {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// The names of the waiters in the order they were granted, and their shares.
struct Grants {
  std::vector<std::string> order;
  std::vector<MemoryBudget::Hold> held;
  std::function<void(MemoryBudget::Hold)> To(std::string name) {
    return [this, name](MemoryBudget::Hold h) {
      order.push_back(name);
      held.push_back(std::move(h));
    };
  }
  // Gives every share back, also those granted as others go back.
  void Drop() {
    while (!held.empty()) {
      std::vector<MemoryBudget::Hold> going = std::move(held);
      held.clear();
      going.clear();
    }
  }
};

// A share that fits in what is free is had at once, however many wait for
// more: a large share that cannot be had yet holds up none behind it.
TEST(MemoryBudgetTest, AShareThatFitsIsHadAtOnceWhateverWaitsForMore) {
  MemoryBudget budget(64 * kMiB);  // an eighth, 8 MiB, kept for small shares
  ASSERT_EQ(budget.Room(), 8 * kMiB);
  auto a = budget.TryTake(40 * kMiB);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.TryTake(20 * kMiB)) << "large shares leave the room free";

  Grants grants;
  budget.Wait(30 * kMiB, grants.To("large"));
  auto b = budget.TryTake(10 * kMiB);
  EXPECT_TRUE(b) << "fits beside the one that holds";
  budget.Wait(10 * kMiB, grants.To("middle"));
  budget.Wait(4 * kMiB, grants.To("little"));
  EXPECT_EQ(grants.order, (std::vector<std::string>{"little"})) << "fits at once";
  auto small = budget.TryTake(200 * 1024);
  EXPECT_TRUE(small) << "from the room";

  a.Release();
  EXPECT_EQ(grants.order, (std::vector<std::string>{"little", "large", "middle"}));
  b.Release();
  small.Release();
  grants.Drop();
  EXPECT_EQ(budget.InUse(), 0u);
}

// Shares that come back go to each waiter that fits then, oldest first, and
// past one that does not fit yet; a cancelled wait is never granted.
TEST(MemoryBudgetTest, SharesThatComeBackGoToEachWaiterThatFitsOldestFirst) {
  MemoryBudget budget(64 * kMiB);  // large shares: 56 MiB at most
  auto a = budget.TryTake(50 * kMiB);
  auto b = budget.TryTake(4 * kMiB);
  Grants grants;
  budget.Wait(30 * kMiB, grants.To("first"));
  budget.Wait(30 * kMiB, grants.To("second"));
  budget.Wait(20 * kMiB, grants.To("third"));
  const auto fourth = budget.Wait(3 * kMiB, grants.To("fourth"));
  EXPECT_TRUE(grants.order.empty());

  a.Release();  // 4 MiB in use: the first and the third fit, the second no more
  EXPECT_EQ(grants.order, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(budget.InUse(), 54 * kMiB);
  EXPECT_TRUE(budget.Cancel(fourth)) << "still waiting";
  b.Release();
  EXPECT_EQ(grants.order, (std::vector<std::string>{"first", "third"})) << "cancelled, and the second still short";
  grants.Drop();
  EXPECT_EQ(grants.order, (std::vector<std::string>{"first", "third", "second"}));
  EXPECT_EQ(budget.InUse(), 0u);
}

// A waiter out of patience is passed no more: what comes back is kept for
// it, and a later share is had only beside it (a small one in its room
// still is); once it is granted, shares pass as before.
TEST(MemoryBudgetTest, AWaiterOutOfPatienceIsPassedNoMore) {
  MemoryBudget budget(64 * kMiB, std::chrono::milliseconds(0));  // large shares: 56 MiB at most
  auto a = budget.TryTake(30 * kMiB);
  Grants grants;
  budget.Wait(56 * kMiB, grants.To("all"));
  EXPECT_FALSE(budget.TryTake(20 * kMiB)) << "fits now, but not beside the one out of patience";
  budget.Wait(10 * kMiB, grants.To("later"));
  auto small = budget.TryTake(200 * 1024);
  EXPECT_TRUE(small) << "from the room";
  EXPECT_TRUE(grants.order.empty());
  a.Release();
  EXPECT_EQ(grants.order, (std::vector<std::string>{"all"})) << "kept free for it, the later one waits";
  grants.Drop();
  EXPECT_EQ(grants.order, (std::vector<std::string>{"all", "later"}));
  small.Release();
  grants.Drop();
  EXPECT_EQ(budget.InUse(), 0u);
}

// A waiter out of patience that leaves the queue without its share (its
// caller gone, or its wait over) lets in at once what it kept back.
TEST(MemoryBudgetTest, AWaiterOutOfPatienceThatLeavesLetsInWhatItKeptBack) {
  MemoryBudget budget(64 * kMiB, std::chrono::milliseconds(0));  // large shares: 56 MiB at most
  auto a = budget.TryTake(30 * kMiB);
  Grants grants;
  const auto all = budget.Wait(56 * kMiB, grants.To("all"));
  budget.Wait(10 * kMiB, grants.To("later"));
  budget.Wait(20 * kMiB, grants.To("last"));
  EXPECT_TRUE(grants.order.empty()) << "neither fits beside the one out of patience";
  EXPECT_TRUE(budget.Cancel(all));
  EXPECT_EQ(grants.order, (std::vector<std::string>{"later"})) << "the later one fits now; the last does not";
  EXPECT_EQ(budget.InUse(), 40 * kMiB);
  a.Release();
  EXPECT_EQ(grants.order, (std::vector<std::string>{"later", "last"}));
  grants.Drop();
  EXPECT_EQ(budget.InUse(), 0u);
}

// Small shares within their room leave large ones all they may take; past
// it, they take from it like any other.
TEST(MemoryBudgetTest, SmallSharesInTheirRoomLeaveLargeOnesAllTheyMayTake) {
  MemoryBudget budget(64 * kMiB);  // large shares: 56 MiB at most
  std::vector<MemoryBudget::Hold> small;
  for (int i = 0; i < 30; ++i) small.push_back(budget.TryTake(200 * 1024));
  auto all = budget.TryTake(1000 * kMiB);
  EXPECT_EQ(all.Bytes(), 56 * kMiB) << "beside 6 MiB of small shares";
  EXPECT_TRUE(budget.TryTake(200 * 1024)) << "in what is left of the room";
  all.Release();
  for (int i = 0; i < 70; ++i) small.push_back(budget.TryTake(200 * 1024));
  EXPECT_FALSE(budget.TryTake(46 * kMiB)) << "beside 20 MiB of small shares";
  EXPECT_TRUE(budget.TryTake(44 * kMiB));
}

TEST(MemoryBudgetTest, HoldsGrowShrinkAndGoBack) {
  MemoryBudget budget(64 * kMiB);
  auto h = budget.TryTake(4 * kMiB);
  EXPECT_TRUE(budget.TryGrow(h, 24 * kMiB));
  EXPECT_EQ(h.Bytes(), 24 * kMiB);
  EXPECT_EQ(budget.InUse(), 24 * kMiB);
  {
    auto other = budget.TryTake(20 * kMiB);
    EXPECT_FALSE(budget.TryGrow(h, 40 * kMiB)) << "more than is free";
    EXPECT_EQ(h.Bytes(), 24 * kMiB);
  }
  h.ShrinkTo(5 * kMiB);
  EXPECT_EQ(budget.InUse(), 5 * kMiB);
  // A small share grown past the small size is judged as a large one: it
  // leaves the room free.
  auto small = budget.TryTake(200 * 1024);
  auto other = budget.TryTake(50 * kMiB);
  ASSERT_TRUE(other);
  EXPECT_FALSE(budget.TryGrow(small, 2 * kMiB));
  other.Release();
  // A share larger than large shares may take at all is cut to that.
  small.Release();
  auto all = budget.TryTake(1000 * kMiB);
  EXPECT_FALSE(all) << "does not fit beside the other";
  h.Release();
  EXPECT_EQ(budget.ShareOf(1000 * kMiB), 56 * kMiB);
  all = budget.TryTake(1000 * kMiB);
  ASSERT_TRUE(all);
  EXPECT_EQ(all.Bytes(), 56 * kMiB);
  EXPECT_TRUE(budget.TryGrow(all, 2000 * kMiB)) << "cut as well: nothing more to take";
  MemoryBudget::Hold moved = std::move(all);
  moved.Release();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudgetTest, TheReasonGivesTheSharesInAUnitThatFitsThem) {
  MemoryBudget budget(768 * kMiB);  // large shares: 704 MiB at most
  auto held = budget.TryTake(96 * kMiB + 100);
  const struct {
    std::uint64_t bytes;
    const char* shown;
  } cases[] = {{112, "112 bytes of the 768 MiB"},
               {1536, "1.5 KiB of the 768 MiB"},
               {3 * kMiB + kMiB / 4, "3.2 MiB of the 704 MiB"},
               {2048 * kMiB, "704 MiB of the 704 MiB"}};
  for (const auto& c : cases) {
    EXPECT_EQ(budget.ShortReason(c.bytes), std::string("the server is short of memory: this request needs ") +
                                               c.shown +
                                               " that requests of its size may take at once, and the requests in "
                                               "progress hold 96 MiB of it; try again shortly");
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
