/*
 * Tests the job record model: ServiceTime parsing, printing and clamped subtraction, duration
 * text, JSON decoding of job and stage replies, and building detailed job summaries. Most tests
 * are tables of Case rows, each run through the same assertions and tagged with its name so a
 * failure points at its row. The helper T parses timestamps for setup, and Stage builds stage
 * summaries for UpdateWithStages. JobLinkAndCopies changes process-wide state (config::CurrentEnv
 * and the frontend URL map) and puts it back before returning; it uses only EXPECT checks, so the
 * restore is always reached.
 */
#include <gtest/gtest.h>

#include <limits>

#include "config/config.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/model/records.h"
#include "pkg/taskstagemanager/task_stage.h"
#include "pkg/utils/service_time.h"

namespace cindral::jobmanager::model {
namespace {

// Parses a timestamp for test setup. A failed parse is recorded as a non-fatal failure that names
// the input, and the default ServiceTime is returned so the test keeps running.
ServiceTime T(std::string_view text) {
  auto t = ServiceTime::Parse(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(ServiceTime{});
}

// One second in Duration units. Those units are nanoseconds, as DurationText shows: 999 prints as
// "999ns".
constexpr Duration kSec = 1'000'000'000;

TEST(ServiceTime, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* rfc;
    const char* text;
  };
  // Each row gives an input, its RFC3339Nano form and its String form. Trailing zeros of the
  // fraction are dropped (".120" prints as ".12"). The offset is kept rather than turned into UTC.
  // String names the zone "UTC" for Z and repeats the numeric offset otherwise.
  const Case cases[] = {
      {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30Z", "2024-03-05 10:20:30 +0000 UTC"},
      {"2024-03-05T10:20:30.5Z", "2024-03-05T10:20:30.5Z", "2024-03-05 10:20:30.5 +0000 UTC"},
      {"2024-03-05T10:20:30.123456789+02:00", "2024-03-05T10:20:30.123456789+02:00",
       "2024-03-05 10:20:30.123456789 +0200 +0200"},
      {"2024-03-05T10:20:30.120-05:30", "2024-03-05T10:20:30.12-05:30", "2024-03-05 10:20:30.12 -0530 -0530"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    auto t = ServiceTime::Parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->RFC3339Nano(), c.rfc);
    EXPECT_EQ(t->String(), c.text);
  }
  // Midnight of year 1 in UTC is the zero time, and a default-constructed value prints as that
  // same instant.
  EXPECT_TRUE(T("0001-01-01T00:00:00Z").IsZero());
  EXPECT_EQ(ServiceTime{}.RFC3339Nano(), "0001-01-01T00:00:00Z");
  // The same instant in two zones.
  EXPECT_EQ(T("2024-03-05T12:20:30+02:00"), T("2024-03-05T10:20:30Z"));
  // Rejected inputs: empty text, a date only, no zone, February 30, an empty fraction, ten
  // fractional digits (finer than nanoseconds), hour 25, an offset without a colon, trailing text,
  // and free words.
  for (const char* bad : {"", "2024-03-05", "2024-03-05T10:20:30", "2024-02-30T10:20:30Z", "2024-03-05T10:20:30.Z",
                          "2024-03-05T10:20:30.1234567891Z", "2024-03-05T25:00:00Z", "2024-03-05T10:20:30+0200",
                          "2024-03-05T10:20:30Zx", "yesterday"})
    EXPECT_FALSE(ServiceTime::Parse(bad)) << bad;
}

TEST(ServiceTime, DifferencesWithZeroTimeAreZeroAndNeverOverflow) {
  ServiceTime a = T("2024-03-05T10:20:30.25Z"), b = T("2024-03-05T10:20:00Z");
  // 10:20:30.25 minus 10:20:00 is 30.25 s, which is 30 * kSec + kSec / 4; swapping the operands
  // negates it.
  EXPECT_EQ(a.Sub(b), 30 * kSec + kSec / 4);
  EXPECT_EQ(b.Sub(a), -(30 * kSec + kSec / 4));
  // If either operand is the zero time, the difference is 0 rather than a span measured from year
  // 1.
  EXPECT_EQ(ServiceTime{}.Sub(a), 0);
  EXPECT_EQ(a.Sub(ServiceTime{}), 0);
  // About ten thousand years is far beyond the roughly 292 years that int64 nanoseconds can hold,
  // so the result saturates at the maximum, and at the minimum when reversed.
  EXPECT_EQ(T("9999-12-31T23:59:59Z").Sub(T("0001-01-02T00:00:00Z")), std::numeric_limits<Duration>::max());
  EXPECT_EQ(T("0001-01-02T00:00:00Z").Sub(T("9999-12-31T23:59:59Z")), std::numeric_limits<Duration>::min());
}

TEST(ServiceTime, DurationText) {
  // 123.4 s prints as "2m3.4s". Whole hours still show "0m0s". Microseconds use the micro sign.
  // The most negative value prints in full without overflowing when it is negated.
  const std::pair<Duration, const char*> cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1'500, "1.5\u00b5s"},
      {250'000'000, "250ms"},
      {1'500'000'000, "1.5s"},
      {123'400'000'000, "2m3.4s"},
      {3'600 * kSec, "1h0m0s"},
      {-(90 * kSec), "-1m30s"},
      {std::numeric_limits<Duration>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(utils::DurationString(d), want) << d;
}

TEST(JobRecord, DecodesWithTheReadingRules) {
  // Keys are matched regardless of case ("Status", "DATA", "DEBUG"), unknown keys such as
  // "unknown" are ignored, and a null timestamp leaves the zero time.
  auto job = DecodeJobReply(R"({"Status":"success","DATA":{
      "id":"j1","ID":"other","Status":"running","unknown":{"x":1},"created_at":"2024-01-01T00:00:00.5+01:00",
      "update_at":null,"global_timeout":90,"retry_on_failure":true,"test_type":"ios/xcui","build_id":7,
      "tasks":[{"id":"t1","group_number":2,"test_ids":["a","b"],"DEBUG":true,"end_time":null}]}})");
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->ID, "j1");  // the exact name wins over a case-free match
  EXPECT_EQ(job->Status, "running");
  // The offset and fraction of created_at survive decoding and printing unchanged.
  EXPECT_EQ(job->CreatedAt.RFC3339Nano(), "2024-01-01T00:00:00.5+01:00");
  EXPECT_TRUE(job->UpdatedAt.IsZero());
  EXPECT_EQ(job->GlobalTimeout, 90);
  EXPECT_TRUE(job->RetryOnFailure);
  EXPECT_EQ(job->TestType, "ios/xcui");
  EXPECT_EQ(job->BuildID, 7);
  // start_time is absent from the reply, so StartTime keeps its zero value.
  EXPECT_TRUE(job->StartTime.IsZero());
  ASSERT_EQ(job->Tasks.size(), 1u);
  EXPECT_EQ(job->Tasks[0].ID, "t1");
  EXPECT_EQ(job->Tasks[0].GroupNumber, 2);
  EXPECT_TRUE(job->Tasks[0].Debug);
  EXPECT_EQ(job->Tasks[0].TestIds, (std::vector<std::string>{"a", "b"}));
}

TEST(JobRecord, WrongTypesMakeTheWholeReplyUndecodable) {
  // Each input has one wrong type: a number where a string belongs, a string or fraction where an
  // integer belongs, an unparsable time, an object where an array belongs, a string for a bool, a
  // top-level array, or truncated JSON. One bad field fails the whole decode instead of being
  // skipped.
  for (const char* bad : {R"({"data":{"id":5}})", R"({"data":{"build_id":"7"}})", R"({"data":{"build_id":1.5}})",
                          R"({"data":{"start_time":"yesterday"}})", R"({"data":{"tasks":{}}})",
                          R"({"data":{"tasks":[{"debug":"yes"}]}})", R"({"status":1})", R"({"data":[]})",
                          R"({"data":{"id":"j")", "[]"})
    EXPECT_FALSE(DecodeJobReply(bad)) << bad;
}

TEST(StageRecord, DecodesAndConverts) {
  auto stages = taskstagemanager::DecodeStagesReply(R"({"status":"success","data":[
      {"id":"s1","task":"t1","type":"scenario","status":"passed","name":"login","iteration":2,"order":3,
       "link":"L","created_at":"2024-01-01T00:00:01Z","started_at":"2024-01-01T00:00:02Z",
       "UPDATED_AT":"2024-01-01T00:00:03Z","group_number":4}]})");
  ASSERT_TRUE(stages) << stages.error().Text();
  ASSERT_EQ(stages->size(), 1u);
  // The conversion maps iteration to RetryNumber and group_number to TaskNumber, as the checks
  // below show.
  auto s = taskstagemanager::ToTaskStageSummary((*stages)[0]);
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Type, "scenario");
  EXPECT_EQ(s.RetryNumber, 2);
  EXPECT_EQ(s.Order, 3);
  EXPECT_EQ(s.TaskNumber, 4);
  EXPECT_EQ(s.Link, "L");
  EXPECT_EQ(s.UpdatedAt.RFC3339Nano(), "2024-01-01T00:00:03Z");
  // A quoted number is refused for the integer field order.
  EXPECT_FALSE(taskstagemanager::DecodeStagesReply(R"({"data":[{"order":"3"}]})"));
}

TEST(JobDetailedSummary, TotalTime) {
  struct Case {
    const char* name;
    const char* status;
    const char* created;
    const char* updated;
    const char* start;  // nullptr: zero time
    const char* end;
    Duration want;
  };
  // The rows pin down the TotalTime rules. A zero start gives 0. An aborted job counts UpdatedAt
  // minus CreatedAt, 10 min = 600 s, whatever its start and end. A finished job counts end minus
  // start, 3:30 - 1:00 = 150 s. A missing end gives 0, because subtracting from the zero time
  // yields 0.
  const Case cases[] = {
      {"zero start time", "completed", "2024-01-01T00:00:00Z", "2024-01-01T00:10:00Z", nullptr,
       "2024-01-01T00:05:00Z", 0},
      {"aborted counts its life on record", "aborted", "2024-01-01T00:00:00Z", "2024-01-01T00:10:00Z",
       "2024-01-01T00:01:00Z", "2024-01-01T00:02:00Z", 600 * kSec},
      {"finished", "completed", "2024-01-01T00:00:00Z", "2024-01-01T00:10:00Z", "2024-01-01T00:01:00Z",
       "2024-01-01T00:03:30Z", 150 * kSec},
      {"no end time yet is 0, not -292 years", "running", "2024-01-01T00:00:00Z", "2024-01-01T00:10:00Z",
       "2024-01-01T00:01:00Z", nullptr, 0},
  };
  for (const auto& c : cases) {
    Job job;
    job.ID = "j1";
    job.Status = c.status;
    job.CreatedAt = T(c.created);
    job.UpdatedAt = T(c.updated);
    if (c.start) job.StartTime = T(c.start);
    if (c.end) job.EndTime = T(c.end);
    auto s = ToJobDetailedSummary(job, {}, 3, 4, "1m", std::nullopt);
    EXPECT_EQ(s.Summary.TotalTime, c.want) << c.name;
    EXPECT_EQ(s.Summary.TotalTasks, 0) << c.name;
    EXPECT_EQ(s.Summary.Status, c.status);
    // Passing std::nullopt for the test IDs leaves TestIds unset, and with no stages there is no
    // stage info either.
    EXPECT_FALSE(s.TestIds) << c.name;
    EXPECT_FALSE(s.Summary.TotalStageInfo) << c.name;
  }
}

TEST(JobDetailedSummary, JobLinkAndCopies) {
  // Saved so the environment can be restored at the end.
  const std::string saved = config::CurrentEnv;
  Job job;
  job.ID = "j1";
  job.TunnelName = "tn";
  Task task;
  task.ID = "t1";
  task.OS = "linux";
  task.Job = "j1";
  task.GroupNumber = 3;
  task.TestIds = {"x"};

  // This environment has no frontend base URL, so the job link is the bare relative path.
  config::CurrentEnv = "cindral-test-env-without-frontend";
  auto s = ToJobDetailedSummary(job, {ToTaskSummary(task)}, 0, 0, "", std::vector<std::string>{"a"});
  EXPECT_EQ(s.Summary.JobLink, "/cindral/task?jobId=j1");
  EXPECT_EQ(s.Summary.TotalTasks, 1);
  EXPECT_EQ(s.Tasks[0].GroupNumber, 3);
  EXPECT_EQ(s.Tasks[0].OS, "linux");
  EXPECT_TRUE(s.Tasks[0].Stages.empty());
  EXPECT_EQ(s.TestIds, (std::vector<std::string>{"a"}));
  EXPECT_EQ(s.TunnelName, "tn");

  // Registers a base URL for a test-only environment; the link then becomes that base followed by
  // the same relative path.
  global::FrontendBaseURL()["cindral-test-env-with-frontend"] = "https://front.example";
  config::CurrentEnv = "cindral-test-env-with-frontend";
  EXPECT_EQ(ToJobDetailedSummary(job, {}, 0, 0, "", {}).Summary.JobLink,
            "https://front.example/cindral/task?jobId=j1");
  // Removes the entry and restores the environment so later tests see the original globals.
  global::FrontendBaseURL().erase("cindral-test-env-with-frontend");
  config::CurrentEnv = saved;
}

// Builds a stage summary with a shared default creation time; passing nullptr for created leaves
// CreatedAt as the zero time.
TaskStageSummary Stage(const char* id, const char* type, std::int64_t order, const char* status,
                       const char* created = "2024-01-01T00:00:00Z") {
  TaskStageSummary s;
  s.ID = id;
  s.Type = type;
  s.Order = order;
  s.Status = status;
  if (created) s.CreatedAt = T(created);
  return s;
}

TEST(UpdateWithStages, CountsAndAttaches) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<TaskStageSummary>> stages;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> want;  // type -> total, passed
    size_t attached;  // stages on task t1
  };
  // From the rows: tries with the same order count once per type; completed and skipped count as
  // passed; a try with no creation time does not set the outcome; setup-runtime and artefact
  // stages are neither counted nor attached; stages of an unknown task are counted but not
  // attached; an order already counted for one type is not counted again for another.
  const Case cases[] = {
      {"three tries, last passes",
       {{"t1",
         {Stage("a", "scenario", 1, "failed"), Stage("b", "scenario", 1, "failed"),
          Stage("c", "scenario", 1, "passed")}}},
       {{"scenario", {1, 1}}},
       3},
      {"three tries, last fails",
       {{"t1",
         {Stage("a", "scenario", 1, "passed"), Stage("b", "scenario", 1, "passed"),
          Stage("c", "scenario", 1, "failed")}}},
       {{"scenario", {1, 0}}},
       3},
      {"a try without creation time does not decide",
       {{"t1", {Stage("a", "prerun", 0, "completed"), Stage("b", "prerun", 0, "failed", nullptr)}}},
       {{"prerun", {1, 1}}},
       2},
      {"other types neither attached nor counted",
       {{"t1", {Stage("a", "setup-runtime", 0, "passed"), Stage("b", "artefact", 1, "passed")}}},
       {},
       0},
      {"unknown task still counts",
       {{"t9", {Stage("a", "postrun", 5, "skipped"), Stage("b", "test_discovery", 6, "error")}}},
       {{"postrun", {1, 1}}, {"test_discovery", {1, 0}}},
       0},
      {"an order counted for one type is not counted again for another",
       {{"t1", {Stage("a", "prerun", 2, "passed"), Stage("b", "postrun", 2, "passed")}}},
       {{"prerun", {1, 1}}},
       2},
  };
  for (const auto& c : cases) {
    JobDetailedSummary s;
    // Two tasks, so the test can check that stages attach only to the task with the matching ID
    // and t2 stays empty.
    s.Tasks.resize(2);
    s.Tasks[0].ID = "t1";
    s.Tasks[1].ID = "t2";
    auto got = UpdateWithStages(s, c.stages);
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> flat;
    for (const auto& [type, n] : got) flat[type] = {n.TotalStages, n.PassStages};
    EXPECT_EQ(flat, c.want) << c.name;
    EXPECT_EQ(s.Tasks[0].Stages.size(), c.attached) << c.name;
    EXPECT_TRUE(s.Tasks[1].Stages.empty()) << c.name;
  }
}

// Append keeps insertion order, and each element exposes First and Second.
TEST(Pairs, AppendKeepsOrder) {
  Pairs<std::string, std::string> rows;
  rows.Append("a", "1");
  rows.Append("b", "2");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].First, "b");
  EXPECT_EQ(rows[1].Second, "2");
}

}  // namespace
}  // namespace cindral::jobmanager::model
