// The event-stream stage tracker with its lines and log downloads, fed through
// the stage queue, against the stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/job_record.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/jobmanager/summary.h"
#include "pkg/taskstagemanager/channels.h"
#include "pkg/taskstagemanager/sse_stage_manager.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/temp_dir.h"
#include "unit/submission/stage_fixture.h"

namespace cindral::taskstagemanager {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;
using namespace std::chrono_literals;

// Builds a stage the tracker will show: the same link, group 1 and a start and update three
// seconds apart for every stage, matching the "[1]" and "(3s)" in the expected lines; a nonzero
// retry shows as "{retry N}".
TaskStage Shown(std::string id, std::string task, std::string type, std::string status, std::string name,
                std::int64_t retry = 0) {
  TaskStage s;
  s.ID = std::move(id);
  s.Task = std::move(task);
  s.Type = std::move(type);
  s.Status = std::move(status);
  s.Name = std::move(name);
  s.RetryNumber = retry;
  s.Link = "l";
  s.GroupNumber = 1;
  s.StartedAt = utils::ServiceTime::FromUnix(1'700'000'000, 0);
  s.UpdatedAt = utils::ServiceTime::FromUnix(1'700'000'003, 0);
  return s;
}

class StageTrackerTest : public testsupport::StageFixture {
 protected:
  void SetUp() override {
    StageFixture::SetUp();
    // The job route answers 404, and every stage log route answers the plain-text body "log" for
    // as many requests as the test makes, so each log download gets a body.
    svc_.Set("GET", "/tovald/v1.0/stage/job-1/job", Reply(404, "{}"));
    svc_.Set("GET", "/logistics/v2.0/stage/*", Reply(200, "log").Type("text/plain").Forever());
  }
  // Runs the tracker over the stages until they are all taken and the
  // summary is answered, waits for the stage logs as the road's normal end
  // does, then ends the run and waits for the run group.
  void Track(const std::vector<TaskStage>& stages) {
    // A new tracker over a new job manager on each call, so the completed count starts afresh in
    // every test.
    sm_ = NewStageTracker(jobmanager::NewSSEJobManager(&cfg_, &log_, &th_));
    auto [ctx, cancel] = core::WithCancel(core::Background());
    // TrackTaskStage only returns once ctx is cancelled, so it runs on its own thread; ctx is
    // copied in, and the fixture members taken by reference outlive the future because
    // tracker.get() is called before Track returns.
    auto tracker = std::async(std::launch::async, [&, ctx = ctx] {
      return sm_->TrackTaskStage(ctx, group_, records_, summaries_, done_);
    });
    records_->Send(&record_);
    for (const auto& s : stages) SSEStageChannel().Send(s);
    while (SSEStageChannel().Len() > 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    jobmanager::model::Job job;
    job.ID = "job-1";
    job.Status = "completed";
    // A completed summary for job-1 ends the tracking, and the tracker then sends true on done_.
    summaries_->Send(std::make_shared<const jobmanager::model::JobDetailedSummary>(
        jobmanager::model::ToJobDetailedSummary(job, {}, 0, 0, "", std::nullopt)));
    // value_or(false) makes an empty receive fail the check instead of throwing.
    EXPECT_TRUE(done_->Recv().value_or(false));
    // Cancelling before the downloads finish could cut them off, and the file checks in the tests
    // would then race with them.
    sm_->WaitForStageLogs(ctx);
    cancel();
    EXPECT_FALSE(tracker.get());
    EXPECT_TRUE(group_.WaitFor(10s)) << "downloads end and leave the run group";
  }

};

// Five stages: two tries of one scenario, a prerun, a prerun whose task id climbs out of the logs
// folder, and an artefact stage.
TEST_F(StageTrackerTest, ShownStagesGetLinesAndTheirLogsWhenAsked) {
  cfg_.DownloadStageLogs = true;
  TaskStage bad_task = Shown("s4", "../escape", "prerun", "completed", "Setup");
  Track({Shown("s1", "t1", "scenario", "completed", "Run: a/b"), Shown("s2", "t1", "scenario", "failed", "Run: a/b", 1),
         Shown("s3", "t2", "prerun", "completed", "Setup"), bad_task,
         Shown("s5", "t2", "artefact", "completed", "Artefacts")});

  // Status picks the mark (completed gives ✔, failed gives x); the artefact stage gets no line at
  // all.
  for (const char* line : {"✔ [1]  Run: a/b (3s)", "x [1]  {retry 1} Run: a/b (3s)", "✔ [1]  Setup (3s)"})
    EXPECT_TRUE(log_.Has(lumber::Level::kInfo, line)) << line;
  EXPECT_FALSE(log_.Has(lumber::Level::kInfo, "Artefacts"));
  const fs::path logs = dir_.path() / "logs" / "job-1";
  // Scenario logs are named after the stage, with ":" and "/" each turned into "-" ("Run: a/b"
  // becomes "Run- a-b"), and a retry adds "-retry-1"; prerun logs go under tasks/<task>/<name>.
  EXPECT_TRUE(fs::exists(logs / "scenarios" / "Run- a-b"));
  EXPECT_TRUE(fs::exists(logs / "scenarios" / "Run- a-b-retry-1"));
  EXPECT_TRUE(fs::exists(logs / "tasks" / "t2" / "Setup"));
  // The "../escape" task gets no folder outside logs, only an error line, and no log request is
  // ever sent for it.
  EXPECT_FALSE(fs::exists(dir_.path() / "logs" / "escape"));
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "Unable to download stage logs: "));
  EXPECT_TRUE(svc_.RequestsTo("GET", "/logistics/v2.0/stage/s4/logs").empty());
  EXPECT_TRUE(svc_.RequestsTo("GET", "/logistics/v2.0/stage/s5/logs").empty());
  // Only s1 is a completed scenario stage; the failed retry, both preruns and the artefact stage
  // leave the count at 1.
  EXPECT_EQ(sm_->CompletedStageCount(), 1);
}

// DownloadStageLogs is left unset here: the line still appears, but no log request is made and no
// logs folder is created.
TEST_F(StageTrackerTest, WithoutTheSwitchNoLogIsFetched) {
  Track({Shown("s1", "t1", "scenario", "completed", "Run")});
  EXPECT_TRUE(log_.Has(lumber::Level::kInfo, "✔ [1]  Run (3s)"));
  EXPECT_TRUE(svc_.RequestsTo("GET", "/logistics/v2.0/stage/s1/logs").empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "logs"));
}

}  // namespace
}  // namespace cindral::taskstagemanager
