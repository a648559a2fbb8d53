// Job tracking to the end through the built binary: status lines and links,
// the result rules, the end-of-job summary and "result.json", and Ctrl-C
// while the job is followed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "fakeservice/fakeservice.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/process.h"
#include "support/run_env.h"
#include "support/temp_dir.h"
#include "support/slow_build.h"
#include "validate_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using fakeservice::Reply;
using fakeservice::StreamEnd;
using fakeservice::StreamEvent;

const fs::path kScenarios = fs::path(CINDRAL_FIXTURES) / "submission";
constexpr const char* kJob = "3f1c2a9e-7b4d-4c8e-9a51-2d6f0b8e1c47";
const std::string kJobRoute = std::string("/tovald/v1.0/job/") + kJob;
constexpr const char* kStreamRoute = "/api/v1/sse/cindral";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

std::string Event(const std::string& status) {
  return std::string(R"({"jobId":")") + kJob + R"(","status":")" + status + R"("})";
}

class TrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    SetValidateRoutes(svc_);
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "project");
    fs::copy_file(kValidateFixtures / "valid.yaml", dir_.path() / "project" / "cindral.yaml");
  }
  void Scenario(const std::string& name) {
    ASSERT_EQ(svc_.LoadScenario(ReadFile(kScenarios / name), kScenarios.string()), "");
  }
  // The stream of the scenario replaced by these job updates (then held open).
  void Updates(const std::vector<std::string>& statuses) {
    std::vector<StreamEvent> events = {{"connection", "{}"}};
    for (const auto& s : statuses) events.push_back({"JOB_UPDATED", Event(s), std::chrono::milliseconds(30)});
    svc_.Set("GET", kStreamRoute, Reply::Stream(events, StreamEnd::kHold).Forever());
  }
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args = {CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", "project"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Real waits by default: the 30 s silence of the stream must not start fallback reads.
  std::map<std::string, std::string> Env(const std::string& scale = "1") {
    return testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), scale);
  }
  RunResult Cindral(std::vector<std::string> extra = {}) {
    return RunProgram(Args(std::move(extra)), dir_.path().string(), Env());
  }
  std::string Result() { return ReadFile(dir_.path() / "project" / ".cindral" / "result.json"); }
  std::vector<std::string> StatusLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(std::string("Job ") + kJob + " has")) lines.push_back(line);
    return lines;
  }

  testsupport::TempDir dir_{"cindral-track"};
  fakeservice::FakeService svc_;
};

TEST_F(TrackingTest, CompletedJobPrintsAndSavesTheSummary) {
  Scenario("tracked.json");
  auto r = Cindral();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(StatusLines(r.out), std::vector<std::string>{std::string("Job ") + kJob + " has started RUNNING"})
      << r.out;
  EXPECT_TRUE(Has(r.out, "Job Link: " + svc_.BaseURL() + "/cindral/task?jobId=" + kJob)) << r.out;
  EXPECT_TRUE(Has(r.out, "\n COMPLETED \n")) << r.out;

  // Fourteen rows whose values all start in column 43.
  std::vector<std::string> rows;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, std::regex("^    [A-Z][A-Za-z ]+:  +"))) rows.push_back(line);
  ASSERT_EQ(rows.size(), 14u) << r.out;
  for (const auto& row : rows) {
    ASSERT_GT(row.size(), 42u) << row;
    EXPECT_EQ(row[41], ' ') << row;
    EXPECT_NE(row[42], ' ') << row;
  }
  EXPECT_TRUE(Has(r.out, "    Pass test stage percentage:           66.67%")) << r.out;

  std::string want = ReadFile(kScenarios / "result-completed.json");
  want = std::regex_replace(want, std::regex(R"(\{\{base_url\}\})"), svc_.BaseURL());
  EXPECT_EQ(Result(), want);
}

TEST_F(TrackingTest, ResultRules) {
  struct Case {
    const char* scenario;
    int exit_code;
    std::vector<std::string> want, not_want;
  };
  for (const Case& c : {
           Case{"tracked-aborted.json", 2, {"Error: Job aborted."}, {"Failed tasks found."}},
           Case{"tracked-failed.json",
                1,
                {"Error: Failed tasks found.", "taskId:task-1 has failed with remark: remark of task-1",
                 "taskId:task-3 has failed with remark: remark of task-3"},
                {"taskId:task-2 has failed"}},
           Case{"tracked-orvik.json",
                1,
                {"taskID:task-1 has errored with remark: remark of task-1"},
                {"Failed tasks found.", "Job aborted."}},
       }) {
    SCOPED_TRACE(c.scenario);
    svc_.ClearRoutes();
    svc_.ClearLog();
    SetValidateRoutes(svc_);
    Scenario(c.scenario);
    auto r = Cindral();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    for (const auto& w : c.want) EXPECT_TRUE(Has(r.out, w)) << w << "\n" << r.out;
    for (const auto& w : c.not_want) EXPECT_FALSE(Has(r.out, w)) << w << "\n" << r.out;
    EXPECT_FALSE(Result().empty()) << "the summary is saved whatever the result";
  }
}

// The first update is "blocked": printed as failed and read in full; the read
// still shows a running task, so only the next "failed" update ends it.
TEST_F(TrackingTest, BlockedAndFailedWithARunningTask) {
  Scenario("tracked-failed.json");
  auto r = Cindral();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(StatusLines(r.out), std::vector<std::string>{std::string("Job ") + kJob + " has  FAILED "}) << r.out;
  EXPECT_EQ(svc_.RequestsTo("GET", kJobRoute).size(), 2u);
  EXPECT_TRUE(Has(Result(), R"("status": "failed",)")) << Result();
  EXPECT_TRUE(Has(Result(), R"("failed_tasks": 2,)")) << Result();
}

TEST_F(TrackingTest, TestIds) {
  Scenario("tracked.json");
  auto r = Cindral({"--add-testids", "true"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto reads = svc_.RequestsTo("GET", kJobRoute);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].query, "include_test_info=true");
  EXPECT_TRUE(Has(Result(), "\"test_ids\": [\n        \"tc-1\",\n        \"tc-2\",\n        \"tc-3\"\n    ]"))
      << Result();

  // A final "passed" is not read in full: no test ids, no execution time, no tasks.
  svc_.ClearLog();
  Updates({"running", "passed"});
  r = Cindral({"--add-testids", "true"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(svc_.RequestsTo("GET", kJobRoute).empty());
  EXPECT_TRUE(Has(Result(), "\"test_ids\": null")) << Result();
  EXPECT_TRUE(Has(Result(), "\"jobTestExecutionTime\": \"\",")) << Result();
  EXPECT_TRUE(Has(Result(), "\"tasks\": [],")) << Result();
}

TEST_F(TrackingTest, VerbosePrintsEveryChange) {
  Scenario("tracked.json");
  Updates({"queued", "running", "running", "completed"});
  auto r = Cindral({"--verbose"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string job = std::string("Job ") + kJob;
  EXPECT_EQ(StatusLines(r.out),
            (std::vector<std::string>{job + " has  QUEUED ", job + " has started RUNNING", job + " has COMPLETED"}))
      << r.out;
  // One link per printed change, and one more as the road leaves.
  EXPECT_EQ(Count(r.out, "Job Link: "), 4u) << r.out;
}

TEST_F(TrackingTest, InterruptWhileTheStreamHolds) {
  Scenario("tracked.json");
  Updates({"running"});
  ChildProcess child(Args({}), dir_.path().string(), Env());
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return Has(child.OutputSoFar(), "has started RUNNING"); },
                                      std::chrono::seconds(20)))
      << child.OutputSoFar();
  const auto start = std::chrono::steady_clock::now();
  child.Signal(SIGINT);
  auto r = child.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kEndsWindow);
  EXPECT_EQ(r.exit_code, 1) << r.out;

  auto aborts = svc_.RequestsTo("PUT", std::string("/orchestrator/v1.0/abort/") + kJob);
  ASSERT_EQ(aborts.size(), 1u) << r.out;
  EXPECT_EQ(aborts[0].body, R"({"remark":"job has been aborted by user","status":"aborted"})");
  EXPECT_EQ(aborts[0].BasicAuth(), std::make_pair(std::string("e2e-user"), std::string("e2e-key")));
  EXPECT_FALSE(fs::exists(dir_.path() / "project" / ".cindral" / "result.json"));
}

// Without tracking the run ends soon after dispatch, though the stream stays open.
TEST_F(TrackingTest, NoTrackLeavesAHeldStream) {
  Scenario("tracked.json");
  Scenario("stream-hold.json");
  // The stream is opened on a task of its own; a slow dispatch gives it time
  // to reach the service on a loaded machine before the run ends.
  svc_.Set("POST", "/dispatcher/api/dispatcher",
           Reply(200, R"({"status":"success"})").Delay(std::chrono::milliseconds(300)).Forever());
  ChildProcess child(Args({"--no-track"}), dir_.path().string(), Env());
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("POST", "/dispatcher/api/dispatcher").empty(); },
                                      std::chrono::seconds(20)))
      << child.OutputSoFar();
  const auto dispatched = std::chrono::steady_clock::now();
  auto r = child.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - dispatched, testsupport::kEndsWindow);
  EXPECT_EQ(r.exit_code, 0) << r.out;

  auto streams = svc_.RequestsTo("GET", kStreamRoute);
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0].BasicAuth(), std::make_pair(std::string("e2e-user"), std::string("e2e-key")));
  EXPECT_EQ(streams[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(streams[0].Header("Cache"), "no-cache");
}

// A refused stream is tried again and again; each failure reads the job and
// its stages, until the (slow) dispatch lets the run end.
TEST_F(TrackingTest, RefusedStreamFallsBackToReads) {
  Scenario("tracked.json");
  Scenario("stream-refused.json");
  svc_.Set("POST", "/dispatcher/api/dispatcher",
           Reply(200, R"({"status":"success"})").Delay(std::chrono::milliseconds(500)).Forever());
  auto r = RunProgram(Args({"--no-track"}), dir_.path().string(), Env("0.001"));
  EXPECT_EQ(r.exit_code, 0) << r.out;

  std::vector<std::string> seen;
  for (const auto& req : svc_.Requests()) {
    if (req.path == kStreamRoute) seen.push_back("stream");
    else if (req.path == kJobRoute) seen.push_back("job");
    else if (req.path.starts_with("/tovald/v1.0/stage/")) seen.push_back("stages");
  }
  const auto streams = std::count(seen.begin(), seen.end(), "stream");
  EXPECT_GE(streams, 3) << r.out;
  // Each refused stream request starts both reads (on tasks of their own, so
  // they may reach the service after the next attempt; the last ones may be
  // cut short by the run's end). The silence monitor's reads come three times
  // less often than the attempts, so they alone cannot make up these counts.
  EXPECT_GE(std::count(seen.begin(), seen.end(), "job"), streams - 1);
  EXPECT_GE(std::count(seen.begin(), seen.end(), "stages"), streams - 1);
}

}  // namespace
}  // namespace cindral::testing
