// The event manager against the stand-in's scripted event stream.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/job_record.h"
#include "pkg/events/eventmanager.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/channels.h"
#include "pkg/taskstagemanager/channels.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "support/slow_build.h"

namespace cindral::events {
namespace {

using fakeservice::Reply;
using fakeservice::StreamEnd;
using fakeservice::StreamEvent;
using lumber::Level;
using namespace std::chrono_literals;

constexpr const char* kJob = "job-1";

// The channels are process-wide, so they are emptied before and after each test to keep an earlier
// test's messages out of the Len() and TryRecv() checks.
void Drain() {
  while (jobmanager::SSEJobChannel().TryRecv()) {}
  while (jobmanager::SSETaskChannel().TryRecv()) {}
  while (taskstagemanager::SSEStageChannel().TryRecv()) {}
}

// Waits until pred holds, at most 5 s (widened in slow builds).
template <class P>
bool Eventually(P pred) {
  // Polls every 5 ms until the deadline, then checks once more so a condition that turns true
  // right at the deadline still counts.
  for (auto end = std::chrono::steady_clock::now() + testsupport::Widened(5s); std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class EventManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "u";
    cfg_.Key = "k";
    job_.JobID = kJob;
    job_.TestType = "ios/xcui";
    // Nothing in the tables but the stand-in's address and the path.
    sse_ = global::Lookup(global::KelvoBaseURL(), "prod").substr(svc_.BaseURL().size()) + "/api/v1/sse/cindral";
    tovald_ = global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size());
    httpclient::SetWaitScale(1);  // no fallback read unless a test shortens the 30 s
    Drain();
  }
  // Stop() cancels and joins the runner before em_ is released, and the seam goes before the
  // service stops.
  void TearDown() override {
    Stop();
    // Its rereads may still run on its own threads: they end with it, before
    // the tables they read are rebuilt below.
    em_.reset();
    // Undoes the scale set in SetUp before the next test.
    httpclient::SetWaitScale(-1);
    seam_.reset();
    svc_.Stop();
    Drain();
  }
  // Each call makes a new cancel context and a new manager; the runner calls StartEventManager
  // until the context ends and then StopEventManager on the same thread.
  void Start() {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    cancel_ = cancel;
    em_ = NewEventManager(&cfg_, &log_);
    // ctx is captured by value so the thread holds its own copy of the context.
    runner_ = std::jthread([this, ctx] {
      em_->StartEventManager(ctx, job_);
      em_->StopEventManager();
    });
  }
  // Both steps are guarded, so calling Stop twice, as TearDown does after a test that stopped
  // already, does nothing more.
  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }
  // Counts how many times the stream was opened.
  size_t StreamRequests() const { return svc_.RequestsTo("GET", sse_).size(); }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  models::BriselYamlConfig job_;
  std::string sse_, tovald_;
  std::shared_ptr<eventmanager> em_;
  core::CancelFunc cancel_;
  std::jthread runner_;
};

TEST_F(EventManagerTest, TurnsTheJobsEventsIntoMessages) {
  // Another job's update, an event carrying an error and one truncated JSON body are mixed in with
  // valid job-1 events; the stream stays open.
  svc_.Set("GET", sse_,
           Reply::Stream({{"connection", "{}"},
                          {"JOB_UPDATED", R"({"jobId":"other","status":"failed"})"},
                          {"JOB_UPDATED", R"({"jobId":"job-1","status":"running","test_type":"x"})"},
                          {"TASK_CREATED", R"({"jobId":"job-1","taskIDs":["a","b"]})"},
                          {"TASK_UPDATED", R"({"jobId":"job-1","status":"running"})"},
                          {"JOB_UPDATED", R"({"jobId":"job-1","error":"x"})"},
                          {"JOB_UPDATED", R"({"jobId":"job-1","status":)"},
                          {"STAGE_UPDATED", R"({"jobId":"job-1","stageId":"s1","taskId":"t1","stageType":"scenario",
                            "status":"passed","retry":1,"order":2,"link":"L","taskNumber":3,
                            "created_at":"2024-01-01T00:00:00Z"})"}},
                         StreamEnd::kHold));
  Start();
  // The stage event is last in the script, so once it is queued every earlier event has been
  // handled.
  ASSERT_TRUE(Eventually([] { return taskstagemanager::SSEStageChannel().Len() == 1; }));
  Stop();

  auto job = jobmanager::SSEJobChannel().TryRecv();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ID, kJob);
  EXPECT_EQ(job->Status, "running");
  EXPECT_EQ(job->TestType, "ios/xcui");  // the job record's, not the event's
  EXPECT_FALSE(jobmanager::SSEJobChannel().TryRecv()) << "another job's or an undecodable event got through";
  auto tasks = jobmanager::SSETaskChannel().TryRecv();
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  // Task ids keep their order, so "b" is the second task.
  EXPECT_EQ((*tasks)[1].ID, "b");
  auto stage = taskstagemanager::SSEStageChannel().TryRecv();
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->ID, "s1");
  EXPECT_EQ(stage->Task, "t1");
  EXPECT_EQ(stage->RetryNumber, 1);
  // retry fills RetryNumber and taskNumber fills GroupNumber.
  EXPECT_EQ(stage->GroupNumber, 3);
  EXPECT_EQ(stage->Link, "L");
  // Both bad events are logged without ending the stream, since the stage event after them still
  // arrives.
  EXPECT_TRUE(log_.Has(Level::kError, "error unmarshaling event:"));
  EXPECT_TRUE(log_.Has(Level::kError, "Error while receiving updates from the server:"));

  auto seen = svc_.RequestsTo("GET", sse_);
  // One stream request, with basic auth and the event-stream headers.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("u"), std::string("k")));
  EXPECT_EQ(seen[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].Header("Cache"), "no-cache");
  // With the 30 s wait unscaled, no fallback job read happens while the test runs.
  EXPECT_TRUE(svc_.RequestsTo("GET", tovald_ + "/v1.0/job/job-1").empty());
}

TEST_F(EventManagerTest, SilenceOfThisJobLeadsToFallbackReads) {
  httpclient::SetWaitScale(0.01);  // 30 s -> 300 ms
  svc_.Set("GET", tovald_ + "/v1.0/job/job-1",
           Reply(200, R"({"status":"success","data":{"id":"job-1","status":"running","build_id":4}})").Forever());
  svc_.Set("GET", tovald_ + "/v1.0/stage/job-1/job",
           Reply(200, R"({"status":"success","data":[{"id":"s1","task":"t1"}]})").Forever());
  // Another job's events every 100 ms must not hold the reads off; this
  // job's TASK_UPDATED does, once.
  std::vector<StreamEvent> evs;
  // The three events arrive at about 100, 200 and 300 ms and all name another job.
  for (int i = 0; i < 3; ++i) evs.push_back({"JOB_UPDATED", R"({"jobId":"other","status":"x"})", 100ms});
  svc_.Set("GET", sse_, Reply::Stream(evs, StreamEnd::kHold));
  auto t0 = std::chrono::steady_clock::now();
  Start();
  ASSERT_TRUE(Eventually([&] { return !svc_.RequestsTo("GET", tovald_ + "/v1.0/stage/job-1/job").empty(); }));
  auto first = std::chrono::steady_clock::now() - t0;
  // The first fallback read comes at about 300 ms, with 20 ms of slack below and a widened bound
  // above.
  EXPECT_GE(first, 280ms);
  EXPECT_LT(first, testsupport::Widened(900ms));
  ASSERT_TRUE(Eventually([] { return jobmanager::SSEJobChannel().Len() >= 1; }));
  auto job = jobmanager::SSEJobChannel().TryRecv();
  // BuildID appears only in the fallback reply, so the queued record came from the read.
  EXPECT_EQ(job->BuildID, 4);  // the whole record from the read
  ASSERT_TRUE(Eventually([&] { return svc_.RequestsTo("GET", tovald_ + "/v1.0/job/job-1").size() >= 2; }));
  auto second = std::chrono::steady_clock::now() - t0;
  // A second read follows no sooner than about two waits, 2 × 300 ms less slack.
  EXPECT_GE(second, 580ms);
  EXPECT_TRUE(log_.Has(Level::kDebug, "No new messages received from SSE for jobID: job-1. Fetching from APIs"));
}

TEST_F(EventManagerTest, RefusedStreamIsGivenUpAfterAHundredFailuresAndConnectionResetsTheCount) {
  // 50 refusals, a stream that says "connection" and breaks, then refusals:
  // the count restarts, so 99 more refusals reach 100 (the break counts one).
  svc_.Set("GET", sse_,
           {Reply(401, "no").Repeat(50), Reply::Stream({{"connection", "{}"}}, StreamEnd::kBreak), Reply(401, "no")});
  // Expected stream opens: 50 refusals, the connection that breaks (counted as a failure, after
  // the count is reset), then 99 refusals, 150 in all.
  Start();
  ASSERT_TRUE(Eventually([&] { return StreamRequests() >= 150; }));
  // Waiting longer shows no 151st attempt: the manager has given up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(StreamRequests(), 150u);
  EXPECT_TRUE(log_.Has(Level::kDebug, "connection to cindral server established successfully."));
  EXPECT_TRUE(log_.Has(Level::kDebug, "SSE connection completed. Reconnecting!!"));
  EXPECT_TRUE(log_.Has(Level::kDebug, "Error Connecting to cindral Server: "));
  // Each failure is followed by a job and a stage re-read.
  EXPECT_TRUE(Eventually([&] { return svc_.RequestsTo("GET", tovald_ + "/v1.0/job/job-1").size() >= 150; }));
  EXPECT_TRUE(Eventually([&] { return svc_.RequestsTo("GET", tovald_ + "/v1.0/stage/job-1/job").size() >= 150; }));
}

TEST_F(EventManagerTest, CleanEndIsNotReopenedButABrokenStreamIs) {
  // The stream sends one event and then ends cleanly.
  svc_.Set("GET", sse_, Reply::Stream({{"TASK_UPDATED", R"({"jobId":"job-1"})"}}, StreamEnd::kClean));
  Start();
  ASSERT_TRUE(Eventually([&] { return StreamRequests() == 1; }));
  std::this_thread::sleep_for(300ms);
  // A clean end is neither reopened nor followed by a fallback job read.
  EXPECT_EQ(StreamRequests(), 1u);
  EXPECT_TRUE(svc_.RequestsTo("GET", tovald_ + "/v1.0/job/job-1").empty());
  Stop();

  // The log is cleared so the counts below cover only the second run.
  svc_.ClearLog();
  svc_.Set("GET", tovald_ + "/v1.0/job/job-1", Reply(200, R"({"data":{"id":"job-1","status":"running"}})").Forever());
  svc_.Set("GET", sse_,
           {Reply::Stream({{"TASK_UPDATED", R"({"jobId":"job-1"})"}}, StreamEnd::kBreak),
            Reply::Stream({{"JOB_UPDATED", R"({"jobId":"job-1","status":"completed"})"}}, StreamEnd::kHold)});
  Start();
  ASSERT_TRUE(Eventually([&] { return StreamRequests() == 2; }));
  ASSERT_TRUE(Eventually([] { return jobmanager::SSEJobChannel().Len() == 2; }));  // the re-read and the event
  // The single break causes exactly one job read.
  EXPECT_EQ(svc_.RequestsTo("GET", tovald_ + "/v1.0/job/job-1").size(), 1u);
}

TEST_F(EventManagerTest, AnEventAfterTheRunEndedIsNotPassedOn) {
  svc_.Set("GET", sse_,
           Reply::Stream({{"JOB_UPDATED", R"({"jobId":"job-1","status":"running"})", 400ms}}, StreamEnd::kHold));
  Start();
  ASSERT_TRUE(Eventually([&] { return StreamRequests() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  Stop();
  // Stop returns within the window even while the stream is open and an event is pending, so
  // cancelling interrupts the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::kEndsWindow);
  // Waiting past the 400 ms send time shows the late event was dropped.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(jobmanager::SSEJobChannel().Len(), 0u);
}

TEST_F(EventManagerTest, FullStageQueueDuringAFallbackReadDropsWithAWarning) {
  svc_.Set("GET", tovald_ + "/v1.0/job/job-1", Reply(404, "{}"));
  svc_.Set("GET", tovald_ + "/v1.0/stage/job-1/job",
           Reply(200, R"({"data":[{"id":"s1","task":"t1"},{"id":"s2","task":"t1"}]})"));
  auto& stages = taskstagemanager::SSEStageChannel();
  // TrySend fails once the channel is full, which ends the loop.
  while (stages.TrySend(taskstagemanager::TaskStage{})) {}
  auto em = NewEventManager(&cfg_, &log_);
  // A 404 on the job read gives the error text "not found".
  EXPECT_EQ(em->getJobDetailsFromTovald(core::Background(), kJob).error().Text(), "not found");
  // Called directly with no stream: the job read fails, yet the stages are still read, and each
  // one that finds the channel full is logged and skipped.
  em->performAPIFallbackPoll(core::Background(), kJob);
  EXPECT_TRUE(log_.Has(Level::kDebug, "Error polling job status from API during fallback: not found"));
  EXPECT_TRUE(log_.Has(Level::kWarn, "SSEStageChannel not ready to receive stage update, skipping stage: {ID:s1 "));
  EXPECT_TRUE(log_.Has(Level::kWarn, "skipping stage: {ID:s2 "));
}

// Reads the whole fixture file; a file that cannot be opened gives an empty string.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(CINDRAL_FIXTURES) + "/submission/" + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(EventManagerTest, ScenarioWithAStreamThatStaysOpen) {
  // LoadScenario returns an empty string when the scenario loads.
  ASSERT_EQ(svc_.LoadScenario(ReadFixture("stream-hold.json")), "");
  Start();
  ASSERT_TRUE(Eventually([&] { return log_.Has(Level::kDebug, "connection to cindral server established"); }));
  auto t0 = std::chrono::steady_clock::now();
  Stop();  // the stand-in never ends the stream: the run's end does
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::kEndsWindow);
  // Only one stream request, so cancelling did not lead to a reopen.
  EXPECT_EQ(StreamRequests(), 1u);
}

TEST_F(EventManagerTest, ScenarioWithARefusedStream) {
  ASSERT_EQ(svc_.LoadScenario(ReadFixture("stream-refused.json")), "");
  Start();
  // Each refusal is followed by a job read and a stage read.
  ASSERT_TRUE(Eventually([&] { return StreamRequests() >= 3; }));
  ASSERT_TRUE(Eventually([&] {
    return svc_.RequestsTo("GET", "/tovald/v1.0/job/job-1").size() >= 3 &&
           svc_.RequestsTo("GET", "/tovald/v1.0/stage/job-1/job").size() >= 3;
  }));
  // Each job read hands its record over on a task of its own, after the reply.
  EXPECT_TRUE(Eventually([&] { return jobmanager::SSEJobChannel().Len() >= 3; }));
  Stop();
}

TEST(KELVOMessageData, Decoding) {
  // JOBID, in capitals, still fills JobID, retry fills Iteration, a null error is accepted and
  // unknown keys are ignored.
  auto m = DecodeMessage(R"({"JOBID":"j","retry":2,"taskIDs":["a"],"error":null,"extra":[1]})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->JobID, "j");
  EXPECT_EQ(m->Iteration, 2);
  EXPECT_EQ(m->TasksCreated, std::vector<std::string>{"a"});
  // Rejected: an error that is a string or an object, truncated JSON, order given as a string, an
  // unparsable created_at, taskIDs that is not a list, and a bare number.
  for (const char* bad : {R"({"error":"x"})", R"({"error":{}})", R"({"jobId":"j")", R"({"order":"1"})",
                          R"({"created_at":"soon"})", R"({"taskIDs":"a"})", "7"})
    EXPECT_FALSE(DecodeMessage(bad)) << bad;
}

}  // namespace
}  // namespace cindral::events
