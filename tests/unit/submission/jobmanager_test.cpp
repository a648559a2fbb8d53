// The job trackers, abort, task lists and links, against the stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/channels.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::jobmanager {
namespace {

using fakeservice::Reply;
using lumber::Level;
using model::Job;
using model::Task;
using namespace std::chrono_literals;

void DrainQueues() {
  while (SSEJobChannel().TryRecv()) {}
  while (SSETaskChannel().TryRecv()) {}
  while (TaskAlertChannel().TryRecv()) {}
}

Task MakeTask(std::string id, std::string status, std::string remark = "") {
  Task t;
  t.ID = std::move(id);
  t.Status = std::move(status);
  t.Remark = std::move(remark);
  return t;
}

Job MakeJob(std::string status, std::vector<Task> tasks = {}) {
  Job j;
  j.ID = "job-1";
  j.Status = std::move(status);
  j.Remark = "job remark";
  j.Tasks = std::move(tasks);
  return j;
}

class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "user";
    cfg_.Key = "secret";
    cfg_.OrgID = "org-9";
    DrainQueues();
  }
  void TearDown() override {
    seam_.reset();
    svc_.Stop();
    DrainQueues();
  }
  // The path part of a table entry (the stand-in's address comes first).
  std::string PathOf(global::EnvTable& table) {
    return global::Lookup(table, "prod").substr(svc_.BaseURL().size());
  }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  terminal::TerminalHelper th_{&log_, true};
  config::Config cfg_;
  std::shared_ptr<jobManager> jm_ = NewJobManager(&log_, &th_, &cfg_);
};

// The reply body's status member alone decides the outcome. A 409 that says success passes, and
// the member name matches in another letter case. A missing or non-success status gives
// ERR::JOB::ABT. A body that is not JSON, or a status that is not a string, gives ERR::JOB::POL
// and an error log line.
TEST_F(JobManagerTest, AbortOnlyTheRepliesStatusDecides) {
  const std::string path = PathOf(global::OrchestratorBaseURL()) + "/v1.0/abort/job-1";
  struct Case {
    const char* name;
    Reply reply;
    std::string want_code;  // "" for success
  };
  for (const Case& c : {
           Case{"success with a conflict status", Reply(409, R"({"status":"success"})"), ""},
           Case{"member name in another case", Reply(200, R"({"Status":"success","x":1})"), ""},
           Case{"refused", Reply(200, R"({"status":"failed"})"), "ERR::JOB::ABT"},
           Case{"no status", Reply(200, "{}"), "ERR::JOB::ABT"},
           Case{"not json", Reply(200, "<html>busy</html>"), "ERR::JOB::POL"},
           Case{"status of the wrong type", Reply(200, R"({"status":1})"), "ERR::JOB::POL"},
       }) {
    SCOPED_TRACE(c.name);
    // Clearing the request log makes RequestsTo see only this case's traffic. The size check below
    // then shows that no reply in the table, 409 included, leads to a second PUT.
    svc_.ClearLog();
    svc_.Set("PUT", path, c.reply);
    errs::error err = jm_->AbortJob(core::Background(), "job-1");
    EXPECT_EQ(errs::CodeOf(err), c.want_code) << err.Text();
    if (c.want_code == "ERR::JOB::POL") {
      EXPECT_TRUE(log_.Has(Level::kError, "Unable to parse job abort response:"));
    }

    auto seen = svc_.RequestsTo("PUT", path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"remark":"job has been aborted by user","status":"aborted"})");
    EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("user"), std::string("secret")));
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  }
}

// Stopping the service makes the connection fail. The error must carry the host variable's name,
// so the user knows which setting to check.
TEST_F(JobManagerTest, AbortWithoutTheOrchestratorNamesItsHost) {
  svc_.Stop();  // nothing listens at the tables' address any more
  errs::error err = jm_->AbortJob(core::Background(), "job-1");
  EXPECT_EQ(errs::CodeOf(err), "ERR:HTTP:HOST");
  EXPECT_NE(err.Text().find("ORCHESTRATOR_HOST"), std::string::npos) << err.Text();
}

// An abort on a run that has already ended is never sent, and one that the
// end of the run cuts short does not finish: both are told as the
// cancellation they are, not as an orchestrator that cannot be reached.
TEST_F(JobManagerTest, AbortStoppedByTheEndOfTheRunIsNotAConnectionFailure) {
  const std::string path = PathOf(global::OrchestratorBaseURL()) + "/v1.0/abort/job-1";
  // The context is cancelled before AbortJob runs. The check below shows that no PUT reaches the
  // service, and that the error is the plain cancellation, with no code.
  auto [ended, end] = core::WithCancel(core::Background());
  end();
  errs::error err = jm_->AbortJob(ended, "job-1");
  EXPECT_TRUE(errs::Is(err, core::ErrCanceled)) << err.Text();
  EXPECT_EQ(errs::CodeOf(err), "") << err.Text();
  EXPECT_TRUE(svc_.RequestsTo("PUT", path).empty());

  // Hang means the reply never comes. The stopper thread waits until the PUT has arrived and then
  // cancels, so the cancellation lands while the request is in flight. The jthread joins when the
  // test ends.
  svc_.Set("PUT", path, Reply().Hang());
  auto [running, stop] = core::WithCancel(core::Background());
  std::jthread stopper([&svc = svc_, path, stop = stop] {
    while (svc.RequestsTo("PUT", path).empty()) std::this_thread::sleep_for(10ms);
    stop();
  });
  err = jm_->AbortJob(running, "job-1");
  EXPECT_TRUE(errs::Is(err, core::ErrCanceled)) << err.Text();
  EXPECT_EQ(err.Text().find("ORCHESTRATOR_HOST"), std::string::npos) << err.Text();
}

// Both getters store the given job, which GetJob then returns. GetFailedTasks on a completed job,
// and GetOrvikErrorTasks on a failed one, give empty lists with no error. A job in the matching
// status with no tasks at all gives ERR::JOB::FLR, with "Unable to run any task" followed by the
// job remark.
TEST_F(JobManagerTest, TasksInStatus) {
  struct Case {
    const char* name;
    bool orvik;  // GetOrvikErrorTasks instead of GetFailedTasks
    Job job;
    std::vector<std::string> want_tasks, want_remarks;
    std::string want_code;
  };
  const std::vector<Task> mixed = {MakeTask("t1", "failed", "r1"), MakeTask("t2", "completed", "r2"),
                                   MakeTask("t3", "failed", "r3")};
  for (const Case& c : {
           Case{"completed job", false, MakeJob("completed", mixed), {}, {}, ""},
           Case{"failed job lists its failed tasks in order", false, MakeJob("failed", mixed), {"t1", "t3"},
                {"r1", "r3"}, ""},
           Case{"failed job without tasks", false, MakeJob("failed"), {}, {}, "ERR::JOB::FLR"},
           Case{"errored tasks of a failed job are not looked for", true,
                MakeJob("failed", {MakeTask("t1", "orvik_error")}), {}, {}, ""},
           Case{"errored job", true, MakeJob("orvik_error", {MakeTask("t1", "orvik_error", "boom"), mixed[1]}),
                {"t1"}, {"boom"}, ""},
           Case{"errored job without tasks", true, MakeJob("orvik_error"), {}, {}, "ERR::JOB::FLR"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = c.orvik ? jm_->GetOrvikErrorTasks(c.job) : jm_->GetFailedTasks(c.job);
    EXPECT_EQ(jm_->GetJob().Status, c.job.Status) << "the given job is stored";
    if (!c.want_code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(errs::CodeOf(got.error()), c.want_code);
      EXPECT_NE(got.error().Text().find("Unable to run any task job remark"), std::string::npos)
          << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Tasks, c.want_tasks);
    EXPECT_EQ(got->RemarkTask, c.want_remarks);
    EXPECT_EQ(got->RemarkJob, "job remark");
  }
  // The org id comes from cfg_.OrgID, which SetUp set to org-9.
  EXPECT_EQ(jm_->GetOrgID(), "org-9");
}

// The test type picks the link kind. android/espresso and ios/xcui give a Build Link on the
// app-automation table. An empty type and cypress both give the frontend Job Link, which is
// written two ways here that come to the same string.
TEST_F(JobManagerTest, JobLinks) {
  const std::string base = svc_.BaseURL();
  struct Case {
    std::string test_type, want;
  };
  for (const Case& c : {
           Case{"android/espresso", "Build Link: " + global::Lookup(global::AppAutomationBuildURL(), "prod") +
                                        "?jobid=job-1\n"},
           Case{"ios/xcui",
                "Build Link: " + global::Lookup(global::AppAutomationBuildURL(), "prod") + "?jobid=job-1\n"},
           Case{"", "Job Link: " + global::Lookup(global::FrontendBaseURL(), "prod") + "/cindral/task?jobId=job-1\n"},
           Case{"cypress", "Job Link: " + base + PathOf(global::FrontendBaseURL()) + "/cindral/task?jobId=job-1\n"},
       }) {
    SCOPED_TRACE(c.test_type);
    fakeservice::CaptureLogger log;
    // Each case gets a fresh logger and manager, so exactly one line is logged per call, and log_
    // stays empty for the checks that follow the loop.
    NewJobManager(&log, &th_, &cfg_)->PrintJobLink("job-1", c.test_type);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].second, c.want);
  }
  // The build number is appended straight to each table entry, with no separator. With 42 both
  // lines end in "42". Only these two lines are in log_.
  jm_->PrintAccessibilityAndBuildLink(42);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].second, "Accessibility Report: " + global::Lookup(global::AccessibilityBuildURL(), "prod") + "42\n");
  EXPECT_EQ(lines[1].second, "Build Details: " + global::Lookup(global::AutomationBuildURL(), "prod") + "42\n");
}

// Test ids are joined in task order. A task without ids, like b, adds nothing, and an empty task
// list gives an empty result.
TEST(TestIdsTest, JoinedInTaskOrder) {
  Task a = MakeTask("a", "completed"), b = MakeTask("b", "completed"), c = MakeTask("c", "completed");
  a.TestIds = {"1", "2"};
  c.TestIds = {"3"};
  EXPECT_EQ(GetTestIds({a, b, c}), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(GetTestIds({}).empty());
}

// The event-stream tracker, fed through the package queues.
class SSETrackTest : public JobManagerTest {
 protected:
  void SetUp() override {
    JobManagerTest::SetUp();
    // This is the Tovald path of the full job read. FullReads counts GETs to it.
    job_path_ = PathOf(global::TovaldBaseURL()) + "/v1.0/job/job-1";
  }
  void TearDown() override {
    // This runs before the base TearDown, so a wait scale set by a test does not carry into the
    // tests after it.
    httpclient::SetWaitScale(-1);
    JobManagerTest::TearDown();
  }
  // Puts the updates on the queue, runs Track to its end and takes the summary.
  errs::Result<Job> Track(const std::vector<Job>& updates) {
    // Every update is queued before Track starts, so the tracker reads them in the given order.
    // The 10 s timeout keeps a tracker that never ends from hanging the test.
    for (const auto& u : updates) SSEJobChannel().Send(u);
    auto tracker = NewSSEJobManager(&cfg_, &log_, &th_);
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    auto got = tracker->Track(ctx, "job-1", summaries_, record_);
    cancel();
    // The summary channel holds one entry. TryRecv takes it if Track sent one, and leaves summary_
    // unchanged if it did not.
    auto s = summaries_->TryRecv();
    if (s) summary_ = *s;
    return got;
  }
  Job Update(std::string status) {
    Job j;
    j.ID = "job-1";
    j.Status = std::move(status);
    return j;
  }
  std::vector<std::string> StatusLines() const {
    std::vector<std::string> out;
    // Only the status lines from the SSE tracker are kept. They begin with a newline, while the
    // polling tracker's lines below do not.
    for (const auto& [level, text] : log_.Lines())
      if (text.starts_with("\nJob job-1 has")) out.push_back(text);
    return out;
  }
  size_t FullReads() const { return svc_.RequestsTo("GET", job_path_).size(); }

  std::string job_path_;
  models::BriselYamlConfig record_;
  // The capacity is 1, which is enough for the single summary that one Track call sends.
  std::shared_ptr<core::SummaryChannel> summaries_ = core::MakeChannel<std::shared_ptr<const model::JobDetailedSummary>>(1);
  std::shared_ptr<const model::JobDetailedSummary> summary_;
};

// Without Verbose only the first RUNNING is logged. The repeated running update and the final
// completed one add no status line. Only the completed update triggers a full read, and its task
// list replaces the update's empty one.
TEST_F(SSETrackTest, OneStatusLineWithoutVerbose) {
  svc_.Set("GET", job_path_,
           Reply(200, R"({"status":"success","executionTime":"1m","data":{"id":"job-1","status":"completed",
                 "start_time":"2024-01-01T00:00:00Z","end_time":"2024-01-01T00:01:00Z",
                 "tasks":[{"id":"t1","status":"completed","test_ids":["x"]}]}})"));
  auto got = Track({Update("running"), Update("running"), Update("completed")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "completed");
  ASSERT_EQ(got->Tasks.size(), 1u) << "the full read replaces the update";
  EXPECT_EQ(StatusLines(), std::vector<std::string>{"\nJob job-1 has started RUNNING"});
  EXPECT_EQ(FullReads(), 1u);
  ASSERT_TRUE(summary_);
  EXPECT_EQ(summary_->Summary.JobTestExecutionTime, "1m");
  // The record's start and end are one minute apart, so ExecutionTime is 60 s, which is
  // 60,000,000,000 nanoseconds.
  EXPECT_EQ(summary_->Summary.ExecutionTime, 60'000'000'000);
  EXPECT_FALSE(summary_->TestIds) << "test ids only with add-testids";
  EXPECT_TRUE(svc_.RequestsTo("GET", job_path_)[0].query.empty());
  EXPECT_EQ(jm_->GetJob().Status, "") << "each tracker has its own stored job";
}

// With Verbose each change of status logs a line and a job link. The repeated running update logs
// neither, which leaves three of each. AddTestIds adds include_test_info=true to the read.
TEST_F(SSETrackTest, VerboseLinesForEveryChange) {
  cfg_.Verbose = true;
  cfg_.AddTestIds = true;
  svc_.Set("GET", job_path_,
           Reply(200, R"({"status":"success","data":{"id":"job-1","status":"completed",
                 "tasks":[{"id":"t1","status":"completed","test_ids":["a","b"]},{"id":"t2","status":"completed"},
                          {"id":"t3","status":"completed","test_ids":["c"]}]}})"));
  auto got = Track({Update("queued"), Update("running"), Update("running"), Update("completed")});
  ASSERT_TRUE(got);
  EXPECT_EQ(StatusLines(), (std::vector<std::string>{"\nJob job-1 has  QUEUED ", "\nJob job-1 has started RUNNING",
                                                     "\nJob job-1 has COMPLETED"}));
  size_t links = 0;
  for (const auto& [level, text] : log_.Lines()) links += text.starts_with("Job Link: ");
  EXPECT_EQ(links, 3u);
  auto reads = svc_.RequestsTo("GET", job_path_);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].query, "include_test_info=true");
  ASSERT_TRUE(summary_ && summary_->TestIds);
  // The ids are joined across tasks in order. t2 has none, which gives a, b, c.
  EXPECT_EQ(*summary_->TestIds, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(log_.Has(Level::kInfo, "\n\nTask status\n"));
}

// A blocked update is read in full like a final one, and the tracking ends with the status turned
// into failed.
TEST_F(SSETrackTest, BlockedIsReadInFullAndEndsFailed) {
  svc_.Set("GET", job_path_,
           Reply(200, R"({"status":"success","data":{"id":"job-1","status":"blocked",
                 "tasks":[{"id":"t1","status":"failed"}]}})"));
  auto got = Track({Update("blocked")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "failed");
  EXPECT_EQ(FullReads(), 1u);
  EXPECT_EQ(StatusLines(), std::vector<std::string>{"\nJob job-1 has  FAILED "});
}

// The first failed record still holds a running task, so the tracking waits for the next update.
// The second update then brings the record in which every task has failed, which takes two reads
// in all.
TEST_F(SSETrackTest, FailedWithARunningTaskIsNotFinal) {
  svc_.Set("GET", job_path_,
           {Reply(200, R"({"status":"success","data":{"id":"job-1","status":"failed",
                  "tasks":[{"id":"t1","status":"failed"},{"id":"t2","status":"running"}]}})"),
            Reply(200, R"({"status":"success","data":{"id":"job-1","status":"failed",
                  "tasks":[{"id":"t1","status":"failed"},{"id":"t2","status":"failed"}]}})")});
  auto got = Track({Update("failed"), Update("failed")});
  ASSERT_TRUE(got);
  EXPECT_EQ(FullReads(), 2u) << "the first failed update did not end the tracking";
  ASSERT_EQ(got->Tasks.size(), 2u);
  EXPECT_EQ(got->Tasks[1].Status, "failed");
}

// A final record that cannot be read is read again until the bound (3 min,
// scaled like every wait) has passed, whatever the kind of failure: a refusal,
// an undecodable or cut body, a dropped connection, a server error past the
// client's retries, a service that never answers (its read is cut at the
// bound). The tracking then ends with the update from the event standing, its
// tasks unknown, without test ids or test execution time, and says so once
// with the time and the job link. Few warnings on the way, not one per read.
TEST_F(SSETrackTest, FinalRecordThatCannotBeReadLeavesTheUpdateStanding) {
  cfg_.AddTestIds = true;
  // The bound is 3 min, which is 180,000 ms. Times 0.002 that gives 360 ms, the figure that the
  // warning text below must show.
  httpclient::SetWaitScale(0.002);  // the bound: 360 ms
  struct Case {
    Reply reply;
    size_t least_requests;  // two reads at least, but for a read that never ends
  };
  // The 503 case needs at least 10 requests, which is two reads of five requests each as the
  // client retries. The Hang case needs only 1, because that single read is cut at the bound.
  const Case cases[] = {{Reply(404, R"({"status":"failed"})"), 2},
                        {Reply(200, R"({"status":"success","data":{"id":)"), 2},
                        {Reply(200, R"({"status":"success","data":{"id":"job-1","tasks":"none"}})"), 2},
                        {Reply(401, R"({"status":"failed"})"), 2},
                        {Reply(503), 10},
                        {Reply(200, R"({"status":"success","data":{"id":"job-1","status":"failed"}})").Truncate(30), 2},
                        {Reply(200, R"({"status":"success"})").Drop(), 2},
                        {Reply(200).Hang(), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
    svc_.ClearLog();
    const size_t before = log_.Lines().size();
    // Forever serves the same reply to every request, so no read ever succeeds and only the bound
    // ends the tracking.
    svc_.Set("GET", job_path_, Reply(c.reply).Forever());
    summary_.reset();
    const auto start = std::chrono::steady_clock::now();
    auto got = Track({Update("failed")});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Status, "failed") << "the run's end cut the tracking";
    // The 5 s margin over the 360 ms bound allows for scheduling. A tracker that ignored the bound
    // would run into the 10 s timeout instead.
    EXPECT_LT(took, 360ms + 5s);
    EXPECT_TRUE(got->Tasks.empty());
    EXPECT_TRUE(got->TasksUnknown);
    EXPECT_GE(FullReads(), c.least_requests);
    ASSERT_TRUE(summary_);
    EXPECT_EQ(summary_->Summary.Status, "failed");
    EXPECT_TRUE(summary_->Summary.TasksUnknown);
    EXPECT_FALSE(summary_->TestIds);
    EXPECT_EQ(summary_->Summary.JobTestExecutionTime, "");
    size_t warned = 0, told = 0;
    const auto lines = log_.Lines();
    for (size_t i = before; i < lines.size(); ++i) {
      warned += lines[i].first == Level::kWarn &&
                lines[i].second.starts_with("Unable to read the final record of job job-1");
      told += lines[i].first == Level::kWarn &&
              lines[i].second ==
                  "The final record of job job-1 could not be read within 360ms: the summary lacks its tasks, "
                  "test ids and test execution time. See the job at " +
                      global::Lookup(global::FrontendBaseURL(), "prod") + "/cindral/task?jobId=job-1";
    }
    // A warning is allowed for the first failure and then every tenth. For example, 25 reads allow
    // at most 1 + 25 / 10 = 3 warnings.
    EXPECT_LE(warned, 1 + FullReads() / 10) << "the first failure and every tenth";
    EXPECT_EQ(told, 1u);
  }
}

// A service that cannot be reached at all ends the reads at the same bound.
TEST_F(SSETrackTest, FinalRecordOfAServiceOutOfReachLeavesTheUpdateStanding) {
  httpclient::SetWaitScale(0.002);
  // Stopping the service before Track makes every read fail to connect. The same 360 ms bound
  // still ends the tracking, with tasks marked unknown.
  svc_.Stop();
  auto got = Track({Update("completed")});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Status, "completed");
  EXPECT_TRUE(got->TasksUnknown);
  EXPECT_TRUE(summary_);
  EXPECT_TRUE(log_.Has(Level::kWarn, "The final record of job job-1 could not be read within 360ms: the summary "
                                     "lacks its tasks, test ids and test execution time."));
}

// Failed reads, then the record: the tracking goes on with it. A read that
// never gets a reply (here a server error past the client's retries) counts
// like any other.
TEST_F(SSETrackTest, FinalRecordReadAgainUntilItComes) {
  const Reply good(200, R"({"status":"success","data":{"id":"job-1","status":"completed",
                           "tasks":[{"id":"t1","status":"completed"}]}})");
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    size_t reads;
  };
  // The first case takes three unparsable bodies and then the good one, which is 4 reads. The
  // second takes 245 requests of 503, five per failed read, and then the good one, which is 246
  // requests.
  const Case cases[] = {
      {"three unreadable replies", {Reply(200, "{").Repeat(3), good}, 4},
      {"forty-nine reads without reply", {Reply(503).Repeat(5 * 49), good}, 5 * 49 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    svc_.Set("GET", job_path_, c.replies);
    summary_.reset();
    auto got = Track({Update("completed")});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Status, "completed");
    ASSERT_EQ(got->Tasks.size(), 1u);
    EXPECT_EQ(FullReads(), c.reads);
    EXPECT_TRUE(summary_);
  }
}

// A passed update ends the tracking with no full read. So even with AddTestIds there are no test
// ids and no test execution time.
TEST_F(SSETrackTest, PassedIsNotReadInFull) {
  cfg_.AddTestIds = true;
  auto got = Track({Update("passed")});
  ASSERT_TRUE(got);
  EXPECT_EQ(FullReads(), 0u);
  ASSERT_TRUE(summary_);
  EXPECT_FALSE(summary_->TestIds);
  EXPECT_EQ(summary_->Summary.JobTestExecutionTime, "");
}

// Only a running update is queued and the context is cancelled after 100 ms. Track then returns
// success with an empty job and sends no summary.
TEST_F(SSETrackTest, RunEndGivesAnEmptyJobAndNoSummary) {
  SSEJobChannel().Send(Update("running"));
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::jthread stopper([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto got = NewSSEJobManager(&cfg_, &log_, &th_)->Track(ctx, "job-1", summaries_, record_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "");
  EXPECT_FALSE(summaries_->TryRecv());
}

// The second batch repeats task a, which is already noted. So only a and b log a "Task id: " line.
TEST_F(SSETrackTest, NewTasksAreNotedOnce) {
  svc_.Set("GET", job_path_, Reply(200, R"({"status":"success","data":{"id":"job-1","status":"completed"}})"));
  SSETaskChannel().Send({MakeTask("a", ""), MakeTask("b", "")});
  SSETaskChannel().Send({MakeTask("a", "")});
  auto got = Track({Update("completed")});
  ASSERT_TRUE(got);
  size_t noted = 0;
  for (const auto& [level, text] : log_.Lines()) noted += text.starts_with("Task id: ");
  EXPECT_EQ(noted, 2u);
}

// The polling tracker reads the job itself; waits are skipped by the seam.
class APITrackTest : public SSETrackTest {
 protected:
  errs::Result<Job> Poll() {
    auto tracker = NewAPIJobManager(&cfg_, &log_, &th_);
    // The 20 s timeout only bounds the test. The seam skips the waits between polls.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 20s);
    auto got = tracker->Track(ctx, "job-1", summaries_, record_);
    cancel();
    auto s = summaries_->TryRecv();
    if (s) summary_ = *s;
    return got;
  }
  // This drains the package-wide alert channel, so a test sees every alert queued so far, in
  // order.
  std::vector<model::TaskAlert> Alerts() {
    std::vector<model::TaskAlert> out;
    while (auto a = TaskAlertChannel().TryRecv()) out.push_back(*a);
    return out;
  }
};

// Fifty failed reads end the poll. Each case ends with the code of the last failure and a debug
// line for the retries.
TEST_F(APITrackTest, OneBudgetOfFailedReads) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string want_code, want_log;
  };
  const std::string running = R"({"status":"success","data":{"id":"job-1","status":"running"}})";
  for (const Case& c : {
           Case{"undecodable", {Reply(200, "not json").Forever()}, "ERR::JOB::POL", "Unable to parse get job response"},
           Case{"refused", {Reply(200, R"({"status":"failed"})").Forever()}, "ERR::JOB::DTL",
                "Error while fetching job details: {\"status\":\"failed\"}"},
           // The budget is not renewed by a good read in between.
           Case{"spread over ticks",
                {Reply(200, "x").Repeat(30), Reply(200, running).Repeat(3), Reply(200, "x").Forever()},
                "ERR::JOB::POL", ""},
       }) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    svc_.Set("GET", job_path_, c.replies);
    auto got = Poll();
    ASSERT_FALSE(got);
    EXPECT_EQ(errs::CodeOf(got.error()), c.want_code) << got.error().Text();
    size_t failed = svc_.RequestsTo("GET", job_path_).size();
    EXPECT_EQ(failed, std::string(c.name) == "spread over ticks" ? 53u : 50u);
    if (!c.want_log.empty()) {
      EXPECT_TRUE(log_.Has(Level::kError, c.want_log));
    }
  }
  EXPECT_TRUE(log_.Has(Level::kDebug, "Retrying to poll job details"));
}

TEST_F(APITrackTest, UnreachableServiceNamesItsHost) {
  svc_.Set("GET", job_path_, Reply(503).Forever());
  auto got = Poll();
  ASSERT_FALSE(got);
  EXPECT_EQ(errs::CodeOf(got.error()), "ERR:HTTP:HOST");
  EXPECT_NE(got.error().Text().find("TOVALD_HOST"), std::string::npos);
}

// An alert is raised the first time each task is seen, carrying its group number as TaskNumber.
// The repeated running record raises none. The final poll adds b and then a stopTrackingStages
// alert with no task id.
TEST_F(APITrackTest, AlertsForNewTasksAndTheEnd) {
  svc_.Set("GET", job_path_,
           {Reply(200, R"({"status":"success","data":{"id":"job-1","status":"running",
                  "tasks":[{"id":"a","status":"running","group_number":1}]}})"),
            Reply(200, R"({"status":"success","data":{"id":"job-1","status":"running",
                  "tasks":[{"id":"a","status":"running","group_number":1}]}})"),
            Reply(404, R"({"status":"failed","executionTime":"2s","data":{"id":"job-1","status":"completed",
                  "tasks":[{"id":"a","status":"completed","group_number":1},
                           {"id":"b","status":"completed","group_number":2}]}})")});
  auto got = Poll();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Status, "completed");
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].TaskID, "a");
  EXPECT_EQ(alerts[0].TaskNumber, 1);
  EXPECT_EQ(alerts[1].TaskID, "b");
  EXPECT_EQ(alerts[1].JobID, "job-1");
  EXPECT_EQ(alerts[2].Type, "stopTrackingStages");
  EXPECT_EQ(alerts[2].TaskID, "");
  std::vector<std::string> lines;
  for (const auto& [level, text] : log_.Lines())
    if (text.starts_with("Job job-1 has")) lines.push_back(text);
  EXPECT_EQ(lines, (std::vector<std::string>{"Job job-1 has started RUNNING", "Job job-1 has COMPLETED"}));
  ASSERT_TRUE(summary_);
  EXPECT_EQ(summary_->Summary.JobTestExecutionTime, "2s") << "a 404 reply is taken";
}

}  // namespace
}  // namespace cindral::jobmanager
