/*
 * Drives APIStageManager against a local HTTP service whose replies are scripted per route, with a
 * scoped seam that points the manager's requests at it. The test queues a job record, a summary, a
 * task alert and a stop alert on channels, then calls TrackTaskStage. The manager hands the lines
 * writer and channels to the callback given at construction. That callback takes the summary,
 * stops progress and signals done. After the run group finishes, the test checks the logged lines,
 * how many times each stage log was requested, and the log files written under a temporary target
 * folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/job_record.h"
#include "pkg/jobmanager/channels.h"
#include "pkg/taskstagemanager/api_stage_manager.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::taskstagemanager {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

// Builds one stage object as JSON text for task T1. Its start and update times are 65 seconds
// apart, which is where the "(1m5s)" durations asserted below come from.
std::string StageJSON(const std::string& id, const std::string& type, const std::string& status,
                      const std::string& name) {
  return R"({"id":")" + id + R"(","task":"T1","type":")" + type + R"(","status":")" + status + R"(","name":")" + name +
         R"(","iteration":0,"order":1,"link":"l","group_number":1,)"
         R"("started_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:01:05Z"})";
}

// The polling tracker reads the stages of each task the job tracker names,
// retries a reply that says "failed", shows each finished stage once with its
// log, and ends when the job has ended and every stage was shown.
TEST(APIStageManager, ReadsNamedTasksUntilTheJobEndsAndEveryStageWasShown) {
  fakeservice::FakeService svc;
  ASSERT_TRUE(svc.Start());
  fakeservice::ScopedServiceSeam seam(svc.BaseURL());
  std::string tmpl = (fs::temp_directory_path() / "apistages-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of tmpl's own buffer and returns it; the folder is removed at the
  // end of the test.
  fs::path dir = mkdtemp(tmpl.data());

  // Replies are given in order: the first reports "failed", which is checked later through the
  // "Retrying to poll stage details" debug line; the second carries one completed and one failed
  // stage.
  svc.Set("GET", "/tovald/v1.0/stage/T1",
          {Reply(200, R"({"status":"failed","data":[]})"),
           Reply(200, R"({"Status":"success","data":[)" + StageJSON("s1", "prerun", "completed", "Setup") + "," +
                          StageJSON("s2", "scenario", "failed", "Run tests") + "]}")});
  // The wildcard answers every stage log request with the same plain text.
  svc.Set("GET", "/logistics/v2.0/stage/*", Reply(200, "the log").Type("text/plain"));

  config::Config cfg;
  cfg.Env = "prod";
  cfg.User = "user";
  cfg.Key = "key";
  cfg.TargetDirectory = dir.string();
  // With stage logs enabled, each shown stage's log is written under TargetDirectory, which the
  // fs::exists checks at the end rely on.
  cfg.DownloadStageLogs = true;
  fakeservice::CaptureLogger logger;
  terminal::TerminalHelper th(&logger, true);
  bool summary_seen = false;
  APIStageManager manager(cfg, logger, th,
                          [&](const core::Context&, StageLineWriter& lines, core::SummaryChannel& summaries,
                              core::DoneChannel& done) {
                            // The manager passes its own channels here, so the summary queued
                            // below is what has_value() sees.
                            summary_seen = summaries.Recv().has_value();
                            lines.StopProgress();
                            done.TrySend(true);
                          });

  // TaskAlertChannel returns one shared channel, so it is drained before and after the test,
  // keeping alerts from other tests out of this one and this test's alerts out of theirs.
  auto& alerts = jobmanager::TaskAlertChannel();
  while (alerts.TryRecv()) {
  }
  models::BriselYamlConfig job;
  job.JobID = "job1";
  auto records = std::make_shared<core::JobRecordChannel>(1);
  auto summaries = std::make_shared<core::SummaryChannel>(1);
  auto done = std::make_shared<core::DoneChannel>(1);
  ASSERT_TRUE(records->TrySend(&job));
  ASSERT_TRUE(summaries->TrySend(std::make_shared<jobmanager::model::JobDetailedSummary>()));
  jobmanager::model::TaskAlert task;
  task.TaskID = "T1";
  task.JobID = "job1";
  ASSERT_TRUE(alerts.TrySend(task));
  jobmanager::model::TaskAlert stop;
  // Sent after the task alert so the tracker has T1 before it is told to stop.
  stop.Type = "stopTrackingStages";
  ASSERT_TRUE(alerts.TrySend(stop));

  core::WaitGroup run_group;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  errs::error e = manager.TrackTaskStage(ctx, run_group, records, summaries, done);
  ASSERT_FALSE(e) << e.Text();
  // The 20-second bound makes a tracker that never ends fail the test instead of hanging it.
  ASSERT_TRUE(run_group.WaitFor(std::chrono::seconds(20)));
  cancel();

  EXPECT_TRUE(summary_seen);
  EXPECT_EQ(done->TryRecv(), std::optional<bool>(true));
  EXPECT_TRUE(logger.Has(lumber::Level::kDebug, "Retrying to poll stage details"));
  EXPECT_TRUE(logger.Has(lumber::Level::kInfo, "✔ [1]  Setup (1m5s)"));
  EXPECT_TRUE(logger.Has(lumber::Level::kInfo, "x [1]  Run tests (1m5s)"));
  // Only the "completed" stage counts; the failed one is shown but not counted, which gives 1.
  EXPECT_EQ(manager.CompletedStageCount(), 1);
  EXPECT_EQ(svc.RequestsTo("GET", "/logistics/v2.0/stage/s1/logs").size(), 1u) << "each stage is shown once";
  // A prerun stage's log goes under tasks/<task>/<name>, and a scenario stage's log goes under
  // scenarios/<name>.
  EXPECT_TRUE(fs::exists(dir / "logs/job1/tasks/T1/Setup"));
  EXPECT_TRUE(fs::exists(dir / "logs/job1/scenarios/Run tests"));
  while (alerts.TryRecv()) {
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace cindral::taskstagemanager
