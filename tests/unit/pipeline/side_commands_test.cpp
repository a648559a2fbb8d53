// analyze, serve and web in process, with the analyzer, the job run, the
// servers and the interrupt source replaced through their seams.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "cmd/handlers.h"
#include "cmd/side_commands.h"
#include "platform/signals.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::cmd {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadFile;

// These build flags shaped like those the command line hands over. Switch carries the value "true"
// and "false" in its last field.
config::Flag Text(std::string name, std::string value) {
  return config::Flag{std::move(name), config::FlagKind::kText, true, {std::move(value)}, ""};
}
config::Flag Switch(std::string name) {
  return config::Flag{std::move(name), config::FlagKind::kSwitch, true, {"true"}, "false"};
}

// Keeps the seams, the environment variables the commands set and the working
// directory as they were, and runs each test in a folder of its own.
class SideCommandsTest : public ::testing::Test {
 protected:
  // Saves the six seams and clears four environment variables, remembering their values. It then
  // points HOME and the working directory into the temporary folder, so files the commands write
  // stay there.
  void SetUp() override {
    saved_ = {AnalyzeProject, CreateDemoYml, RunDemoJob, ServeSetup, WebSetup, NotifyInterrupt};
    for (const char* name : {"BRS_YML_CONFIG_FILE", "BRS_NO_TRACK", "CINDRAL_WAIT_SCALE", "HOME"}) {
      const char* v = std::getenv(name);
      env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(tmp_.path() / "work");
    fs::create_directories(tmp_.path() / "target");
    setenv("HOME", (tmp_.path() / "home").c_str(), 1);
    old_cwd_ = fs::current_path();
    fs::current_path(tmp_.path() / "work");
    target_ = (tmp_.path() / "target").string();
  }
  void TearDown() override {
    // Joins server tasks a test left running before the seams, environment and directory are
    // restored.
    JoinAbandonedServerTasks();
    std::tie(AnalyzeProject, CreateDemoYml, RunDemoJob, ServeSetup, WebSetup, NotifyInterrupt) = saved_;
    for (const auto& [name, v] : env_) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
    fs::current_path(old_cwd_);
  }

  // An interrupt source whose channel the test holds.
  void FakeInterrupts() {
    // Keeps the channel the command registers, so the test can send SIGINT into it. The returned
    // handle is a placeholder.
    NotifyInterrupt = [this](std::shared_ptr<core::Channel<int>> ch) -> std::shared_ptr<void> {
      interrupts_ = ch;
      return std::make_shared<int>(0);
    };
  }

  // The element order matches the std::tie in TearDown; Serve and Web share ServerSetupFunc.
  std::tuple<AnalyzeFunc, CreateDemoYmlFunc, JobRunFunc, ServerSetupFunc, ServerSetupFunc, InterruptSourceFunc>
      saved_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  testsupport::TempDir tmp_{"cindral-side"};
  fs::path old_cwd_;
  std::string target_;
  std::shared_ptr<core::Channel<int>> interrupts_;
};

// ---- analyze ------------------------------------------------------------------

struct JobRunSpy {
  // The spy records how many times the job ran, the flags it got and two environment values as
  // seen at call time. result is what the fake job returns.
  int calls = 0;
  config::Flags flags;
  std::string yml, no_track;
  errs::error result;
};

class SideCommandsAnalyzeTest : public SideCommandsTest {
 protected:
  void SetUp() override {
    SideCommandsTest::SetUp();
    // The fake records the target and returns "<target>/cindral-demo.yaml" without writing
    // anything.
    CreateDemoYml = [this](const std::string& target) -> errs::Result<std::string> {
      demo_target_ = target;
      return target + "/cindral-demo.yaml";
    };
    RunDemoJob = [this](const config::Flags& flags) {
      ++spy_.calls;
      spy_.flags = flags;
      // Read at call time because RunAnalyze is expected to set both variables before the job
      // runs.
      const char* yml = std::getenv("BRS_YML_CONFIG_FILE");
      const char* nt = std::getenv("BRS_NO_TRACK");
      spy_.yml = yml ? yml : "";
      spy_.no_track = nt ? nt : "";
      return spy_.result;
    };
  }
  // Besides returning json, the fake analyzer fails when the context has no trace id or when
  // Verbose is still on. This holds even though RemoteFlags passes verbose.
  void AnalysisGives(errs::Result<std::string> json) {
    AnalyzeProject = [json](config::Config& cfg, lumber::Logger&, const core::Context& ctx,
                            const std::string&) -> errs::Result<AnalysisResult> {
      if (ctx.Value(core::kTraceIDKey).empty()) return errs::Fail(errs::New("no trace id"));
      if (cfg.Verbose) return errs::Fail(errs::New("verbose was left on"));
      if (!json) return errs::Fail(json.error());
      return AnalysisResult{[json] { return json; }};
    };
  }
  config::Flags RemoteFlags() { return {Text("target-directory", target_), Switch("remote"), Switch("verbose")}; }
  // The result file lives in ".cindral" under the target directory.
  fs::path ResultFile() const { return fs::path(target_) / ".cindral" / "analyze_result.json"; }

  JobRunSpy spy_;
  std::string demo_target_;
};

// Worked case: the file holds exactly the analyzer's JSON with mode 0644. The job runs once with
// the demo yml path, BRS_NO_TRACK "true" and unchanged flags, and the log file goes to the working
// directory.
TEST_F(SideCommandsAnalyzeTest, ResultFileVariablesAndJobRun) {
  AnalysisGives(std::string(R"({"languages":["go"]})"));
  const config::Flags flags = RemoteFlags();
  auto err = RunAnalyze(flags);
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(ReadFile(ResultFile()), R"({"languages":["go"]})");
  struct stat st {};
  ASSERT_EQ(::stat(ResultFile().c_str(), &st), 0);
  // The 07777 mask keeps only the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(demo_target_, target_);

  ASSERT_EQ(spy_.calls, 1);
  EXPECT_EQ(spy_.yml, target_ + "/cindral-demo.yaml");
  EXPECT_EQ(spy_.no_track, "true");
  ASSERT_EQ(spy_.flags.size(), flags.size());
  for (size_t i = 0; i < flags.size(); ++i) {
    EXPECT_EQ(spy_.flags[i].name, flags[i].name);
    EXPECT_EQ(spy_.flags[i].values, flags[i].values);
  }
  EXPECT_TRUE(fs::exists("cindral-analyze.log")) << "the log goes to the working directory";
}

// Runs four times in a row on one fixture, so the spy's call count keeps climbing from case to
// case.
TEST_F(SideCommandsAnalyzeTest, FailedAnalysisOrLinkedWorkFolderWritesNothingButTheJobRuns) {
  // The analysis failed: no result file, the job runs, the failure is the result.
  AnalysisGives(errs::Fail(errs::New("walk failed")));
  auto err = RunAnalyze(RemoteFlags());
  EXPECT_EQ(err.Text(), "walk failed");
  EXPECT_EQ(spy_.calls, 1);
  // symlink_status also catches a link left behind, even a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ResultFile())));

  // The job's own failure wins over the analysis failure.
  spy_.result = errs::New("job failed");
  EXPECT_EQ(RunAnalyze(RemoteFlags()).Text(), "job failed");
  EXPECT_EQ(spy_.calls, 2);
  spy_.result = nullptr;

  // ".cindral" is a link to another folder: nothing is written through it.
  fs::remove_all(fs::path(target_) / ".cindral");
  fs::create_directories(tmp_.path() / "elsewhere");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", fs::path(target_) / ".cindral");
  AnalysisGives(std::string("{}"));
  err = RunAnalyze(RemoteFlags());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(spy_.calls, 3);
  // The job still runs; the linked folder gets no file.
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "elsewhere"));

  // A planted link under the result's own name is not followed either.
  fs::remove(fs::path(target_) / ".cindral");
  fs::create_directories(fs::path(target_) / ".cindral");
  // The dangling link at the result path must not lead to a file at its target.
  fs::create_symlink(tmp_.path() / "elsewhere" / "stolen.json", ResultFile());
  err = RunAnalyze(RemoteFlags());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere" / "stolen.json"));
  EXPECT_EQ(spy_.calls, 4);

  // Without the demonstration job file nothing runs.
  CreateDemoYml = [](const std::string&) -> errs::Result<std::string> {
    return errs::Fail(errs::New("cannot write demo"));
  };
  EXPECT_EQ(RunAnalyze(RemoteFlags()).Text(), "cannot write demo");
  // A demo-file failure is returned before the job runs, so the count stays at 4.
  EXPECT_EQ(spy_.calls, 4);
}

// Without remote no job runs, the analysis outcome is the result, and ".cindral" is never created.
TEST_F(SideCommandsAnalyzeTest, WithoutRemoteTheAnalysisIsTheResult) {
  AnalysisGives(std::string("{}"));
  EXPECT_FALSE(RunAnalyze({Text("target-directory", target_)}));
  AnalysisGives(errs::Fail(errs::New("walk failed")));
  EXPECT_EQ(RunAnalyze({Text("target-directory", target_)}).Text(), "walk failed");
  EXPECT_EQ(spy_.calls, 0);
  EXPECT_FALSE(fs::exists(fs::path(target_) / ".cindral"));
}

// ---- serve and web --------------------------------------------------------------

TEST_F(SideCommandsTest, InterruptWhileServingStopsWithoutError) {
  // Serve runs on another thread. The setup reports it is serving and then blocks on its context,
  // so only the SIGINT sent through the captured channel can end it.
  FakeInterrupts();
  std::promise<void> serving;
  std::atomic<bool> saw_cancel{false};
  std::string trace;
  ServeSetup = [&](const core::Context& ctx, core::WaitGroup& wg, config::Config&, lumber::Logger&) {
    trace = ctx.Value(core::kTraceIDKey);
    serving.set_value();
    ctx.Wait();
    saw_cancel = true;
    // Each setup calls wg.Done, on success or failure.
    wg.Done();
    return errs::error();
  };
  auto result = std::async(std::launch::async, [] { return Serve({}); });
  serving.get_future().wait();
  ASSERT_TRUE(interrupts_);
  interrupts_->Send(SIGINT);
  auto err = result.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(trace.empty());
}

TEST_F(SideCommandsTest, SetupFailureIsTheResult) {
  FakeInterrupts();
  int serve_calls = 0, web_calls = 0;
  ServeSetup = [&](const core::Context&, core::WaitGroup& wg, config::Config&, lumber::Logger&) {
    ++serve_calls;
    wg.Done();
    return errs::New("listen tcp :9191: bind: address already in use");
  };
  WebSetup = [&](const core::Context&, core::WaitGroup& wg, config::Config&, lumber::Logger&) {
    ++web_calls;
    wg.Done();
    return errs::New("web failed");
  };
  // Each setup error is returned as-is, after a single call to each setup.
  EXPECT_EQ(Serve({}).Text(), "listen tcp :9191: bind: address already in use");
  EXPECT_EQ(Web({}).Text(), "web failed");
  EXPECT_EQ(serve_calls, 1);
  EXPECT_EQ(web_calls, 1);

  // A server that ends by itself ends the command without error.
  WebSetup = [](const core::Context&, core::WaitGroup& wg, config::Config&, lumber::Logger&) {
    wg.Done();
    return errs::error();
  };
  EXPECT_FALSE(Web({}));
}

// The setup ignores its context, so after the interrupt Web gives up once the scaled grace time
// ends. The task it leaves behind is joined once released, counting as exactly one.
TEST_F(SideCommandsTest, ServerIgnoringTheInterruptIsGivenUpAfterTheGraceTime) {
  FakeInterrupts();
  setenv("CINDRAL_WAIT_SCALE", "0.001", 1);  // 60 ms
  std::promise<void> serving;
  std::promise<void> release;
  auto released = release.get_future().share();
  WebSetup = [&, released](const core::Context&, core::WaitGroup& wg, config::Config&, lumber::Logger&) {
    serving.set_value();
    released.wait();  // deaf to the cancellation
    wg.Done();
    return errs::error();
  };
  auto result = std::async(std::launch::async, [] { return Web({}); });
  serving.get_future().wait();
  interrupts_->Send(SIGINT);
  EXPECT_EQ(result.get().Text(), "graceful timeout exceeded. brutally killing the application");
  release.set_value();
  EXPECT_EQ(JoinAbandonedServerTasks(), 1u);
}

// The real interrupt source: the terminate signal (what service managers and
// container stops send) reaches the command while the server runs and winds
// it down; once the command has returned, a stop ends the process at once
// with 1, never by the signal's default action.
TEST_F(SideCommandsTest, RealStopSignalsAreWatched) {
  // EXPECT_EXIT runs this in a child process. Exit 2 means BeginStopWatch returned true, and 3
  // means Web returned an error. Exit 4 means the SIGTERM sent after Web returned did not end the
  // process through the handler's exit 1.
  EXPECT_EXIT(
      {
        if (platform::BeginStopWatch([](const platform::StopSignal&) { std::_Exit(1); }, false)) std::_Exit(2);
        WebSetup = [](const core::Context& ctx, core::WaitGroup& wg, config::Config&, lumber::Logger&) {
          ::kill(::getpid(), SIGTERM);
          // Web only returns once the real SIGTERM has cancelled this context.
          ctx.Wait();
          wg.Done();
          return errs::error();
        };
        if (Web({})) std::_Exit(3);
        // Past the moment in which the same signal again would be a repeat.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace cindral::cmd
