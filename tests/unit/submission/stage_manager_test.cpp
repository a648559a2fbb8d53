// The stage tracker's frame and its summary task, against the stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/job_record.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/jobmanager/summary.h"
#include "pkg/taskstagemanager/channels.h"
#include "pkg/taskstagemanager/sse_stage_manager.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/slow_build.h"
#include "support/temp_dir.h"
#include "unit/submission/stage_fixture.h"

namespace cindral::taskstagemanager {
namespace {

namespace fs = std::filesystem;
namespace model = jobmanager::model;
using fakeservice::Reply;
using namespace std::chrono_literals;

// A task with only an id and a status, as the stored job's task list needs.
model::Task MakeTask(std::string id, std::string status) {
  model::Task t;
  t.ID = std::move(id);
  t.Status = std::move(status);
  return t;
}

// Stages here carry an order and a fixed creation time instead of run times and links.
TaskStage Stage(std::string id, std::string task, std::string type, std::string status, std::int64_t order) {
  TaskStage s;
  s.ID = std::move(id);
  s.Task = std::move(task);
  s.Type = std::move(type);
  s.Status = std::move(status);
  s.Order = order;
  s.CreatedAt = *utils::ServiceTime::Parse("2024-01-01T00:00:00Z");
  return s;
}

class StageManagerTest : public testsupport::StageFixture {
 protected:
  void SetUp() override {
    StageFixture::SetUp();
    // The path from which the tracker reads the job's stages again when it builds the summary.
    stages_path_ = tovald_ + "/v1.0/stage/job-1/job";
    jm_ = jobmanager::NewSSEJobManager(&cfg_, &log_, &th_);
    sm_ = NewStageTracker(jm_);
  }
  void TearDown() override {
    Stop();
    StageFixture::TearDown();
  }
  void Start() {
    // TrackTaskStage runs on its own thread with a cancellable context, and Stop cancels it and
    // expects no error back.
    auto [ctx, cancel] = core::WithCancel(core::Background());
    cancel_ = cancel;
    tracker_ = std::async(std::launch::async, [this, ctx] {
      return sm_->TrackTaskStage(ctx, group_, records_, summaries_, done_);
    });
  }
  // Stop can run twice, from a test and again from TearDown. get() runs only while the future is
  // valid, so the second call only cancels.
  void Stop() {
    if (cancel_) cancel_();
    if (tracker_.valid()) {
      EXPECT_FALSE(tracker_.get());
    }
  }
  void Summarize(std::string id, std::vector<model::TaskSummary> tasks = {}) {
    model::Job job;
    job.ID = std::move(id);
    job.Status = "completed";
    summaries_->Send(std::make_shared<const model::JobDetailedSummary>(
        model::ToJobDetailedSummary(job, std::move(tasks), 0, 0, "", std::nullopt)));
  }
  // Waits up to limit for the tracker's answer on done_; a closed or timed-out channel counts as
  // false.
  bool Done(std::chrono::milliseconds limit = 5s) {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), limit);
    auto v = done_->Recv(ctx);
    cancel();
    return v && *v;
  }
  std::string Result() {
    std::ifstream in(dir_.path() / ".cindral" / "result.json");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string stages_path_;
  std::shared_ptr<core::JobManager> jm_;
  core::CancelFunc cancel_;
  std::future<errs::error> tracker_;
};

// No record is ever sent, so the tracker never joins the group and no answer arrives.
TEST_F(StageManagerTest, WithoutTheRecordTheRunGroupIsNotJoined) {
  Start();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(group_.WaitFor(0ms));
  Stop();
  EXPECT_FALSE(done_->TryRecv());
}

TEST_F(StageManagerTest, SummaryWithTheStagesReadAgain) {
  svc_.Set("GET", stages_path_, Reply(200, R"({"status":"success","data":[
      {"id":"s1","task":"t1","type":"scenario","status":"passed","order":1,"created_at":"2024-01-01T00:00:00Z"},
      {"id":"s2","task":"t1","type":"scenario","status":"failed","order":2,"created_at":"2024-01-01T00:00:00Z"},
      {"id":"s3","task":"t2","type":"scenario","status":"completed","order":1,"created_at":"2024-01-01T00:00:00Z"},
      {"id":"s4","task":"t2","type":"prerun","status":"completed","order":0,"created_at":"2024-01-01T00:00:00Z"},
      {"id":"s5","task":"t2","type":"artefact","status":"completed","order":9,"created_at":"2024-01-01T00:00:00Z"}]})"));
  // The job tracker's stored job names one failed task.
  model::Job final;
  final.ID = "job-1";
  final.Status = "failed";
  final.Tasks = {MakeTask("t1", "failed"), MakeTask("t2", "completed")};
  // Stores the final job in the job manager so the summary sees t1 as failed, which gives
  // failed_tasks 1.
  ASSERT_TRUE(jm_->GetTasksInStatus(final, "none", "none"));

  Start();
  records_->Send(&record_);
  SSEStageChannel().Send(Stage("x", "t1", "scenario", "passed", 1));
  Summarize("");  // skipped: no identifier
  Summarize("job-1", {model::ToTaskSummary(final.Tasks[0]), model::ToTaskSummary(final.Tasks[1])});
  ASSERT_TRUE(Done());
  EXPECT_FALSE(group_.WaitFor(0ms)) << "the tracker stays in the run group until the loop ends";
  Stop();
  EXPECT_TRUE(group_.WaitFor(testsupport::kEndsWindow));

  const std::string result = Result();
  // The scenario stages are s1 passed, s2 failed and s3 completed, so 1 failed of 3 gives 33.33%
  // failed and 66.67% passed. The single prerun is 100% passed.
  EXPECT_NE(result.find(R"("failed_tasks": 1,)"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("scenario": {
                "StageFailedPercent": 33.333332,
                "StagePassPercent": 66.666664,
                "TotalStage": 3
            })"),
            std::string::npos)
      << result;
  EXPECT_NE(result.find(R"("prerun": {
                "StageFailedPercent": 0,
                "StagePassPercent": 100,
                "TotalStage": 1
            })"),
            std::string::npos)
      << result;
  EXPECT_EQ(result.find("artefact"), std::string::npos) << "uncounted types are neither attached nor counted";
  EXPECT_EQ(result.find("\"id\": \"x\""), std::string::npos) << "the stages read again replace the collected ones";
  EXPECT_TRUE(log_.Has(lumber::Level::kInfo, "    Failed Tasks:"));
  EXPECT_TRUE(summaries_->Closed());
}

TEST_F(StageManagerTest, CollectedStagesStandWhenTheReadFails) {
  svc_.Set("GET", stages_path_, Reply(404, "{}"));
  Start();
  records_->Send(&record_);
  SSEStageChannel().Send(Stage("a", "t1", "scenario", "in-progress", 1));
  SSEStageChannel().Send(Stage("a", "t1", "scenario", "failed", 1));
  SSEStageChannel().Send(Stage("a", "t1", "scenario", "passed", 1));  // already handled: ignored
  SSEStageChannel().Send(Stage("b", "t1", "test_discovery", "passed", 2));
  while (SSEStageChannel().Len() > 0) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  Summarize("job-1", {model::ToTaskSummary(MakeTask("t1", ""))});
  ASSERT_TRUE(Done());
  Stop();
  const std::string result = Result();
  // Stage a's first settled event, failed, stands and gives 100% failed; test_discovery stages are
  // counted under their own type.
  EXPECT_NE(result.find(R"("scenario": {
                "StageFailedPercent": 100,
                "StagePassPercent": 0,
                "TotalStage": 1
            })"),
            std::string::npos)
      << result;
  EXPECT_NE(result.find(R"("test_discovery": {)"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("failed_tasks": 0,)"), std::string::npos) << result;
}

TEST_F(StageManagerTest, RunEndWithoutSummaryAnswersWithoutSaving) {
  Start();
  records_->Send(&record_);
  std::this_thread::sleep_for(50ms);
  Stop();
  // After Stop the answer is already on done_, so a zero wait is enough, and no result file is
  // written.
  EXPECT_TRUE(Done(0ms)) << "Start still gets its answer";
  EXPECT_TRUE(group_.WaitFor(testsupport::kEndsWindow));
  EXPECT_FALSE(fs::exists(dir_.path() / ".cindral" / "result.json"));
}

TEST_F(StageManagerTest, IdleLimitEndsTheLoopButNotTheSummary) {
  httpclient::SetWaitScale(0.00001);  // 9000 s become 90 ms
  svc_.Set("GET", stages_path_, Reply(200, R"({"status":"success","data":[]})"));
  Start();
  records_->Send(&record_);
  // The shortened idle limit ends the loop within this sleep, yet the group stays joined until the
  // summary is answered.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(group_.WaitFor(0ms)) << "the summary task still waits";
  Summarize("job-1");
  ASSERT_TRUE(Done());
  EXPECT_TRUE(group_.WaitFor(testsupport::kEndsWindow));
  httpclient::SetWaitScale(-1);
  EXPECT_NE(Result().find(R"("total_stage_info": {},)"), std::string::npos) << Result();
}

TEST_F(StageManagerTest, FailedSaveIsLoggedAndAnswered) {
  // A directory at result.json's path makes saving fail. The failure must be logged as an error
  // while done_ still receives true.
  fs::create_directories(dir_.path() / ".cindral" / "result.json" / "x");
  svc_.Set("GET", stages_path_, Reply(200, R"({"status":"success","data":[]})"));
  Start();
  records_->Send(&record_);
  Summarize("job-1");
  ASSERT_TRUE(Done());
  Stop();
  EXPECT_TRUE(log_.Has(lumber::Level::kError, " - Unable to save result.json file."));
}

}  // namespace
}  // namespace cindral::taskstagemanager
