// The pipeline's helpers, the signal notifier and the scaled clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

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

TEST(SignalsTest, InterruptArrivesOnTheChannelEvenWhenInheritedAsIgnored) {
  ::signal(SIGINT, SIG_IGN);
  auto n = platform::NotifySignals(true, true).value_or(nullptr);
  ASSERT_TRUE(n);
  ::raise(SIGINT);
  ::raise(SIGINT);  // the slot is full: dropped, not blocking
  auto got = n->C()->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, platform::Signal::kInterrupt);
  ::raise(SIGTERM);
  // The second interrupt may still sit in the slot; the terminate follows it or was dropped.
  n->Stop();
  n->Stop();
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A hangup arrives like the other stop signals, unless it was inherited as
// ignored (nohup): then it stays ignored, and the interrupt raised after it is
// the first signal to arrive.
TEST(SignalsTest, HangupArrivesUnlessInheritedAsIgnored) {
  struct Case {
    const char* name;
    void (*inherited)(int);
    platform::Signal first;
  };
  const Case cases[] = {{"default", SIG_DFL, platform::Signal::kHangup},
                        {"ignored", SIG_IGN, platform::Signal::kInterrupt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::signal(SIGHUP, c.inherited);
    auto n = platform::NotifySignals(true, true, true).value_or(nullptr);
    ASSERT_TRUE(n);
    ::raise(SIGHUP);
    ::raise(SIGINT);
    auto got = n->C()->Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.first);
    n->Stop();
    struct sigaction now {};
    ::sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, c.inherited) << "the hangup's disposition as it was inherited";
  }
  ::signal(SIGHUP, SIG_DFL);
}

// A process that only tears down: from the switch on, each stop signal ends
// it at once with 1, also once the notifier is gone (its Stop must not give
// the signals their default action back), and a signal that came before the
// switch is still on the channel.
TEST(SignalsTest, AfterExitOnSignalsEachStopSignalEndsTheProcessWithOne) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          ::signal(SIGHUP, SIG_DFL);
          auto n = platform::NotifySignals(true, true, true).value_or(nullptr);
          if (!n) std::_Exit(3);
          ::raise(SIGINT);
          n->ExitOnSignals();
          if (!n->C()->TryRecv()) std::_Exit(4);
          n.reset();
          ::raise(sig);
          std::_Exit(5);
        },
        ::testing::ExitedWithCode(1), "");
  }
}

// With the stop signals on a thread of their own, no other thread takes one:
// the thread that made it and every thread started from that one keep them
// blocked, while a stop signal sent to the process still gets its handling
// at once (here a notifier's); the making thread has them back at the end.
TEST(SignalsTest, StopSignalsComeOnlyToTheirOwnThread) {
  EXPECT_EXIT(
      {
        auto blocked = [] {
          sigset_t now;
          ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
          return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGHUP) == 1;
        };
        {
          platform::StopSignalThread own;
          if (!blocked()) std::_Exit(3);
          bool blocked_there = false;
          std::jthread([&] { blocked_there = blocked(); }).join();
          if (!blocked_there) std::_Exit(4);
          ::signal(SIGHUP, SIG_DFL);
          auto n = platform::NotifySignals(true, true, true).value_or(nullptr);
          if (!n) std::_Exit(5);
          ::kill(::getpid(), SIGTERM);
          auto got = n->C()->Recv();
          if (!got || *got != platform::Signal::kTerminate) std::_Exit(6);
          n->Stop();
        }
        sigset_t now;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
        std::_Exit(sigismember(&now, SIGINT) == 0 && sigismember(&now, SIGTERM) == 0 ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cindral::core
