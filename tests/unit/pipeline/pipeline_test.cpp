// The pipeline's helpers, the stop watch and the scaled clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "config/config.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "platform/signals.h"

namespace cindral::core {
namespace {

// Restores an environment variable at the end of a test.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SetEnvTest, FillsOnlyWhatIsUnsetOrEmpty) {
  EnvGuard repo("REPO_NAME"), trigger("TRIGGER_BY");
  struct Case {
    const char* name;
    const char* repo;     // nullptr: unset
    const char* trigger;  // nullptr: unset
    std::string dir;
    std::string want_repo, want_trigger;
  };
  const Case cases[] = {
      {"both unset", nullptr, nullptr, "/work/projects/shop", "shop", "CX-CLI"},
      {"both empty", "", "", "/work/projects/shop", "shop", "CX-CLI"},
      {"both set", "mine", "ci", "/work/projects/shop", "mine", "ci"},
      {"trailing separator", nullptr, "ci", "/work/projects/shop/", "shop", "ci"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.repo) ::setenv("REPO_NAME", c.repo, 1);
    else ::unsetenv("REPO_NAME");
    if (c.trigger) ::setenv("TRIGGER_BY", c.trigger, 1);
    else ::unsetenv("TRIGGER_BY");
    setEnv(c.dir);
    EXPECT_STREQ(std::getenv("REPO_NAME"), c.want_repo.c_str());
    EXPECT_STREQ(std::getenv("TRIGGER_BY"), c.want_trigger.c_str());
  }
}

class CountingTunnels : public TunnelManager {
 public:
  errs::error DownloadBinary(const Context&) override { return nullptr; }
  errs::error StartTunnelInstances(const Context&, int, const std::string&, const std::vector<std::string>&,
                                   std::shared_ptr<ReadyChannel>) override {
    return nullptr;
  }
  void StopTunnelInstances(WaitGroup&, bool interrupted) override { stops.push_back(interrupted); }
  errs::error ValidateTunnelNames(const std::vector<std::string>&, models::BriselYamlConfig&) override {
    return nullptr;
  }
  std::vector<bool> stops;  // whether each stop came after an interrupt
};

TEST(ExitApplicationTest, RepeatableStopsTunnelsEachTimeCancelsOnce) {
  config::Config cfg;
  auto [ctx, cancel] = WithCancel(Background());
  int finishes = 0;
  auto p = NewPipeline(ctx, [&, cancel = cancel] {
    ++finishes;
    cancel();
  }, &cfg, nullptr);
  EXPECT_FALSE(p->APIServer || p->JobManager || p->ProjectManager || p->BriselConfig);
  EXPECT_EQ(p->Job->Get(), "");
  // The job identifier is set once.
  p->Job->Set("job-1");
  p->Job->Set("job-2");
  EXPECT_EQ(p->Job->Get(), "job-1");
  auto tunnels = std::make_shared<CountingTunnels>();
  p->TunnelManager = tunnels;
  p->exitApplication();
  p->exitApplication();
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(tunnels->stops, (std::vector<bool>{false, false})) << "the road's own end is no interrupt";
  EXPECT_TRUE(p->Ctx.Done());
}

// A run context ended from outside before the road's end (Ctrl-C) makes the
// tunnel stop the short one.
TEST(ExitApplicationTest, AnInterruptedRunStopsTunnelsAsInterrupted) {
  config::Config cfg;
  auto [ctx, cancel] = WithCancel(Background());
  auto p = NewPipeline(ctx, cancel, &cfg, nullptr);
  auto tunnels = std::make_shared<CountingTunnels>();
  p->TunnelManager = tunnels;
  cancel();
  p->exitApplication();
  p->exitApplication();
  EXPECT_EQ(tunnels->stops, (std::vector<bool>{true, true}));
}

TEST(ScaledClockTest, SettableInProcess) {
  using std::chrono::milliseconds;
  httpclient::SetWaitScale(0.5);
  EXPECT_EQ(httpclient::Scaled(milliseconds(100)), milliseconds(50));
  httpclient::SetWaitScale(0);
  EXPECT_EQ(httpclient::Scaled(milliseconds(60000)), milliseconds(0));
  httpclient::SetWaitScale(-1);
}

// Each check of a death test's child: a failure ends it with its own code.
#define CHECK_OR_EXIT(cond, code) \
  if (!(cond)) std::_Exit(code)

bool StopSignalsBlockedHere() {
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGHUP) == 1;
}

// One watch for the process's life: from its start no thread but its own
// takes a stop signal (the one that began it, and every thread started
// afterwards, keep them blocked); each stop goes to the innermost phase
// alive, an interrupt inherited as ignored included; with no phase left, a
// stop ends the process through the action given for that.
TEST(StopWatchTest, EachStopGoesToTheInnermostPhaseAndWithoutOneEndsAtOnce) {
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGHUP, SIG_DFL);
        CHECK_OR_EXIT(!platform::BeginStopWatch([](const platform::StopSignal& s) { std::_Exit(s.number); }, false),
                      2);
        CHECK_OR_EXIT(StopSignalsBlockedHere(), 3);
        bool blocked_there = false;
        std::jthread([&] { blocked_there = StopSignalsBlockedHere(); }).join();
        CHECK_OR_EXIT(blocked_there, 4);

        auto outer = MakeChannel<platform::Signal>(4);
        auto inner = MakeChannel<platform::Signal>(4);
        {
          platform::StopPhase a(platform::SendTo(outer));
          ::kill(::getpid(), SIGINT);
          CHECK_OR_EXIT(outer->Recv() == platform::Signal::kInterrupt, 5);
          {
            platform::StopPhase b(platform::SendTo(inner));
            ::kill(::getpid(), SIGTERM);
            CHECK_OR_EXIT(inner->Recv() == platform::Signal::kTerminate, 6);
          }
          ::kill(::getpid(), SIGHUP);
          CHECK_OR_EXIT(outer->Recv() == platform::Signal::kHangup, 7);
          CHECK_OR_EXIT(!inner->TryRecv(), 8);
        }
        // Past the moment in which the same signal again would be a repeat.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(SIGTERM), "");
}

// A hangup inherited as ignored (nohup) stays ignored: the interrupt sent
// after it is the first stop to arrive.
TEST(StopWatchTest, HangupInheritedAsIgnoredStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        CHECK_OR_EXIT(!platform::BeginStopWatch([](const platform::StopSignal&) { std::_Exit(2); }, false), 3);
        auto ch = MakeChannel<platform::Signal>(4);
        platform::StopPhase phase(platform::SendTo(ch));
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGINT);
        CHECK_OR_EXIT(ch->Recv() == platform::Signal::kInterrupt, 4);
        CHECK_OR_EXIT(platform::HangupIgnored(), 5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A write into a pipe that nobody reads ends the process by the broken pipe,
// as before; but not while a stop is on its way, sent and not yet taken by
// the watch (here one held on this thread, where it stays pending): a stop
// to the whole group may end the reader of our console before the watch
// has taken it. Once a stop is taken, writes only fail as well.
TEST(StopWatchTest, ABrokenPipeEndsTheProcessUnlessAStopHasComeOrIsOnItsWay) {
  auto writeToNobody = [] {
    int fds[2];
    if (::pipe(fds) != 0) std::_Exit(10);
    ::close(fds[0]);
    return ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
  };
  EXPECT_EXIT(
      {
        CHECK_OR_EXIT(!platform::BeginStopWatch([](const platform::StopSignal&) { std::_Exit(2); }, false), 3);
        writeToNobody();
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
  EXPECT_EXIT(
      {
        CHECK_OR_EXIT(!platform::BeginStopWatch([](const platform::StopSignal&) { std::_Exit(2); }, false), 3);
        ::pthread_kill(::pthread_self(), SIGTERM);
        CHECK_OR_EXIT(writeToNobody(), 4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        CHECK_OR_EXIT(!platform::BeginStopWatch([](const platform::StopSignal&) { std::_Exit(2); }, false), 3);
        auto ch = MakeChannel<platform::Signal>(4);
        platform::StopPhase phase(platform::SendTo(ch));
        ::kill(::getpid(), SIGINT);
        CHECK_OR_EXIT(ch->Recv() == platform::Signal::kInterrupt, 4);
        CHECK_OR_EXIT(writeToNobody(), 5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The restarted process's count of stops passed on by its parent: a copy
// passed on pairs with one direct copy of the same signal from the same
// sender (known or not; any, for a plain copy that tells none) that reached
// us within half a second of the moment it reached the parent, or came here
// with it, in either order, however late it comes; anything else counts.
TEST(ForwardedPairsTest, OneStopSentToTheGroupCountsOnce) {
  using Clock = platform::ForwardedPairs::Clock;
  constexpr int kAny = platform::ForwardedPairs::kAnyOrigin;
  struct Arrival {
    int number;
    int origin;
    bool passed_on;
    int reached_ms;  // when it reached the parent, or this process
    int now_ms;      // when it came here
    bool counts;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
  };
  const Case cases[] = {
      {"to the group, direct first", {{SIGINT, 100, false, 0, 0, true}, {SIGINT, 100, true, 1, 3, false}}},
      {"to the group, passed on first", {{SIGTERM, 100, true, 0, 0, true}, {SIGTERM, 100, false, 2, 2, false}}},
      {"to the group, passed on late by a busy parent",
       {{SIGINT, 100, false, 0, 0, true}, {SIGINT, 100, true, 30, 3000, false}}},
      {"to the group while this process was held stopped",
       {{SIGINT, 100, false, 800, 800, true}, {SIGINT, 100, true, 0, 801, false}}},
      {"to the group twice", {{SIGINT, 100, false, 0, 0, true}, {SIGINT, 100, true, 0, 1, false},
                              {SIGINT, 100, false, 900, 900, true}, {SIGINT, 100, true, 900, 901, false}}},
      {"to the group twice, both direct copies first",
       {{SIGINT, 100, false, 0, 0, true}, {SIGINT, 100, false, 600, 600, true}, {SIGINT, 100, true, 0, 601, false},
        {SIGINT, 100, true, 600, 602, false}}},
      {"to the group twice, the copies of the first merged while pending",
       {{SIGINT, 100, false, 0, 0, true}, {SIGINT, 100, false, 900, 900, true}, {SIGINT, 100, true, 900, 901, false}}},
      {"to the parent alone, twice", {{SIGINT, 100, true, 0, 0, true}, {SIGINT, 100, true, 10, 10, true}}},
      {"to this process alone, twice", {{SIGTERM, 100, false, 0, 0, true}, {SIGTERM, 100, false, 10, 10, true}}},
      {"to the parent, then to this process a second later",
       {{SIGINT, 100, true, 0, 1, true}, {SIGINT, 100, false, 1000, 1000, true}}},
      {"to this process, then to the parent a second later",
       {{SIGINT, 100, false, 0, 0, true}, {SIGINT, 100, true, 1000, 1001, true}}},
      {"another signal", {{SIGINT, 100, false, 0, 0, true}, {SIGTERM, 100, true, 0, 1, true}}},
      {"another sender", {{SIGINT, 100, false, 0, 0, true}, {SIGINT, 200, true, 0, 1, true}}},
      {"sender not known (the terminal, another process namespace)",
       {{SIGINT, 0, false, 0, 0, true}, {SIGINT, 0, true, 0, 1, false}}},
      {"a plain copy from a parent that tells no sender",
       {{SIGTERM, 300, false, 0, 0, true}, {SIGTERM, kAny, true, 4, 4, false}}},
      {"to the group, then to the parent alone", {{SIGINT, 100, false, 0, 0, true}, {SIGINT, 100, true, 1, 2, false},
                                                  {SIGINT, 100, true, 1000, 1000, true}}},
      {"beyond the wait for a twin", {{SIGINT, 100, false, 0, 0, true}, {SIGINT, 100, true, 0, 6000, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ForwardedPairs pairs;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      const Arrival& a = c.arrivals[i];
      EXPECT_EQ(pairs.Counts(a.number, a.origin, a.passed_on, start + std::chrono::milliseconds(a.reached_ms),
                             start + std::chrono::milliseconds(a.now_ms)),
                a.counts)
          << "arrival " << i;
    }
  }
}

// The same signal from the same sender twice at once (coreutils' timeout
// sends it to the command, then to its group) is one stop; a moment later,
// or another signal or sender, it is another.
TEST(StopRepeatsTest, OneSenderSendingOneSignalTwiceAtOnceIsOneStop) {
  using Clock = platform::StopRepeats::Clock;
  struct Arrival {
    int number;
    int sender;
    int at_ms;
    bool repeat;
  };
  const std::vector<Arrival> arrivals = {
      {SIGTERM, 100, 0, false}, {SIGTERM, 100, 3, true},  {SIGINT, 100, 4, false}, {SIGTERM, 200, 5, false},
      {SIGTERM, 100, 99, true}, {SIGTERM, 100, 150, false}, {SIGTERM, 100, 400, false},
  };
  platform::StopRepeats repeats;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const Arrival& a = arrivals[i];
    EXPECT_EQ(repeats.Repeat(a.number, a.sender, start + std::chrono::milliseconds(a.at_ms)), a.repeat)
        << "arrival " << i;
  }
}

}  // namespace
}  // namespace cindral::core
