// The job-run handler's wait and interrupt path, in-process, with stand-ins for
// Start, the job tracker and the signal channel.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <future>
#include <mutex>
#include <vector>

#include "cmd/run.h"
#include "config/config.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/core/abandoned.h"
#include "pkg/errs/errs.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::cmd {
namespace {

// RunAndWait may log from other threads, so every write and search goes through mu_. Has matches
// any line containing the given substring.
class RecordingLogger : public lumber::Logger {
 public:
  void Write(lumber::Level, const std::string& message, const std::source_location&) override {
    std::lock_guard lock(mu_);
    lines_.push_back(message);
  }
  // A fixed prefix is enough because the tests only look for message substrings.
  const std::string& ErrorPrefix() const override { return prefix_; }
  bool Has(const std::string& part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string prefix_ = "E";
};

// Records abort requests; everything else is the build's stand-in.
class AbortRecorder : public core::JobManager {
 public:
  // AbortJob records the id and always answers "refused", so the tests can find "Unable to abort
  // job: refused". When hold is set it blocks until Release, like a reply that never comes.
  errs::error AbortJob(const core::Context&, const std::string& id) override {
    std::unique_lock lock(mu);
    aborted.push_back(id);
    // A held abort waits for the test, as one whose reply never comes.
    released_cv.wait(lock, [&] { return !hold || released; });
    return errs::New("refused");
  }
  // Release also wakes an abort that is not held yet, so later calls return at once.
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    released_cv.notify_all();
  }
  // Every other method forwards to base, so only abort behaviour differs from the SSE job manager.
  errs::Result<jobmanager::model::TaskInfo> GetFailedTasks(const jobmanager::model::Job& j) override {
    return base->GetFailedTasks(j);
  }
  jobmanager::model::Job GetJob() override { return base->GetJob(); }
  errs::Result<jobmanager::model::TaskInfo> GetOrvikErrorTasks(const jobmanager::model::Job& j) override {
    return base->GetOrvikErrorTasks(j);
  }
  std::string GetOrgID() override { return base->GetOrgID(); }
  errs::Result<jobmanager::model::TaskInfo> GetTasksInStatus(const jobmanager::model::Job& j, const std::string& t,
                                                             const std::string& s) override {
    return base->GetTasksInStatus(j, t, s);
  }
  std::vector<std::string> GetTestIds(const std::vector<jobmanager::model::Task>& t) override {
    return base->GetTestIds(t);
  }
  void PrintAccessibilityAndBuildLink(std::int64_t b) override { base->PrintAccessibilityAndBuildLink(b); }
  void PrintJobLink(const std::string& id, const std::string& type) override { base->PrintJobLink(id, type); }
  errs::Result<jobmanager::model::Job> Track(const core::Context& ctx, const std::string& id,
                                             std::shared_ptr<core::SummaryChannel> s,
                                             models::BriselYamlConfig& cfg) override {
    return base->Track(ctx, id, s, cfg);
  }

  config::Config cfg;
  // cfg is declared above base, so it is already constructed when its address is passed here.
  std::shared_ptr<core::JobManager> base = jobmanager::NewSSEJobManager(&cfg, nullptr, nullptr);
  std::mutex mu;
  std::condition_variable released_cv;
  // With hold false, AbortJob returns without waiting.
  bool hold = false;
  bool released = false;
  std::vector<std::string> aborted;
};

// These values choose how the fake Start behaves. It can fail at once, succeed at once, or wait
// for the run context's cancel and then succeed. It can also block until the test releases it,
// ignoring the cancel, or wait for the cancel and then fail with "late".
enum class StartDoes { kFailAtOnce, kSucceed, kEndOnCancel, kIgnoreCancel, kFailAfterCancel };

struct Case {
  const char* name;
  StartDoes start;
  // When set, an interrupt is queued on the signal channel before RunAndWait is called.
  bool signal;
  int job_at_look;  // 0: the job never exists
  std::string want;  // the result's code, its text, or "" for none
  std::vector<std::string> want_aborts;
  int want_looks;  // -1: some, fewer than the 100 of a full look
  // This is the value RunAndWait is expected to report through its outlived argument.
  bool want_outlived;
  bool creation_sent = true;  // whether the job's creation request went out before the stop
  bool second_signal = false;  // another stop signal once the wind-down waits (or at the 3rd look)
};

class RunAndWaitTest : public ::testing::Test {
 protected:
  // The 0.001 scale shortens httpclient's waits so that grace and lookup waits in the timeout
  // cases pass quickly. TearDown calls SetWaitScale(-1) after each test.
  void SetUp() override { httpclient::SetWaitScale(0.001); }
  void TearDown() override { httpclient::SetWaitScale(-1); }
};

// RunAndWait returns this text and also logs it when a second stop signal arrives.
constexpr const char* kAgain = "Stopped at once by a second stop signal, without waiting for the run's tasks.";

// Worked example for "job at the 5th look": job_id returns "" for looks 1–4 and "job-5" on the
// 5th. That gives five looks, one refused abort of job-5, and ERR::JOB::ABT. Without a job the
// look runs its full 100 tries.
TEST_F(RunAndWaitTest, Outcomes) {
  const Case cases[] = {
      {"error first", StartDoes::kFailAtOnce, false, 0, "boom", {}, 0, false},
      {"all done", StartDoes::kSucceed, false, 0, "", {}, 0, false},
      {"signal, job at the 5th look", StartDoes::kEndOnCancel, true, 5, "ERR::JOB::ABT", {"job-5"}, 5, false},
      {"signal, no job", StartDoes::kEndOnCancel, true, 0, "ERR::JOB::ABT", {}, 100, false},
      {"signal, Start ignores the stop", StartDoes::kIgnoreCancel, true, 0, "ERR::TIME::OUT", {}, 100, true},
      {"signal, Start fails on the stop", StartDoes::kFailAfterCancel, true, 0, "ERR::JOB::ABT", {}, 100, false},
      // No creation request went out: nothing to look for, the stop is at once.
      {"signal before the job is asked for", StartDoes::kEndOnCancel, true, 0, "ERR::JOB::ABT", {}, 0, false, false},
      {"second signal, Start ignores the stop", StartDoes::kIgnoreCancel, true, 0, kAgain, {}, 0, true, false, true},
      {"second signal while the job is looked for", StartDoes::kIgnoreCancel, true, 0, kAgain, {}, -1, true, true,
       true},
      {"second signal while the job is aborted", StartDoes::kEndOnCancel, true, 1, kAgain, {"job-1"}, 1, true, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger log;
    AbortRecorder jobs;
    auto [ctx, cancel] = core::WithCancel(core::Background());
    // release holds the kIgnoreCancel Start until the checks below have been captured.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> looks{0};

    JobRun run;
    run.ctx = ctx;
    run.cancel = cancel;
    run.logger = &log;
    run.jobs = &jobs;
    // ctx is copied into the lambda because Start can still be running on another thread after
    // RunAndWait returns.
    run.start = [&, ctx = ctx]() -> errs::error {
      switch (c.start) {
        case StartDoes::kFailAtOnce: return errs::New("boom");
        case StartDoes::kSucceed: return nullptr;
        case StartDoes::kEndOnCancel: ctx.Wait(); return nullptr;
        case StartDoes::kIgnoreCancel: released.wait(); return nullptr;
        case StartDoes::kFailAfterCancel: ctx.Wait(); return errs::New("late");
      }
      return nullptr;
    };
    run.job_id = [&]() -> std::string {
      // looks is atomic because job_id may be called from a thread other than the test's.
      int n = ++looks;
      return c.job_at_look != 0 && n >= c.job_at_look ? "job-" + std::to_string(c.job_at_look) : "";
    };
    // false says no creation request went out, so the case expects zero looks.
    run.stop_creation = [&] { return c.creation_sent; };
    // The channel holds one signal, so the second-signal thread below keeps retrying TrySend until
    // RunAndWait has taken the first.
    run.signals = core::MakeChannel<platform::Signal>(1);
    if (c.signal) run.signals->TrySend(platform::Signal::kInterrupt);
    std::jthread again;
    if (c.second_signal) {
      again = std::jthread([&, ctx = ctx](std::stop_token stop) {
        // Once the first signal is taken: the wind-down has cancelled the run,
        // or is looking for the job (its abort waits on a held reply).
        while (!stop.stop_requested() && !ctx.Done() && looks.load() < 3) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (!stop.stop_requested() && !run.signals->TrySend(platform::Signal::kTerminate)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      // The held abort keeps the "job aborted" case inside its abort wait long enough for the
      // second signal to arrive.
      jobs.hold = true;
    }

    core::TaskGroup tasks(core::Background(), false);
    bool outlived = false;
    errs::error err = RunAndWait(run, tasks, outlived);
    // The log is read before the held abort is released; otherwise its later "refused" log would
    // blur the check.
    const bool abortFailureLogged = log.Has("Unable to abort job: refused");
    // Unblock Start and any held abort, then wait for the group's tasks. After that, JoinAbandoned
    // collects threads RunAndWait left behind so the next case starts clean.
    release.set_value();
    jobs.Release();
    tasks.Wait();
    core::JoinAbandoned();

    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(errs::CodeOf(err) == c.want || err.Text() == c.want) << err.Text();
    }
    EXPECT_EQ(outlived, c.want_outlived);
    EXPECT_EQ(jobs.aborted, c.want_aborts);
    if (c.want_looks < 0) {
      EXPECT_GT(looks.load(), 0);
      EXPECT_LT(looks.load(), 100);
    } else {
      EXPECT_EQ(looks.load(), c.want_looks);
    }
    // An error and an interrupt both end the run context; a clean end leaves that to the caller.
    EXPECT_EQ(ctx.Done(), c.start == StartDoes::kFailAtOnce || c.signal);
    // An abort cut short by the second signal has not answered yet.
    EXPECT_EQ(abortFailureLogged, !c.want_aborts.empty() && !c.second_signal);
    // The brutal-kill message is logged exactly when the result is ERR::TIME::OUT.
    EXPECT_EQ(log.Has("Time Exceeded.    Graceful timeout exceeded. Brutally killing the application"),
              c.want == "ERR::TIME::OUT");
    EXPECT_EQ(log.Has(kAgain), c.second_signal);
  }
}

// A stage-tracking failure never becomes RunAndWait's result. It is logged with its text, except a
// cancellation, which is not logged at all.
TEST_F(RunAndWaitTest, StageTrackerFailureIsOnlyLogged) {
  for (bool cancelled : {false, true}) {
    RecordingLogger log;
    AbortRecorder jobs;
    auto [ctx, cancel] = core::WithCancel(core::Background());
    JobRun run;
    run.ctx = ctx;
    run.cancel = cancel;
    run.logger = &log;
    run.jobs = &jobs;
    run.start = [] { return errs::error(); };
    run.track_stages = [cancelled](const core::Context&, core::WaitGroup&) {
      return cancelled ? core::ErrCanceled : errs::New("stream lost");
    };
    run.job_id = [] { return std::string(); };
    run.signals = core::MakeChannel<platform::Signal>(1);
    core::TaskGroup tasks(core::Background(), false);
    bool outlived = false;
    EXPECT_FALSE(RunAndWait(run, tasks, outlived));
    tasks.Wait();
    EXPECT_EQ(log.Has("Unable to track stage progress. stream lost"), !cancelled);
    EXPECT_FALSE(log.Has("Unable to track stage progress. context canceled"));
  }
}

}  // namespace
}  // namespace cindral::cmd
