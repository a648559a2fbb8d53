// The end-of-job summary: its printed rows, "result.json" and its saving.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "pkg/errs/errs.h"
#include "pkg/jobmanager/summary.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::jobmanager {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using model::JobSummary;
using model::StageStats;

// Arguments follow the aggregate's field order, failed percent then passed percent then stage
// count, which is also the key order the encoder writes for each stage.
StageStats Stats(float failed, float passed, std::int64_t total) { return StageStats{failed, passed, total}; }

// Styling is forced on before each test and the override is cleared after, so the expected colour
// codes do not depend on the terminal that runs the tests.
class SummaryRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { terminal::OverrideStylingForTesting(true); }
  void TearDown() override { terminal::OverrideStylingForTesting(std::nullopt); }
  // Returns the value of the first row with this label; a missing label records a non-fatal
  // failure and returns an empty string, so the caller's own check fails too.
  std::string Value(const SummaryRows& rows, const std::string& key) {
    for (const auto& r : rows)
      if (r.First == key) return r.Second;
    ADD_FAILURE() << "no row " << key;
    return "";
  }
  // Both helpers run with styling forced on, but ci_ renders values without the styling codes, as
  // the last check of the first test shows.
  terminal::TerminalHelper styled_{nullptr, false};
  terminal::TerminalHelper ci_{nullptr, true};
};

TEST_F(SummaryRowsTest, PercentagesAndTheirColours) {
  const std::string red = "\x1b[91m", green = "\x1b[92m", reset = "\x1b[0m";
  JobSummary none;
  none.Status = "completed";
  auto rows = jobSummaryKV(none, styled_);
  // With no stage info the table still has 14 rows; rows 5 to 12 are the eight percentage rows,
  // and all of them read an uncoloured 0.00%.
  ASSERT_EQ(rows.size(), 14u);
  for (size_t i = 5; i < 13; ++i) EXPECT_EQ(rows[i].Second, "0.00%") << rows[i].First;
  EXPECT_EQ(Value(rows, "Total Stages"), "0");

  JobSummary some;
  some.Status = "failed";
  some.JobTestExecutionTime = "3m";
  // Pass and fail figures for the test, discovery and pre rows come from the "scenario",
  // "test_discovery" and "prerun" entries; no entry feeds the post rows, so they stay at 0.00%.
  some.TotalStageInfo = std::map<std::string, StageStats>{
      {"scenario", Stats(100.f / 3, 200.f / 3, 3)},
      {"test_discovery", Stats(0, 100, 2)},
      {"prerun", Stats(100, 0, 1)},
      {"setup-runtime", Stats(0, 100, 4)},  // counted in the total only
  };
  some.FailedTasks = 2;
  some.TotalTime = 90'500'000'000;
  rows = jobSummaryKV(some, styled_);
  // 66.666664 rounds to 66.67% and stays plain, while 100.00% passes are green and any non-zero
  // failure is red.
  EXPECT_EQ(Value(rows, "Pass test stage percentage"), "66.67%");
  EXPECT_EQ(Value(rows, "Failed test stage percentage"), red + "33.33%" + reset);
  EXPECT_EQ(Value(rows, "Pass discovery stage percentage"), green + "100.00%" + reset);
  EXPECT_EQ(Value(rows, "Failed discovery stage percentage"), "0.00%");
  EXPECT_EQ(Value(rows, "Pass pre stage percentage"), "0.00%");
  EXPECT_EQ(Value(rows, "Failed pre stage percentage"), red + "100.00%" + reset);
  EXPECT_EQ(Value(rows, "Pass post stage percentage"), "0.00%");
  // Every entry's TotalStage is summed, setup-runtime included: 3 + 2 + 1 + 4 = 10.
  EXPECT_EQ(Value(rows, "Total Stages"), "10");
  EXPECT_EQ(Value(rows, "Failed Tasks"), "2");
  // TotalTime is in nanoseconds: 90,500,000,000 ns is 90.5 s, printed as 1m30.5s.
  EXPECT_EQ(Value(rows, "Job Duration Time"), "1m30.5s");
  // The execution time is red for a "failed" job and green for a "Skipped" one, as the next check
  // shows.
  EXPECT_EQ(Value(rows, "Test Execution Time"), red + "3m" + reset);
  some.Status = "Skipped";
  EXPECT_EQ(Value(jobSummaryKV(some, styled_), "Test Execution Time"), green + "3m" + reset);
  EXPECT_EQ(Value(jobSummaryKV(some, ci_), "Failed test stage percentage"), "33.33%");
}

TEST_F(SummaryRowsTest, ValuesStartInOneColumn) {
  JobSummary s;
  s.Status = "failed";
  s.JobTestExecutionTime = "1s";
  s.TotalStageInfo = std::map<std::string, StageStats>{{"scenario", Stats(50, 50, 2)}};
  for (auto* th : {&styled_, &ci_}) {
    fakeservice::CaptureLogger log;
    JobSummaryManager(&log, th, nullptr).PrettyPrint(s);
    auto lines = log.Lines();
    // One heading line, the 14 rows and a closing empty line make 16 lines.
    ASSERT_EQ(lines.size(), 16u);
    // The heading is the helper's own status text, padded by a newline on each side.
    EXPECT_EQ(lines.front().second, "\n" + th->JobStatus("failed", true) + "\n");
    EXPECT_EQ(lines.back().second, "");
    for (size_t i = 1; i < 15; ++i) {
      std::string plain = lines[i].second;
      // Without the styling codes every value starts after 42 characters.
      for (size_t at; (at = plain.find("\x1b[")) != std::string::npos;) plain.erase(at, plain.find('m', at) - at + 1);
      // After the codes are stripped, each row has a four-space indent and padding up to column
      // 41, and its value starts at column 42, whichever helper printed it.
      ASSERT_GT(plain.size(), 42u) << plain;
      EXPECT_EQ(plain.substr(0, 4), "    ");
      EXPECT_NE(plain[42], ' ') << plain;
      EXPECT_EQ(plain[41], ' ') << plain;
    }
    // Row index 6 is "Failed discovery stage percentage". The label runs straight into its padding
    // only in the ci_ output; in the styled output, styling codes sit between them.
    EXPECT_EQ(lines[7].second.find("Failed discovery stage percentage:    ") != std::string::npos, th == &ci_);
  }
}

// Builds a record that covers the encoder's edge cases: the characters <, > and & in strings, a
// fractional second with an offset, a control byte, a byte that is not valid UTF-8, a task with no
// stages and an engaged but empty id list.
model::JobDetailedSummary Sample() {
  model::JobDetailedSummary s;
  s.ID = "job-<1>&";
  s.CreatedAt = *utils::ServiceTime::Parse("2024-03-01T10:00:00.500+05:30");
  s.StartTime = *utils::ServiceTime::Parse("2024-03-01T04:30:01Z");
  // An empty tunnel name is still written out. The second task's empty status and remark do not
  // appear in the expected output.
  s.TunnelName = "";
  s.Summary.TotalTime = 1500000000;
  s.Summary.Status = "completed";
  s.Summary.JobLink = "http://x/cindral/task?jobId=1&a=<b>";
  s.Summary.TotalStageInfo = std::map<std::string, StageStats>{{"scenario", Stats(100.f / 3, 200.f / 3, 3)},
                                                               {"prerun", Stats(0, 100, 1)}};
  model::TaskSummary t;
  t.ID = "t1";
  t.Status = "completed";
  t.Remark = "line\none \"quoted\" \x01";
  t.GroupNumber = 1;
  model::TaskStageSummary st;
  st.ID = "s1";
  st.Type = "scenario";
  st.Name = "résumé\xff";
  st.RetryNumber = 1;
  st.Order = 2;
  st.TaskNumber = 1;
  t.Stages.push_back(st);
  s.Tasks.push_back(t);
  model::TaskSummary bare;
  bare.ID = "t2";
  s.Tasks.push_back(bare);
  // An engaged empty list encodes as [], while the unset list in the empty record below encodes as
  // null.
  s.TestIds = std::vector<std::string>{};
  return s;
}

TEST(ResultFileTest, EncodesTheRecordsInTheirOwnForm) {
  // Stage keys come out sorted and the indent is four spaces. The float thirds print as 33.333332
  // and 66.666664, and a time with a fractional second keeps its offset and drops trailing zeros
  // (.500 becomes .5).
  const std::string want = R"({
    "id": "job-\u003c1\u003e\u0026",
    "created_at": "2024-03-01T10:00:00.5+05:30",
    "update_at": "0001-01-01T00:00:00Z",
    "global_timeout": 0,
    "tunnel_name": "",
    "start_time": "2024-03-01T04:30:01Z",
    "end_time": "0001-01-01T00:00:00Z",
    "summary": {
        "total_time": 1500000000,
        "execution_time": 0,
        "total_tasks": 0,
        "build_time_consumed": 0,
        "jobTestExecutionTime": "",
        "failed_tasks": 0,
        "total_stage_info": {
            "prerun": {
                "StageFailedPercent": 0,
                "StagePassPercent": 100,
                "TotalStage": 1
            },
            "scenario": {
                "StageFailedPercent": 33.333332,
                "StagePassPercent": 66.666664,
                "TotalStage": 3
            }
        },
        "status": "completed",
        "job_link": "http://x/cindral/task?jobId=1\u0026a=\u003cb\u003e"
    },
    "tasks": [
        {
            "id": "t1",
            "status": "completed",
            "remark": "line\none \"quoted\" \u0001",
            "debug": false,
            "created_at": "0001-01-01T00:00:00Z",
            "update_at": "0001-01-01T00:00:00Z",
            "start_time": "0001-01-01T00:00:00Z",
            "end_time": "0001-01-01T00:00:00Z",
            "group_number": 1,
            "stages": [
                {
                    "id": "s1",
                    "type": "scenario",
                    "name": "résumé\ufffd",
                    "iteration": 1,
                    "link": "",
                    "created_at": "0001-01-01T00:00:00Z",
                    "started_at": "0001-01-01T00:00:00Z",
                    "updated_at": "0001-01-01T00:00:00Z",
                    "order": 2,
                    "task_number": 1
                }
            ]
        },
        {
            "id": "t2",
            "debug": false,
            "created_at": "0001-01-01T00:00:00Z",
            "update_at": "0001-01-01T00:00:00Z",
            "start_time": "0001-01-01T00:00:00Z",
            "end_time": "0001-01-01T00:00:00Z",
            "group_number": 0,
            "stages": null
        }
    ],
    "test_ids": []
})";
  auto got = EncodeJobSummary(Sample());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);

  model::JobDetailedSummary empty;
  got = EncodeJobSummary(empty);
  ASSERT_TRUE(got);
  // In a default record the stage map is null but the tasks are [], and the output ends with the
  // closing brace and no newline.
  EXPECT_NE(got->find("\"total_stage_info\": null,"), std::string::npos);
  EXPECT_NE(got->find("\"tasks\": [],"), std::string::npos);
  EXPECT_TRUE(got->ends_with("\"test_ids\": null\n}"));
  // An engaged map with no entries gives {} instead of null.
  empty.Summary.TotalStageInfo.emplace();
  EXPECT_NE(EncodeJobSummary(empty)->find("\"total_stage_info\": {},"), std::string::npos);
  // A NaN percentage makes encoding fail, and it yields no text.
  empty.Summary.TotalStageInfo->emplace("x", Stats(std::numeric_limits<float>::quiet_NaN(), 0, 1));
  EXPECT_FALSE(EncodeJobSummary(empty));
}

TEST(ResultFileTest, SavedBesideTheTargetAndReplaced) {
  testsupport::TempDir dir;
  config::Config cfg;
  cfg.TargetDirectory = dir.str();
  fakeservice::CaptureLogger log;
  terminal::TerminalHelper th(&log, true);
  JobSummaryManager jsm(&log, &th, &cfg);
  const fs::path result = dir.path() / ".cindral" / "result.json";

  // A falsy error means success. The work folder does not exist in the fresh temp directory, so
  // the save has to create it.
  ASSERT_FALSE(jsm.SaveJobSummary(Sample())) << "a missing work folder is made";
  EXPECT_EQ(ReadFile(result), *EncodeJobSummary(Sample()));

  model::JobDetailedSummary other;
  other.ID = "second";
  ASSERT_FALSE(jsm.SaveJobSummary(other));
  // The second save leaves exactly the second record's bytes in the file, and the folder holds one
  // entry, so no temporary file from the write remains.
  EXPECT_EQ(ReadFile(result), *EncodeJobSummary(other)) << "the old result is replaced, not appended to";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / ".cindral"), fs::directory_iterator()), 1)
      << "no temporary file stays behind";
}

TEST(ResultFileTest, FailedSavesKeepTheLastResult) {
  testsupport::TempDir dir;
  // The work folder cannot be made: a file has its name.
  std::ofstream(dir.path() / "blocked") << "x";
  // A regular file stands where the work folder should be, so the save reports the folder-creation
  // code.
  EXPECT_EQ(errs::CodeOf(saveJobSummaryAt("{}", (dir.path() / "blocked" / "result.json").string())),
            "ERR::OS::CRT_DIR");

  // The result's place is taken by a folder that the rename cannot replace.
  fs::create_directories(dir.path() / "w" / "result.json" / "inner");
  // A non-empty folder sits at the target name, so the final rename fails and the write code is
  // reported.
  errs::error err = saveJobSummaryAt("{}", (dir.path() / "w" / "result.json").string());
  EXPECT_EQ(errs::CodeOf(err), "ERR::OS::WRITE") << err.Text();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "w"), fs::directory_iterator()), 1)
      << "the temporary file is removed";
  // The failed save leaves the existing folder and its contents in place.
  EXPECT_TRUE(fs::is_directory(dir.path() / "w" / "result.json" / "inner"));
}

}  // namespace
}  // namespace cindral::jobmanager
