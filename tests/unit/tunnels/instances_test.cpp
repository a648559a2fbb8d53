// Tunnel copies with real stand-in tunnel programs: readiness through the
// callbacks, the failure and time-limit rules, the command line of each copy,
// and the stop requests through their info ports.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "pkg/utils/httpclient/httpclient.h"
#include "platform/process.h"
#include "support/faketunnel.h"
#include "unit/tunnels/tunnel_fixture.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumber::Level;

constexpr const char* kName = "TunnelNameXyzAbc";
// Only a hang runs into this; every wait below ends on the event it waits for.
constexpr auto kHang = 120s;

// One call of StartTunnelInstances on a task of its own.
class Start {
 public:
  Start(tunnelmanager::TunnelManager& manager, int count, std::vector<std::string> extra = {},
        core::Context ctx = core::Background())
      : task_([this, &manager, count, extra = std::move(extra), ctx] {
          result_->Send(manager.StartTunnelInstances(ctx, count, kName, extra, ready_));
        }) {}

  // True once the ready channel is closed; false when the start ended first.
  bool WaitReady() {
    bool ready = false;
    core::Select({core::OnRecv(*ready_, [&](std::optional<bool>) { ready = true; }),
                  core::OnRecv(*result_, [&](std::optional<errs::error> e) {
                    ended_ = true;
                    if (e) err_ = *e;
                  })},
                 nullptr, kHang);
    return ready;
  }
  bool Ready() const { return ready_->Closed(); }
  bool Ended() const { return ended_ || result_->Len() > 0; }
  // The start's outcome: "" for success, else the error's text.
  std::string Result() {
    if (!ended_) {
      auto e = result_->Recv();
      ended_ = true;
      if (e) err_ = *e;
    }
    return err_ ? err_.Text() : "";
  }

 private:
  std::shared_ptr<core::ReadyChannel> ready_ = core::MakeChannel<bool>(0);
  std::shared_ptr<core::Channel<errs::error>> result_ = core::MakeChannel<errs::error>(1);
  bool ended_ = false;
  errs::error err_;
  std::jthread task_;
};

class InstancesTest : public TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    fs::copy_file(FAKETUNNEL_BINARY, Program());
    fs::permissions(Program(), fs::perms(0755));
    // The stagger, the time limit and the retry waits of the stop requests.
    httpclient::SetWaitScale(0.01);
  }
  void TearDown() override {
    httpclient::SetWaitScale(-1);
    TunnelFixture::TearDown();
  }

  std::vector<testsupport::FakeTools::Call> Calls(const std::string& name) const {
    std::vector<testsupport::FakeTools::Call> out;
    for (auto& c : tools_.Calls()) {
      if (c.name == name) out.push_back(std::move(c));
    }
    return out;
  }
  // Lines logged since the last Mark.
  std::vector<std::pair<Level, std::string>> Logged() const {
    auto lines = log_.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, lines.size())));
    return lines;
  }
  void Mark() { mark_ = log_.Lines().size(); }
  int Lines(Level level, const std::string& text) const {
    auto lines = Logged();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.first == level && l.second.find(text) != std::string::npos;
    }));
  }
  // Waits until the log holds a line of that level with text.
  bool WaitForLine(Level level, const std::string& text) const {
    for (auto until = std::chrono::steady_clock::now() + kHang; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      if (Lines(level, text) > 0) return true;
    }
    return false;
  }
  // Stops the copies and waits for the stop requests.
  static void StopAll(tunnelmanager::TunnelManager& manager) {
    core::WaitGroup wg;
    manager.StopTunnelInstances(wg, /*interrupted=*/false);
    wg.Wait();
  }

  size_t mark_ = 0;
};

// How the copies come up and how the start ends.
TEST_F(InstancesTest, ReadinessFailuresAndTimeLimit) {
  enum class Then { kNothing, kStop, kWaitForFailure, kCancelRun };
  struct Case {
    const char* name;
    int count;
    const char* modes;
    bool ready;
    Then then;
    std::string result;
    int runs;       // copies started; -1: not looked at
    int callbacks;  // "Running new tunnel instance" lines; -1: not looked at
    int failures;   // "errored out" lines
  };
  const Case cases[] = {
      {"one copy", 1, "ok", true, Then::kStop, "", 1, 1, 0},
      {"a copy that calls back twice", 1, "twice", true, Then::kStop, "", 1, 2, 0},
      {"the run ends after readiness", 2, "ok,ok", true, Then::kCancelRun, "", 2, 2, 0},
      {"one failure of four is tolerated", 4, "ok,fail,ok,ok", false, Then::kNothing,
       "timeout while waiting for tunnels to start", 4, 3, 1},
      // The fourth copy may still wait for its turn when the start ends; then it never starts.
      {"two failures of four end the start", 4, "ok,fail,fail,ok", false, Then::kNothing,
       "failed to start tunnel instances", -1, -1, 2},
      {"the only copy fails", 1, "fail", false, Then::kNothing, "failed to start tunnel instances", 1, 0, 1},
      {"copies that never call back", 2, "quiet,quiet", false, Then::kNothing,
       "timeout while waiting for tunnels to start", 2, 0, 0},
      {"no copies", 0, "", false, Then::kNothing, "timeout while waiting for tunnels to start", 0, 0, 0},
      {"the only copy fails after readiness", 1, "late-fail", true, Then::kNothing,
       "failed to start tunnel instances", 1, 1, 1},
      {"one of two fails after readiness", 2, "ok,late-fail", true, Then::kWaitForFailure, "", 2, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    std::ofstream(tools_.Log(), std::ios::trunc).close();
    testsupport::ScopedEnv mode("FAKETUNNEL_MODE", c.modes);
    auto [run_ctx, end_run] = core::WithCancel(core::Background());
    {
      auto manager = Manager();
      Start start(*manager, c.count, {}, run_ctx);
      EXPECT_EQ(start.WaitReady(), c.ready);
      if (c.then == Then::kStop) StopAll(*manager);
      if (c.then == Then::kCancelRun) end_run();
      if (c.then == Then::kWaitForFailure) {
        EXPECT_TRUE(WaitForLine(Level::kError, "Tunnel error: {exit status 3 2}"));
        EXPECT_FALSE(start.Ended()) << "one failure of two after readiness is only logged";
        StopAll(*manager);
      }
      EXPECT_EQ(start.Result(), c.result);
      EXPECT_EQ(start.Ready(), c.ready) << "the ready channel is closed only once every copy called back";
      // Copies still up after a failed start are stopped by the run's end.
      StopAll(*manager);
    }
    end_run();
    EXPECT_EQ(testsupport::RunningCopies(Program()), 0);
    if (c.runs >= 0) {
      EXPECT_EQ(static_cast<int>(Calls("MV").size()), c.runs);
    }
    if (c.callbacks >= 0) {
      EXPECT_EQ(Lines(Level::kDebug, std::string("Running new tunnel instance ") + kName), c.callbacks);
    }
    EXPECT_EQ(Lines(Level::kDebug, "errored out"), c.failures);
    const bool failedAfterReadiness = c.ready && c.failures > 0;
    EXPECT_EQ(Lines(Level::kError, "ERR::TUN::INT"), c.failures + (failedAfterReadiness ? 1 : 0))
        << "each failure once where the copy ends, and once more in the running loop";
    if (c.then == Then::kStop) {
      EXPECT_EQ(Calls("stop").size(), static_cast<size_t>(c.count));
      EXPECT_TRUE(log_.Has(Level::kDebug, "All tunnels closed successfully"));
    }
  }
}

// The run's end while the copies come up ends the start at once, not at the time limit.
TEST_F(InstancesTest, RunEndWhileWaitingForReadiness) {
  httpclient::SetWaitScale(1);
  testsupport::ScopedEnv mode("FAKETUNNEL_MODE", "quiet");
  auto [run_ctx, end_run] = core::WithCancel(core::Background());
  auto manager = Manager();
  Start start(*manager, 1, {}, run_ctx);
  while (Calls("MV").empty()) std::this_thread::sleep_for(5ms);
  end_run();
  EXPECT_EQ(start.Result(), "context canceled");
  EXPECT_FALSE(start.Ready());
}

// Each copy's command line: the shared list, its own info port and log file.
TEST_F(InstancesTest, CommandLineOfEachCopy) {
  struct Case {
    const char* name;
    const char* env;
    int count;
    std::vector<std::string> extra;
    const char* tunnel_env;
    std::vector<std::string> extra_args;
  };
  const Case cases[] = {
      {"two copies with options", "stage", 2, {"--verbose x", "a  b"}, "br-stage",
       {"--load-balanced", "--verbose", "x", "a", "", "b"}},
      {"an environment without a tunnel name", "nowhere", 1, {}, "br-prod", {}},
  };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    std::ofstream(tools_.Log(), std::ios::trunc).close();
    fs::remove_all(target_.path() / "logs");
    cfg_.Env = c.env;
    {
      auto manager = Manager();
      Start start(*manager, c.count, c.extra);
      ASSERT_TRUE(start.WaitReady()) << start.Result();
      StopAll(*manager);
      EXPECT_EQ(start.Result(), "");
    }
    auto runs = Calls("MV");
    ASSERT_EQ(static_cast<int>(runs.size()), c.count);
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.args.back() < b.args.back(); });
    std::set<std::string> ports;
    std::string callback;
    for (int i = 1; i <= c.count; ++i) {
      const auto& run = runs[static_cast<size_t>(i - 1)];
      ASSERT_GE(run.args.size(), 6u);
      callback = run.args[5];
      EXPECT_TRUE(callback.starts_with("http://127.0.0.1:") && callback.ends_with("/started")) << callback;
      std::vector<std::string> want = {"--user", "config-user", "--key",         "config-key", "--cinCallbackURL",
                                       callback, "--env",       c.tunnel_env,  "--tunnelName", kName,
                                       "--retry-on-failure"};
      want.insert(want.end(), c.extra_args.begin(), c.extra_args.end());
      const std::string port = run.args.size() > want.size() + 1 ? run.args[want.size() + 1] : "";
      want.insert(want.end(), {"--infoAPIPort", port, "--logFile",
                               (target_.path() / "logs" / "tunnel" / (std::string(kName) + "-" + std::to_string(i) +
                                                                      ".log"))
                                   .string()});
      EXPECT_EQ(run.args, want);
      EXPECT_EQ(run.cwd, fs::canonical(target_.path()).string());
      EXPECT_EQ(run.parent, self) << "started directly, without a shell";
      EXPECT_FALSE(callback.ends_with(":" + port + "/started"));
      ports.insert(port);
    }
    EXPECT_EQ(static_cast<int>(ports.size()), c.count) << "each copy has its own info port";
    struct stat st {};
    ASSERT_EQ(::stat((target_.path() / "logs" / "tunnel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(Lines(Level::kDebug, "Creating tunnel instance"), c.count);
    EXPECT_EQ(Lines(Level::kDebug, "--key ********"), c.count);
    for (const auto& [level, line] : Logged()) EXPECT_EQ(line.find("config-key"), std::string::npos) << line;
  }
}

// Only an entry that is exactly "-v" or "--verbose" lets the copies' output through.
TEST_F(InstancesTest, VerboseOption) {
  struct Case {
    std::vector<std::string> extra;
    bool shown;
  };
  const Case cases[] = {{{"--verbose"}, true}, {{"-v"}, true}, {{"--verbose x"}, false}, {{}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "none" : c.extra.front());
    EXPECT_EQ(tunnelmanager::EnableVerbose(c.extra), c.shown);
    auto manager = Manager();
    ::testing::internal::CaptureStdout();
    Start start(*manager, 1, c.extra);
    const bool ready = start.WaitReady();
    StopAll(*manager);
    const std::string result = start.Result();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ready) << result;
    EXPECT_EQ(out.find("MV copy 1: ok") != std::string::npos, c.shown) << out;
  }
}

// Stop requests: one per copy, once, counted in the given wait group.
TEST_F(InstancesTest, StopRequests) {
  auto manager = Manager();
  core::WaitGroup before;
  manager->StopTunnelInstances(before, false);
  EXPECT_TRUE(before.WaitFor(0ms)) << "nothing to stop before a start";

  Start start(*manager, 2);
  ASSERT_TRUE(start.WaitReady()) << start.Result();
  EXPECT_TRUE(manager->CanStopTunnel);
  core::WaitGroup wg;
  manager->StopTunnelInstances(wg, false);
  EXPECT_FALSE(manager->CanStopTunnel);
  wg.Wait();
  // The stand-in records a stop before it answers, so the counted tasks saw both.
  EXPECT_EQ(Calls("stop").size(), 2u);
  EXPECT_EQ(start.Result(), "");
  EXPECT_EQ(testsupport::RunningCopies(Program()), 0);

  core::WaitGroup again;
  manager->StopTunnelInstances(again, false);
  EXPECT_TRUE(again.WaitFor(0ms));
  EXPECT_EQ(Calls("stop").size(), 2u);
  EXPECT_EQ(Lines(Level::kError, ""), 0);
}

// After an interrupt a copy that holds its info port open but never answers
// (and ignores SIGTERM) is not waited for: its request ends at the short
// limit and the copy is ended before the stop leaves the wait group.
TEST_F(InstancesTest, AnInterruptedStopEndsASilentCopy) {
  testsupport::ScopedEnv mode("FAKETUNNEL_MODE", "silent");
  auto [run_ctx, end_run] = core::WithCancel(core::Background());
  auto manager = Manager();
  Start start(*manager, 1, {}, run_ctx);
  for (auto until = std::chrono::steady_clock::now() + kHang;
       Calls("silent").empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(Calls("silent").size(), 1u) << "the copy listens";
  end_run();
  EXPECT_EQ(start.Result(), "context canceled");
  core::WaitGroup wg;
  manager->StopTunnelInstances(wg, /*interrupted=*/true);
  EXPECT_TRUE(wg.WaitFor(kHang));
  EXPECT_EQ(testsupport::RunningCopies(Program()), 0);
  EXPECT_EQ(Lines(Level::kDebug, "did not answer the stop request"), 1);
  EXPECT_EQ(Lines(Level::kError, ""), 0);
}

// What a stop reply and a gone copy leave in the log.
TEST_F(InstancesTest, StopReplies) {
  struct Case {
    const char* name;
    const char* modes;
    const char* reply;  // null: the stand-in's own
    std::string logged;  // "" : no error line
  };
  const Case cases[] = {
      {"success in capitals", "ok", R"({"status":"SUCCESS"})", ""},
      {"another status", "ok", R"({"status":"failed"})", "ERR::TUN::STP"},
      {"not JSON", "ok", "<html>busy</html>", "ERR::JSON::DCD"},
      {"nothing listens", "quiet,quiet", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    testsupport::ScopedEnv mode("FAKETUNNEL_MODE", c.modes);
    testsupport::ScopedEnv reply("FAKETUNNEL_STOP_REPLY", c.reply);
    const int count = c.reply ? 1 : 2;
    auto manager = Manager();
    Start start(*manager, count);
    // Also after a failed start the ports were handed over: the run's end stops them.
    EXPECT_EQ(start.WaitReady(), c.reply != nullptr);
    StopAll(*manager);
    start.Result();
    std::vector<std::string> errors;
    for (const auto& [level, line] : Logged()) {
      if (level == Level::kError) errors.push_back(line);
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors.front().find(c.logged), std::string::npos) << errors.front();
    }
  }
}

// The manager's end kills the copies that still run.
TEST_F(InstancesTest, ManagersEndLeavesNoCopy) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto manager = Manager(ctx);
  Start start(*manager, 2);
  ASSERT_TRUE(start.WaitReady()) << start.Result();
  EXPECT_EQ(testsupport::RunningCopies(Program()), 2);
  cancel();
  EXPECT_EQ(start.Result(), "");
  EXPECT_EQ(testsupport::RunningCopies(Program()), 0);
  EXPECT_EQ(Lines(Level::kDebug, "errored out"), 0) << "a copy ended by the manager did not fail";
  EXPECT_TRUE(Calls("stop").empty());
}

// With the lock switch on, the port choice waits for another run's lock.
TEST_F(InstancesTest, PortChoiceWaitsForTheLock) {
  global::UseCLIFileLock = true;
  ASSERT_TRUE(platform::EnsurePrivateFolder());
  const std::string path = tunnelmanager::LockFilePath("freeport.lock");
  auto manager = Manager();
  auto holder = std::make_unique<LockHolder>(path);
  ASSERT_TRUE(holder->Held());
  {
    Start start(*manager, 1);
    EXPECT_FALSE(start.WaitReady());
    EXPECT_EQ(start.Result(), "failed to acquire lock for binary download: " + path +
                                  ".If the problem persists, try deleting the file. Error context deadline exceeded ");
    EXPECT_TRUE(Calls("MV").empty());
    EXPECT_FALSE(manager->CanStopTunnel);
  }
  // Within the limit, the start goes on once the other run lets go.
  httpclient::SetWaitScale(1);
  Start start(*manager, 1);
  holder.reset();
  ASSERT_TRUE(start.WaitReady()) << start.Result();
  StopAll(*manager);
  EXPECT_EQ(start.Result(), "");
}

}  // namespace
}  // namespace cindral::testing
