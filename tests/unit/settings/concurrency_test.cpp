#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/channel.h"
#include "pkg/core/taskgroup.h"
#include "pkg/core/waitgroup.h"
#include "pkg/core/work_queue.h"
#include "support/address_space.h"
#include "support/wait.h"

namespace cindral::core {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BoundedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4)) << "full";
  ch.Close();
  EXPECT_FALSE(ch.Send(5)) << "closed";
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChannelTest, RendezvousSendWaitsForTheReceiver) {
  Channel<std::string> ch(0);
  EXPECT_FALSE(ch.TrySend("x")) << "nobody waits";
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send("hello"));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), "hello");
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, SendAndRecvEndWithTheContext) {
  auto [ctx, cancel] = WithCancel(Background());
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(1));
  Channel<int> empty(1);
  Channel<int> rendezvous(0);
  std::jthread stopper([&, c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  EXPECT_FALSE(full.Send(ctx, 2));
  EXPECT_EQ(empty.Recv(ctx), std::nullopt);
  EXPECT_FALSE(rendezvous.Send(ctx, 3));
  EXPECT_EQ(rendezvous.Len(), 0u) << "an untaken value is withdrawn";
}

TEST(ChannelTest, UnboundedNeverWaits) {
  Channel<int> ch(kUnbounded);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.TrySend(i));
  EXPECT_EQ(ch.Len(), 10000u);
}

TEST(ChannelTest, ManyProducersLoseNothing) {
  Channel<int> ch(8);
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= 1000; ++i) ch.Send(i);
    });
  }
  long sum = 0;
  for (int i = 0; i < 4000; ++i) sum += *ch.Recv();
  EXPECT_EQ(sum, 4L * 500500);
}

TEST(SelectTest, PicksTheReadyCaseTimesOutAndSeesClose) {
  Channel<int> a(1), b(1);
  int got = 0;
  ASSERT_TRUE(b.TrySend(7));
  EXPECT_EQ(Select({OnRecv(a, [&](std::optional<int> v) { got = *v; }),
                    OnRecv(b, [&](std::optional<int> v) { got = *v; })}),
            1);
  EXPECT_EQ(got, 7);

  EXPECT_EQ(Select({OnRecv(a, [](std::optional<int>) {})}, nullptr, 20ms), kSelectTimeout);

  bool saw_close = false;
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    a.Close();
  });
  EXPECT_EQ(Select({OnRecv(a, [&](std::optional<int> v) { saw_close = !v; })}), 0);
  EXPECT_TRUE(saw_close);
}

TEST(SelectTest, WakesOnALaterSendAndOnTheContextsEnd) {
  Channel<int> a(0);
  std::jthread sender([&] {
    std::this_thread::sleep_for(20ms);
    a.Send(5);
  });
  int got = 0;
  EXPECT_EQ(Select({OnRecv(a, [&](std::optional<int> v) { got = *v; })}), 0);
  EXPECT_EQ(got, 5);

  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  Channel<int> never(1);
  EXPECT_EQ(Select({OnRecv(never, [](std::optional<int>) {})}, &ctx), kSelectDone);
}

TEST(WaitGroupTest, WaitsForEveryTaskAndTimesOut) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(1ms)) << "zero count";
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(10ms));
  std::jthread a([&] { wg.Done(); });
  std::jthread b([&] { wg.Done(); });
  wg.Wait();
}

TEST(TaskGroupTest, FirstErrorCancelsTheRest) {
  const errs::error boom = errs::New("boom");
  TaskGroup g;
  std::atomic<bool> other_saw_cancel{false};
  EXPECT_FALSE(g.Go([&](const Context& ctx) {
    ctx.Wait();
    other_saw_cancel = true;
    return errs::New("late");
  }));
  EXPECT_FALSE(g.Go([&](const Context&) { return boom; }));
  EXPECT_EQ(g.Wait(), boom);
  EXPECT_TRUE(other_saw_cancel.load());
}

TEST(TaskGroupTest, WithoutCancelOnErrorAllRunToTheEnd) {
  TaskGroup g(Background(), false);
  std::atomic<int> done{0};
  EXPECT_FALSE(g.Go([&](const Context&) { return errs::New("first"); }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(g.Go([&](const Context& ctx) {
      std::this_thread::sleep_for(10ms);
      if (!ctx.Done()) ++done;
      return errs::error();
    }));
  }
  EXPECT_EQ(g.Wait().Text(), "first");
  EXPECT_EQ(done.load(), 3);
}

TEST(TaskGroupTest, DestructorCancelsAndJoins) {
  std::atomic<bool> ended{false};
  {
    TaskGroup g;
    EXPECT_FALSE(g.Go([&](const Context& ctx) {
      ctx.Wait();
      ended = true;
      return errs::error();
    }));
  }
  EXPECT_TRUE(ended.load());
}

// Work that arrives faster than it ends waits in the queue: however much there
// is, the queue never runs more threads than its limit, and all of it runs.
TEST(WorkQueueTest, ManyItemsFewThreadsAllRunAndTheDestructorFinishesTheQueue) {
  std::atomic<int> ran{0}, running{0}, most{0};
  std::size_t threads = 0;
  {
    WorkQueue q(4);
    for (int i = 0; i < 2000; ++i) {
      EXPECT_FALSE(q.Submit([&] {
        int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        --running;
        ++ran;
      }));
    }
    threads = q.Threads();
  }  // the destructor runs what is still queued, then joins
  EXPECT_EQ(ran.load(), 2000);
  EXPECT_LE(threads, 4u);
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 1);
}

// Work that follows work keeps to the thread that went idle last, with other
// threads idle beside it: a series of requests does not go round the pool.
TEST(WorkQueueTest, WorkThatFollowsWorkKeepsToTheLastThreadToGoIdle) {
  constexpr std::size_t kThreads = 4;
  WorkQueue q(kThreads);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  for (std::size_t i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(q.Submit([&] {
      ++held;
      released.wait();
    }));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return held == static_cast<int>(kThreads); }));
  release.set_value();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return q.Idle() == kThreads; }));
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 12; ++i) {
    std::promise<std::thread::id> ran;
    EXPECT_FALSE(q.Submit([&] { ran.set_value(std::this_thread::get_id()); }));
    ran_on.insert(ran.get_future().get());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return q.Idle() == kThreads; }));
  }
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(q.Threads(), kThreads);
}

// The call after work waits for all of it: work still running, or more
// arriving, puts it off; it comes once per quiet spell; a Stop does not wait
// for it.
TEST(WorkQueueTest, TheQuietCallFollowsTheLastWorkOnceAndAStopEndsItsWait) {
  constexpr auto kQuiet = 100ms;
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WorkQueue q(4, kQuiet, [&] { ++calls; });
  // A failed check still lets the held work end before the queue joins.
  struct Releases {
    std::promise<void>& p;
    bool done = false;
    void Now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Releases() { Now(); }
  } releases{release};
  std::atomic<int> done{0};
  EXPECT_FALSE(q.Submit([&] {
    released.wait();
    ++done;
  }));
  EXPECT_FALSE(q.Submit([&] { ++done; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return done == 1; }));
  std::this_thread::sleep_for(kQuiet * 4);
  EXPECT_EQ(calls, 0) << "called while work still ran";
  releases.Now();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return calls == 1; }));
  std::this_thread::sleep_for(kQuiet * 4);
  EXPECT_EQ(calls, 1) << "called again without new work";
  EXPECT_FALSE(q.Submit([&] { ++done; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return calls == 2; }));
  EXPECT_EQ(done, 3);

  std::atomic<int> late{0};
  const auto start = std::chrono::steady_clock::now();
  {
    WorkQueue waiting(2, std::chrono::hours(1), [&] { ++late; });
    EXPECT_FALSE(waiting.Submit([] {}));
    EXPECT_FALSE(waiting.Submit([] {}));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kEndsWindow);
  EXPECT_EQ(late, 0);
}

// A thread the system refuses (here no address space is left for its stack)
// is the caller's to answer, and no work is lost or waited for in vain: Go
// returns the refusal and never runs the task; Submit leaves the work to a
// thread of the queue that will take it in its turn, and returns the refusal
// when none will.
TEST(RefusedThreadTest, GoAndSubmitReturnTheRefusalAndLoseNoWork) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#endif
  auto withoutRoomForThreads = [] {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    WorkQueue busy(2);
    if (busy.Submit([&] {
          released.wait();
          ++ran;
        })) {
      std::_Exit(2);
    }
    // Room for small blocks, none for another thread's stack.
    const rlim_t room = testsupport::MappedBytes() + (1u << 20);
    const rlimit tight{room, room};
    if (::setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(3);

    TaskGroup group;
    bool went = false;
    const errs::error err = group.Go(
        [&](const Context&) {
          went = true;
          return errs::error();
        },
        "the test");
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    if (!err || group.Wait() || went) std::_Exit(4);
    if (busy.Submit([&] { ++ran; })) std::_Exit(5);
    WorkQueue none(1);
    if (!none.Submit([&] { ++ran; })) std::_Exit(6);
    release.set_value();
    busy.Stop();
    std::_Exit(ran == 2 ? 0 : 7);
  };
  // A fresh process: a forked one would keep the stacks of the threads that
  // ended before (the C library keeps them for new threads), and need no room.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(withoutRoomForThreads(), ::testing::ExitedWithCode(0),
              "cannot start a thread for the test: Resource temporarily unavailable");
}

}  // namespace
}  // namespace cindral::core
