// The downloads after a job: artefacts, reports and artefact archives, through
// the built binary against the stand-in service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakeservice/fakeservice.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "download_run_support.h"
#include "validate_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

const fs::path kScenarios = fs::path(CINDRAL_FIXTURES) / "submission";
// Job identifier from which these tests build the job, report and archive routes that they
// override and count.
constexpr const char* kJob = "7c1e5a20-3b9f-4d2e-8f60-1a2b3c4d5e6f";

// Maps each file's path below root to its content, so comparing whole maps makes any extra,
// missing or differing file a failure.
std::map<std::string, std::string> Tree(const fs::path& root) { return testsupport::FilesBelow(root); }

class DownloadsTest : public DownloadRunTest {
 protected:
  // Passes the base fixture its temporary-directory prefix; the service, home folder, project copy
  // and runs all come from DownloadRunTest.
  DownloadsTest() : DownloadRunTest("cindral-downloads") {}
};

TEST_F(DownloadsTest, ArtefactLayouts) {
  struct Case {
    const char* name;
    std::string job;
    std::map<std::string, std::string> want;
  };
  // The three layouts of the same two task logs. By default each task's files sit under its task
  // number (2 and 3). With mergeArtifacts the trees join, and the second, clashing file takes that
  // task's number as a suffix (run-3.log). Adding taskIdentifierInNonConflictingArtefacts suffixes
  // every file, so task-1's file becomes run-2.log as well.
  const Case cases[] = {
      {"per task number", "",
       {{"2/logs/run.log", "run log of task-1\n"}, {"3/logs/run.log", "run log of task-2\n"}}},
      {"merged", "mergeArtifacts: true\n",
       {{"logs/run.log", "run log of task-1\n"}, {"logs/run-3.log", "run log of task-2\n"}}},
      {"merged with task numbers", "mergeArtifacts: true\ntaskIdentifierInNonConflictingArtefacts: true\n",
       {{"logs/run-2.log", "run log of task-1\n"}, {"logs/run-3.log", "run log of task-2\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Use clears the routes and the request log, so each case's request counts start at zero and
    // the override below is laid over a fresh scenario.
    Use("artifacts-project", "artifacts.json", c.job);
    // One link on another name of the host: not one of the service's hosts.
    svc_.Set("GET", "/tovald/v1.0/artefacts/task-2",
             Reply(200, R"({"status":"success","data":["http://localhost:)" + std::to_string(svc_.Port()) +
                            R"(/files/task-2/logs/run.log"]})"));
    auto r = Cindral({"--download-artifacts"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "Downloading artifacts...")) << r.out;
    EXPECT_EQ(Tree(Project() / "artifacts"), c.want) << r.out;
    // Credentials go only to the service's own host. Task-1's link carries Basic auth with the
    // run's user and key. Task-2's link reaches the same server through localhost, yet it must
    // carry no Authorization header at all. Each link is fetched exactly once.
    auto own = svc_.RequestsTo("GET", "/files/task-1/logs/run.log");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].BasicAuth(), std::make_pair(std::string("e2e-user"), std::string("e2e-key")));
    auto other = svc_.RequestsTo("GET", "/files/task-2/logs/run.log");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].Header("Authorization"), "");
  }
}

TEST_F(DownloadsTest, MergedAndStrippedFoldersAreFlattened) {
  // stripParentDirectory drops the folder between logs and a.txt, so three files want logs/a.txt.
  // Task-2's file keeps the plain name, and task-1's two files take _1 and _2 in link order, x
  // before y.
  Use("artifacts-project", "artifacts.json", "mergeArtifacts: true\nstripParentDirectory: true\n");
  svc_.Set("GET", "/tovald/v1.0/artefacts/task-1",
           Reply(200, R"({"data":["{{base_url}}/files/task-1/logs/x/a.txt","{{base_url}}/files/task-1/logs/y/a.txt"]})"));
  svc_.Set("GET", "/tovald/v1.0/artefacts/task-2", Reply(200, R"({"data":["{{base_url}}/files/task-2/logs/a.txt"]})"));
  svc_.Set("GET", "/files/task-1/logs/x/a.txt", Reply(200, "x").Type("text/plain"));
  svc_.Set("GET", "/files/task-1/logs/y/a.txt", Reply(200, "y").Type("text/plain"));
  svc_.Set("GET", "/files/task-2/logs/a.txt", Reply(200, "top").Type("text/plain"));
  auto r = Cindral({"--download-artifacts"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Tree(Project() / "artifacts"),
            (std::map<std::string, std::string>{{"logs/a.txt", "top"}, {"logs/a_1.txt", "x"}, {"logs/a_2.txt", "y"}}))
      << r.out;
  // No stripped folder is left behind.
  EXPECT_FALSE(fs::exists(Project() / "artifacts" / "logs" / "x"));
}

TEST_F(DownloadsTest, ArtefactLinkFaults) {
  // The first link of the first task answers 404: it leaves no file and is
  // logged without its signature; every other link of both tasks is saved,
  // and the end says how many failed.
  Use("artifacts-project", "artifacts.json");
  // Two signed links for task-1, both with the same sig query. Together with task-2's one saved
  // link, this makes the 3 in the summary line.
  svc_.Set("GET", "/tovald/v1.0/artefacts/task-1",
           Reply(200, R"({"status":"success","data":["{{base_url}}/files/task-1/logs/gone.log?sv=2&sig=S1GNATURE",
                          "{{base_url}}/files/task-1/logs/run.log?sv=2&sig=S1GNATURE"]})"));
  // Forever keeps the 404 for every attempt at gone.log, so no retry can rescue that link.
  svc_.Set("GET", "/files/task-1/logs/gone.log", Reply(404, "no such artefact").Forever());
  auto r = Cindral({"--download-artifacts", "--verbose"});
  // A failed link is reported but does not change the exit code.
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Unable to download artefact link " + svc_.BaseURL() + "/files/task-1/logs/gone.log: "))
      << r.out;
  EXPECT_TRUE(Has(r.out, "1 of 3 artefact link(s) failed")) << r.out;
  EXPECT_TRUE(Has(r.out, "Error in downloading the job artifacts.")) << r.out;
  EXPECT_EQ(Tree(Project() / "artifacts"), (std::map<std::string, std::string>{
                                               {"2/logs/run.log", "run log of task-1\n"},
                                               {"3/logs/run.log", "run log of task-2\n"}}));
  // Both the console and the log file are searched: neither the sig query, its value nor the
  // account key may appear, even with --verbose.
  for (const std::string& text : {r.out, LogFile()}) {
    EXPECT_FALSE(Has(text, "sig=")) << text;
    EXPECT_FALSE(Has(text, "S1GNATURE")) << text;
    EXPECT_FALSE(Has(text, "e2e-key")) << text;
  }

  // A body cut once mid-transfer is fetched again in full.
  Use("artifacts-project", "artifacts.json");
  // The first reply is cut after 5 bytes and the second is whole. The saved file must hold the
  // full text, and the route must see exactly two requests.
  svc_.Set("GET", "/files/task-1/logs/run.log", {Reply(200, "run log of task-1\n").Truncate(5), Reply(200, "run log of task-1\n")});
  r = Cindral({"--download-artifacts"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(testsupport::ReadFile(Project() / "artifacts" / "2" / "logs" / "run.log"), "run log of task-1\n");
  EXPECT_EQ(svc_.RequestsTo("GET", "/files/task-1/logs/run.log").size(), 2u);
}

// A task whose artefact requests fail (a server error that outlasts the
// retries, a reply that does not decode) costs only its own artefacts: the
// failure is an error line on the console (not a terminal here) that names the
// task and the cause, the next task's artefacts are fetched, the end says which
// task is missing, and the exit code still follows the job (completed: 0).
TEST_F(DownloadsTest, ATaskWhoseArtefactRequestsFailCostsOnlyItsOwnArtefacts) {
  struct Case {
    const char* name;
    bool demo;  // the demonstration's job (version "0.1"), else a version "0.0" job
    std::string route;
    Reply reply;
    std::string cause;
    fs::path kept;  // task-2's artefact, below the artefacts folder
    std::string content;
  };
  // The demo cases break one of task-1's lookups in the demonstration job (its folder link or its
  // task number). The other cases break task-1's link list in the version 0.0 job. Each case pairs
  // the route with the cause text that the error line must carry.
  const Case cases[] = {
      {"folder link, server error", true, "/logistics/v1.0/artefacts/task-1/path", Reply(500, "{}").Forever(),
       "Facing problem in connecting with LOGISTICS_HOST", fs::path("results") / "2" / "search.txt",
       "search suite: 4 passed\n"},
      {"folder link, not decodable", true, "/logistics/v1.0/artefacts/task-1/path",
       Reply(200, R"({"data":7})").Forever(), "ERR::ART::POL", fs::path("results") / "2" / "search.txt",
       "search suite: 4 passed\n"},
      {"task number, server error", true, "/tovald/v1.0/task/task-1/number", Reply(503, "{}").Forever(),
       "Facing problem in connecting with TOVALD_HOST", fs::path("results") / "2" / "search.txt",
       "search suite: 4 passed\n"},
      {"link list, server error", false, "/tovald/v1.0/artefacts/task-1", Reply(500, "{}").Forever(),
       "Facing problem in connecting with TOVALD_HOST", fs::path("3") / "logs" / "run.log", "run log of task-2\n"},
      {"link list, not decodable", false, "/tovald/v1.0/artefacts/task-1", Reply(200, "[").Forever(),
       "ERR::DAR::PAR", fs::path("3") / "logs" / "run.log", "run log of task-2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.demo) UseDemo();
    else Use("artifacts-project", "artifacts.json");
    svc_.Set("GET", c.route, c.reply);
    auto r = Cindral({"--download-artifacts", "--exclude-external-binaries"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // LineWithAll wants one line holding the level, the cause and the task-1 message together, so
    // a cause printed on a separate line does not count.
    const std::string told =
        LineWithAll(r.out, {"error", c.cause, "Error in downloading the artifacts of task task-1."});
    EXPECT_NE(told, "") << r.out;
    // The failure line concerns task-1 alone.
    EXPECT_FALSE(Has(told, "task-2")) << told;
    EXPECT_NE(LineWithAll(r.out, {"error", "Artifacts of 1 of 2 task(s) not downloaded: task-1",
                                  "Error in downloading the job artifacts."}),
              "")
        << r.out;
    // Task-2's file is still saved with its content, so the failure did not stop the next task.
    EXPECT_EQ(ReadFile(Project() / "artifacts" / c.kept), c.content) << r.out;
  }
}

// A job whose final record cannot be read has tasks that are unknown, and
// its artefacts are asked for task by task: none is asked for, and the error
// line names the job file's artefacts as not downloaded, on the console and in
// the log file. The exit code still follows the job (completed: 0). (The
// demonstration's version "0.1" job: RoadFaultsTest.)
TEST_F(DownloadsTest, NoArtefactsOfAJobWhoseTasksAreUnknown) {
  Use("artifacts-project", "artifacts.json");
  // The job's final record answers 500 on every attempt, so its tasks cannot be listed.
  svc_.Set("GET", std::string("/tovald/v1.0/job/") + kJob, Reply(500, "{}").Forever());
  auto r = Cindral({"--download-artifacts"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::vector<std::string> told = {
      "error",
      std::string("Artifacts of every task not downloaded (logs): the tasks of job ") + kJob +
          " are unknown, as its final record could not be read",
      "Error in downloading the job artifacts."};
  EXPECT_NE(LineWithAll(r.out, told), "") << r.out;
  // The same line must also reach the log file, not only the console.
  EXPECT_NE(LineWithAll(LogFile(), told), "") << LogFile();
  // No per-task link list is requested, and no task folder is created.
  EXPECT_TRUE(svc_.RequestsTo("GET", "/tovald/v1.0/artefacts/task-1").empty());
  EXPECT_FALSE(fs::exists(Project() / "artifacts" / "2"));
}

TEST_F(DownloadsTest, ReportAfterProcessing) {
  Use("reports-project", "reports.json");
  auto r = Cindral({"--download-report"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Two requests reach the download route. The wait message appears exactly once, and the second
  // request carries type=default.
  EXPECT_EQ(Count(r.out, "Waiting for report processing to complete."), 1u) << r.out;
  EXPECT_TRUE(Has(r.out, "Job report downloaded successfully")) << r.out;
  EXPECT_EQ(testsupport::ReadFile(Project() / "reports" / "42" / "abc" / "html" / "index.html"),
            "<html><body>report</body></html>\n");
  auto asked = svc_.RequestsTo("GET", std::string("/logistics/v1.0/report/") + kJob + "/download");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].params.at("type"), "default");
}

TEST_F(DownloadsTest, ReportFailures) {
  struct Case {
    const char* name;
    std::string route;
    Reply reply;
    std::string shown;
  };
  // In the first case the report never leaves processing, which ends in the waiting timeout. In
  // the second, the job-number reply is swapped for one whose number is a JSON number, which must
  // end in ERR::RPT::POL. Either way the run exits 0, the error shows on the console or in the
  // log, and no report folder appears.
  const Case cases[] = {
      {"lasting processing", std::string("/logistics/v1.0/report/") + kJob + "/download",
       Reply(202, R"({"status":"processing"})").Forever(), "timeout waiting for report"},
      {"job number not a number", std::string("/tovald/v1.0/job/") + kJob + "/job-number",
       Reply(200, R"({"number":42})").Forever(), "ERR::RPT::POL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use("reports-project", "reports.json");
    svc_.Set("GET", c.route, c.reply);
    auto r = Cindral({"--download-report"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(r.out + LogFile(), c.shown)) << r.out;
    EXPECT_TRUE(Has(r.out + LogFile(), "Error in downloading the job report.")) << r.out;
    EXPECT_FALSE(fs::exists(Project() / "reports" / "42" / "abc"));
  }
}

TEST_F(DownloadsTest, RealDeviceReportUsesTheAccountButNeverShowsIt) {
  // Appending an android/espresso framework to cindral.yaml makes the run fetch its report from
  // the mobile-automation route and save it as XML under the job identifier.
  Use("reports-project", "reports.json", "framework:\n  name: android/espresso\n");
  const std::string route = std::string("/mobile-automation/api/v1/framework/jobs/") + kJob + "/report/";
  svc_.Set("GET", route, Reply(200, "<testsuite name=\"espresso\"/>").Type("application/xml"));
  auto r = Cindral({"--download-report", "--verbose"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(testsupport::ReadFile(Project() / "reports" / kJob / "report.xml"), "<testsuite name=\"espresso\"/>");
  auto seen = svc_.RequestsTo("GET", route);
  ASSERT_EQ(seen.size(), 1u);
  // The request carries the account as Basic auth. Yet with --verbose, neither the key nor the
  // route's path may show in the log, and the key may not show on the console.
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("e2e-user"), std::string("e2e-key")));
  const std::string log = LogFile();
  ASSERT_TRUE(Has(log, "Downloaded espresso report to")) << log;
  EXPECT_FALSE(Has(log, "e2e-key")) << log;
  EXPECT_FALSE(Has(log, "mobile-automation")) << log;
  EXPECT_FALSE(Has(r.out, "e2e-key")) << r.out;
}

TEST_F(DownloadsTest, ArchivesAfterTheArtefactsAreReady) {
  Use("artifacts-project", "artifacts-zip.json");
  auto r = Cindral({"--download-artifacts-zip"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Job artifacts zip downloaded successfully")) << r.out;
  const std::string polls = std::string("/tovald/v1.0/job/") + kJob + "/artefacts";
  // Exactly three status polls: the run polls until the scenario reports the artefacts ready, and
  // stops there.
  EXPECT_EQ(svc_.RequestsTo("GET", polls).size(), 3u);
  auto saved = Tree(Project() / "artifacts");
  ASSERT_EQ(saved.size(), 2u) << r.out;
  // The archives as served: ZIP files holding their entries.
  EXPECT_TRUE(saved["one.zip"].starts_with("PK\x03\x04"));
  EXPECT_TRUE(Has(saved["one.zip"], "first/artefact.txt"));
  EXPECT_TRUE(Has(saved["two.zip"], "second/artefact.txt"));
  // Of the archive routes, only the two .zip links are fetched; UPPER.ZIP and logs.tar get no
  // request.
  EXPECT_TRUE(svc_.RequestsTo("GET", "/archives/job/UPPER.ZIP").empty());
  EXPECT_TRUE(svc_.RequestsTo("GET", "/archives/job/logs.tar").empty());
  // Archive links, like the foreign artefact link above, get no Authorization header.
  EXPECT_EQ(svc_.RequestsTo("GET", "/archives/job/one.zip")[0].Header("Authorization"), "");
}

TEST_F(DownloadsTest, ArchiveFailures) {
  const std::string polls = std::string("/tovald/v1.0/job/") + kJob + "/artefacts";
  const std::string links = std::string("/logistics/v1.0/artefacts/") + kJob + "/user/download";
  struct Case {
    const char* name;
    std::string route;
    Reply reply;
    std::string shown;
    size_t polls;
  };
  // Expected poll counts: a 404 stops after the first poll, a status that stays in-progress gives
  // up after 8, and a failing link request comes after the scenario's usual 3 polls.
  const Case cases[] = {
      {"status poll 404", polls, Reply(404, "{}").Forever(), "artifacts status check failed with status code: 404", 1},
      {"never ready", polls,
       Reply(200, R"({"data":[{"id":"a","status":"in-progress"}]})").Forever(),
       "Unable to download artifacts from tovald ", 8},
      {"link request 503", links, Reply(503).Forever(), "LOGISTICS_HOST", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use("artifacts-project", "artifacts-zip.json");
    svc_.Set("GET", c.route, c.reply);
    auto r = Cindral({"--download-artifacts-zip"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(r.out, c.shown)) << r.out;
    EXPECT_TRUE(Has(r.out, "Error in downloading the job artifacts zip.")) << r.out;
    // In the link case, the link route is asked only once even though the 503 lasts; in the other
    // cases this repeats the poll count checked on the next line.
    EXPECT_EQ(svc_.RequestsTo("GET", c.route == links ? links : polls).size(), c.route == links ? 1u : c.polls);
    EXPECT_EQ(svc_.RequestsTo("GET", polls).size(), c.polls);
  }
}

}  // namespace
}  // namespace cindral::testing
