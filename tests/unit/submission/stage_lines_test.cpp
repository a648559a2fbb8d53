/*
 * Unit tests for the stage-line helpers and for StageLineWriter. They cover StageTotal's count of
 * expected stages, StageRunTime's rounding, and the styled marks and line bodies. StageLineWriter
 * takes each stage update through Handle, prints a line for a settled stage that has a log link
 * and keeps the progress caption, the counts and the per-task lists. Each writer test feeds a
 * sequence of TaskStage values built by Stage and reads the lines back from a CaptureLogger or
 * from captured standard output. The order of the feeds matters, because only a stage's first
 * settled event is kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakeservice/client_seam.h"
#include "pkg/core/models/job_record.h"
#include "pkg/taskstagemanager/stage_lines.h"
#include "pkg/taskstagemanager/stage_total.h"
#include "pkg/utils/service_time.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::taskstagemanager {
namespace {

using fakeservice::CaptureLogger;
using lumber::Level;

// Builds a ServiceTime a given number of seconds after a fixed base, so cases differ only in their
// offsets; At(65) minus At(0) is 65 seconds.
utils::ServiceTime At(std::int64_t sec, std::int32_t nsec = 0) {
  return utils::ServiceTime::FromUnix(1'700'000'000 + sec, nsec);
}

// Every stage from this helper runs from At(0) to At(65) in group 1, so its run time reads 1m5s
// unless a test changes StartedAt or UpdatedAt. The default link is not empty, so a settled stage
// qualifies for a line.
TaskStage Stage(std::string id, std::string task, std::string type, std::string status, std::string name = "Run tests",
                std::string link = "https://logs/x") {
  TaskStage s;
  s.ID = std::move(id);
  s.Task = std::move(task);
  s.Type = std::move(type);
  s.Status = std::move(status);
  s.Name = std::move(name);
  s.Link = std::move(link);
  s.GroupNumber = 1;
  s.StartedAt = At(0);
  s.UpdatedAt = At(65);
  return s;
}

// A job whose discovery mode is static, the only kind for which the cases below expect StageTotal
// to give a count rather than -1.
models::BriselYamlConfig StaticJob() {
  models::BriselYamlConfig job;
  job.TestDiscovery["mode"] = "static";
  return job;
}

TEST(StageTotal, StaticJobsCountTestsAndTheStagesOfTasksRunningAtOnce) {
  struct Case {
    const char* name;
    std::size_t v3_tests;
    std::vector<std::size_t> groups;
    std::int64_t concurrency;
    bool data_file, pre, runtime, post;
    std::int64_t want;
  };
  // Each want follows the formula in its case's comment. For the first case, 10 listed tests plus
  // min(2, 3 groups) = 2 tasks times 4 per-task stages gives 18. The second falls back to summing
  // group sizes: 6 + 3 = 9.
  const Case cases[] = {
      // 10 + min(2, 3) x (1 data file + pre + 1 + post)
      {"tests from the version-3 list", 10, {1, 1, 1}, 2, true, true, false, true, 18},
      // (2 + 3 + 1) + min(5, 3) x 1
      {"group sizes when that list is empty", 0, {2, 3, 1}, 5, false, false, false, false, 9},
      // 4 + min(3, 2) x (runtime + 1)
      {"runtime counted once per task", 4, {2, 2}, 3, false, false, true, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::BriselYamlConfig job = StaticJob();
    job.TestDiscoveryResultV3.assign(c.v3_tests, "t");
    for (std::size_t n : c.groups) job.TestDiscoveryResult2D.emplace_back(n, "t");
    job.Concurrency = c.concurrency;
    if (c.data_file) job.DataJSONPath = {"data.json"};
    if (c.pre) job.Pre = {"npm ci"};
    if (c.runtime) {
      models::Runtime java;
      java.Language = "java";
      job.Runtime.push_back(java);
    }
    if (c.post) job.Post = {"cat out"};
    EXPECT_EQ(StageTotal(job), c.want);
  }
  // A dynamic job and a job with no discovery mode both yield -1, even when tests are listed.
  models::BriselYamlConfig dynamic;
  dynamic.TestDiscovery["mode"] = "dynamic";
  dynamic.TestDiscoveryResultV3 = {"a", "b"};
  EXPECT_EQ(StageTotal(dynamic), -1);
  EXPECT_EQ(StageTotal(models::BriselYamlConfig{}), -1);
}

TEST(StageLines, RunTimeRoundsToWholeSecondsAndIgnoresUnsetTimes) {
  struct Case {
    utils::ServiceTime start, end;
    const char* want;
  };
  // Rounding is half away from zero: 1.5 s gives 2s, and 0.5 s minus 2 s, which is -1.5 s, gives
  // -2s. A zero ServiceTime at either end gives 0s.
  const Case cases[] = {
      {At(0), At(0), "0s"},
      {At(0), At(45), "45s"},
      {At(0), At(65), "1m5s"},
      {At(0), At(7203), "2h0m3s"},
      {At(0), At(1, 500'000'000), "2s"},      // a half goes up
      {At(0), At(1, 499'999'999), "1s"},
      {At(2), At(0, 500'000'000), "-2s"},     // and away from zero below it
      {utils::ServiceTime{}, At(30), "0s"},  // never started: not minus 292 years
      {At(30), utils::ServiceTime{}, "0s"},
  };
  for (const Case& c : cases) {
    TaskStage s = Stage("s", "t", "scenario", "completed");
    s.StartedAt = c.start;
    s.UpdatedAt = c.end;
    EXPECT_EQ(StageRunTime(s), c.want);
  }
}

// Forces styling on for each test and restores the default afterwards, so the escape sequences
// appear whatever terminal the tests run on.
class StyledTerminal : public testing::Test {
 protected:
  void SetUp() override { terminal::OverrideStylingForTesting(true); }
  void TearDown() override { terminal::OverrideStylingForTesting(std::nullopt); }
  CaptureLogger logger_;
  terminal::TerminalHelper th_{&logger_, false};
};

TEST_F(StyledTerminal, MarksAndTheFaintRetryNote) {
  struct Case {
    const char* status;
    const char* mark;
  };
  // Completed and passed share one mark, skipped and ignored share another, and each of the four
  // failing statuses gets the x mark.
  const Case cases[] = {
      {"completed", "\x1b[32m✔\x1b[0m"},   {"passed", "\x1b[32m✔\x1b[0m"},   {"skipped", "\x1b[30m✔\x1b[0m"},
      {"ignored", "\x1b[30m✔\x1b[0m"},     {"orvik_error", "\x1b[91mx\x1b[0m"}, {"timeout", "\x1b[91mx\x1b[0m"},
      {"failed", "\x1b[91mx\x1b[0m"},      {"stopped", "\x1b[91mx\x1b[0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(StageMark(th_, c.status), c.mark) << c.status;

  TaskStage s = Stage("s", "t", "scenario", "failed");
  s.GroupNumber = 3;
  s.RetryNumber = 2;
  // With group 3 and retry 2, the body is the group in brackets, then a faint retry note, then the
  // faint name with its run time. At retry 0 the note goes but its spaces stay, leaving two spaces
  // after the bracket.
  EXPECT_EQ(StageLineBody(th_, s), "[3] \x1b[2m {retry 2}\x1b[0m \x1b[2mRun tests (1m5s)\x1b[0m");
  s.RetryNumber = 0;
  EXPECT_EQ(StageLineBody(th_, s), "[3]  \x1b[2mRun tests (1m5s)\x1b[0m");
}

// A run of updates through the writer, colours off, lines read back from the
// logger (a job without a stage total) or standard output (a static job).
class StageLineWriterTest : public testing::Test {
 protected:
  CaptureLogger logger_;
  terminal::TerminalHelper th_{&logger_, true};

  // Keeps only info-level text, which is where a job without a stage total prints its stage lines.
  std::vector<std::string> InfoLines() const {
    std::vector<std::string> out;
    for (const auto& [level, text] : logger_.Lines()) {
      if (level == Level::kInfo) out.push_back(text);
    }
    return out;
  }
};

TEST_F(StageLineWriterTest, OnlySettledStagesWithALogGetALineAndTheCaptionCountsThem) {
  models::BriselYamlConfig job;  // no stage total
  StageLineWriter w(th_, job);
  std::vector<std::string> hooked;
  // The hook runs only for stages that get a line, and always with a live progress bar.
  auto hook = [&](const TaskStage& s, const terminal::Progress& bar) {
    EXPECT_TRUE(bar.bar);
    hooked.push_back(s.ID);
  };
  std::stop_source run;
  auto feed = [&](const TaskStage& s) { w.Handle(s, run.get_token(), hook); };

  // Stage a goes in-progress and then completed but counts once. Stage b is a failed 3-second
  // retry, printed with its retry note.
  feed(Stage("a", "t1", "scenario", "in-progress"));
  feed(Stage("a", "t1", "scenario", "completed"));
  EXPECT_EQ(w.CurrentProgress().bar->Description(), "1/1 stages completed");
  TaskStage retried = Stage("b", "t1", "scenario", "failed");
  retried.RetryNumber = 1;
  retried.UpdatedAt = At(3);
  feed(retried);
  EXPECT_EQ(w.CurrentProgress().bar->Description(), "2/2 stages completed");

  // Of stages c to g, only g gets a line. Stage c had no link on its first settled event, and its
  // second event is ignored. The artefact and cache-upload types are never shown. Stage f's queued
  // event uses up its one handling. The caption 3/7 is shown lines over handled stages.
  feed(Stage("c", "t1", "prerun", "completed", "Setup", ""));        // no link yet
  feed(Stage("c", "t1", "prerun", "completed", "Setup"));            // handled already
  feed(Stage("d", "t1", "artefact", "completed", "Upload"));         // never shown
  feed(Stage("e", "t2", "cache-upload", "passed", "Cache"));         // never shown
  feed(Stage("f", "t2", "scenario", "queued"));                      // handled with an unknown status
  feed(Stage("f", "t2", "scenario", "completed"));                   // so never shown
  feed(Stage("g", "t2", "postrun", "skipped", "Teardown 100%"));  // a name is never a format
  EXPECT_EQ(w.CurrentProgress().bar->Description(), "3/7 stages completed");

  EXPECT_EQ(InfoLines(), (std::vector<std::string>{"✔ [1]  Run tests (1m5s)\n", "x [1]  {retry 1} Run tests (3s)\n",
                                                   "✔ [1]  Teardown 100% (1m5s)\n"}));
  EXPECT_EQ(hooked, (std::vector<std::string>{"a", "b", "g"}));
  EXPECT_EQ(w.HandledCount(), 7);
  EXPECT_EQ(w.ShownCount(), 3u);
  EXPECT_EQ(w.Total(), -1);

  // Lists keep every handled stage per task in handling order: t1 holds a, b, c and d, and t2
  // holds e, f and g.
  StageLists lists = w.Lists();
  ASSERT_EQ(lists["t1"].size(), 4u);
  EXPECT_EQ(lists["t1"][2].ID, "c");
  EXPECT_EQ(lists["t1"][2].Link, "") << "a stage's first settled event is the one kept";
  EXPECT_EQ(lists["t2"].size(), 3u);
  EXPECT_EQ(lists["t2"][1].Status, "queued");
  w.StopProgress();
}

TEST_F(StageLineWriterTest, StaticJobsIndentTheLineAndCountAgainstTheTotal) {
  models::BriselYamlConfig job = StaticJob();
  job.TestDiscoveryResultV3 = {"a", "b"};
  job.TestDiscoveryResult2D = {{"a"}, {"b"}};
  job.Concurrency = 1;
  StageLineWriter w(th_, job);
  // Two listed tests plus min(1, 2 groups) times one scenario stage per task gives 3.
  ASSERT_EQ(w.Total(), 3);  // 2 tests + 1 x the one test stage per task
  std::stop_source run;

  // In-progress events of kinds the total did not foresee each add one stage;
  // those of the counted kinds add nothing.
  for (int i = 0; i < 3; ++i) w.Handle(Stage("x", "t1", "lambda-hook", "in-progress"), run.get_token());
  w.Handle(Stage("s", "t1", "scenario", "in-progress"), run.get_token());
  w.Handle(Stage("p", "t1", "prerun", "in-progress"), run.get_token());
  // The three lambda-hook events added 3 to the starting 3, even though they share one id. The
  // scenario and prerun events added nothing, giving 6.
  EXPECT_EQ(w.Total(), 6);

  testing::internal::CaptureStdout();
  w.Handle(Stage("s", "t1", "scenario", "passed"), run.get_token());
  std::string out = testing::internal::GetCapturedStdout();
  // Static jobs write to standard output with a four-space indent, and the bar's maximum follows
  // the grown total.
  EXPECT_EQ(out, "    ✔ [1]  Run tests (1m5s)\n");
  EXPECT_EQ(w.CurrentProgress().bar->Description(), "1/6 stages completed");
  EXPECT_EQ(w.CurrentProgress().bar->Max(), 6);
  EXPECT_TRUE(InfoLines().empty()) << "a static job's lines go to standard output only";
  w.StopProgress();
}

// CompletedStageCount counts distinct tasks with a shown scenario stage. The second t1 scenario
// adds nothing, and the t2 prerun is not a scenario. The t2 timeout scenario makes the count 2.
TEST_F(StageLineWriterTest, CompletedStageCountCountsTasksWhoseScenarioWasShown) {
  models::BriselYamlConfig job;
  StageLineWriter w(th_, job);
  std::stop_source run;
  EXPECT_EQ(w.CompletedStageCount(), 0);
  w.Handle(Stage("a", "t1", "scenario", "completed"), run.get_token());
  w.Handle(Stage("b", "t1", "scenario", "failed"), run.get_token());
  EXPECT_EQ(w.CompletedStageCount(), 1);
  w.Handle(Stage("c", "t2", "prerun", "completed"), run.get_token());
  EXPECT_EQ(w.CompletedStageCount(), 1) << "only scenario stages count";
  w.Handle(Stage("d", "t2", "scenario", "timeout"), run.get_token());
  EXPECT_EQ(w.CompletedStageCount(), 2);
  w.StopProgress();
}

}  // namespace
}  // namespace cindral::taskstagemanager
