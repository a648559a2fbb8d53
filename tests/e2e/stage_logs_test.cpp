// Stage lines and stage logs of a followed job through the built binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakeservice/fakeservice.h"
#include "support/files.h"
#include "support/process.h"
#include "support/run_env.h"
#include "support/slow_build.h"
#include "support/temp_dir.h"
#include "validate_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using fakeservice::Reply;

const fs::path kScenarios = fs::path(CINDRAL_FIXTURES) / "submission";
constexpr const char* kJob = "3f1c2a9e-7b4d-4c8e-9a51-2d6f0b8e1c47";

std::string LogRoute(const std::string& stage) { return "/logistics/v2.0/stage/" + stage + "/logs"; }

class StageLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    SetValidateRoutes(svc_);
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(project_);
    fs::copy_file(kValidateFixtures / "valid.yaml", project_ / "cindral.yaml");
    ASSERT_EQ(svc_.LoadScenario(Scenario(), kScenarios.string()), "");
  }
  // The scripted job ends a second after its last stage, widened in a slow
  // build.
  static std::string Scenario() {
    auto scenario = nlohmann::ordered_json::parse(ReadFile(kScenarios / "stages.json"));
    for (auto& route : scenario["routes"]) {
      for (auto& reply : route["replies"]) {
        if (!reply.contains("events")) continue;
        auto& last = reply["events"].back();
        last["delay_ms"] = last.value("delay_ms", 0) * testsupport::kSlowdown;
      }
    }
    return scenario.dump();
  }
  RunResult Cindral(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", "project"};
    args.insert(args.end(), extra.begin(), extra.end());
    // 10 s between log requests become 100 ms.
    return RunProgram(args, dir_.path().string(),
                      testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "0.01"));
  }
  // The job's record reads "running" until `ended` holds, then as scripted
  // ("completed"). Every way the job ends (the stream's last event, the reads
  // behind a silent stream) goes through that record, so the run ends only
  // after what the test waits for, however slow the machine. A client that never gets there still ends
  // after a bound and fails the test's checks rather than hanging.
  void EndJobOnlyWhen(std::function<bool()> ended) {
    const auto scenario = nlohmann::ordered_json::parse(ReadFile(kScenarios / "stages.json"));
    nlohmann::ordered_json record;
    for (const auto& route : scenario["routes"]) {
      if (route["path"] == JobRoute()) record = route["replies"][0]["body"];
    }
    ASSERT_FALSE(record.is_null());
    const std::string completed = record.dump();
    record["data"]["status"] = "running";
    const std::string running = record.dump();
    const auto bound = std::chrono::steady_clock::now() + testsupport::Widened(std::chrono::seconds(20));
    svc_.Handle("GET", JobRoute(), [=](const fakeservice::RecordedRequest&) {
      const bool end = ended() || std::chrono::steady_clock::now() > bound;
      return Reply(200, end ? completed : running);
    });
  }
  static std::string JobRoute() { return std::string("/tovald/v1.0/job/") + kJob; }
  // No file of the logs folder is a download's temporary one (which exists
  // from before its request until it is renamed into place or removed).
  bool NoDownloadUnderWay() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(project_ / "logs", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().find(".part") != std::string::npos) return false;
    }
    return true;
  }
  fs::path Logs() const { return project_ / "logs" / kJob; }
  // Every file below the target directory's "logs" folder, relative to it.
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(project_ / "logs", ec); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), project_ / "logs").string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string LogFileText() const {
    std::string all;
    for (const fs::path& p : {dir_.path() / "cindral-cli.log", project_ / "cindral-cli.log"}) all += ReadFile(p);
    return all;
  }

  testsupport::TempDir dir_{"cindral-stages"};
  fs::path project_ = dir_.path() / "project";
  fakeservice::FakeService svc_;
};

TEST_F(StageLogsTest, ShownStagesGetTheirLinesInOrderAndTheirLogs) {
  auto r = Cindral({"--download-logs"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::vector<std::string> lines = {"✔ [1]  Setup (4s)", "✔ [1]  Run tests (1m5s)", "x [2]  Run tests (2s)",
                                          "x [2]  {retry 1} Run tests (3s)", "✔ [2]  Run: a/b (1s)"};
  std::size_t at = 0;
  for (const auto& line : lines) {
    std::size_t found = r.out.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << r.out;
    at = found + line.size();
  }
  EXPECT_EQ(r.out.find("Upload artefacts ("), std::string::npos) << "artefact stages get no line";
  EXPECT_EQ(r.out.find("Teardown ("), std::string::npos) << "a stage without a log link gets no line";

  EXPECT_EQ(LogFiles(), (std::vector<std::string>{std::string(kJob) + "/scenarios/Run tests",
                                                  std::string(kJob) + "/scenarios/Run tests-retry-1",
                                                  std::string(kJob) + "/scenarios/Run- a-b",
                                                  std::string(kJob) + "/tasks/task-1/Setup"}));
  EXPECT_EQ(ReadFile(Logs() / "tasks/task-1/Setup"), "the stage's log\n");
  EXPECT_TRUE(svc_.RequestsTo("GET", LogRoute("st-art1")).empty());
  EXPECT_TRUE(svc_.RequestsTo("GET", LogRoute("st-post2")).empty());
  auto asked = svc_.RequestsTo("GET", LogRoute("st-pre1"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].BasicAuth(), std::make_pair(std::string("e2e-user"), std::string("e2e-key")));
}

TEST_F(StageLogsTest, WithoutTheFlagNoLogIsAskedFor) {
  auto r = Cindral();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("x [2]  {retry 1} Run tests (3s)\n"), std::string::npos) << r.out;
  for (const auto& req : svc_.Requests()) EXPECT_FALSE(req.path.starts_with("/logistics/v2.0/stage/")) << req.path;
  EXPECT_FALSE(fs::exists(project_ / "logs"));
}

TEST_F(StageLogsTest, LateBrokenAndMissingLogs) {
  svc_.Set("GET", LogRoute("st-pre1"), {Reply(204).Repeat(2), Reply(200, "setup log").Type("text/plain")});
  const std::string whole = "0123456789 and the rest of the scenario's log";
  svc_.Set("GET", LogRoute("st-run1"), {Reply(200, whole).Type("text/plain").Truncate(10), Reply(200, whole)});
  svc_.Set("GET", LogRoute("st-colon"), Reply(404, "<html>no such log</html>").Type("text/html").Forever());
  // The late and the cut log take retries: the job ends once every log has
  // been asked for as often as it takes, no download is under way and the
  // missing one's failure is logged.
  EndJobOnlyWhen([this] {
    for (const auto& [stage, asks] : {std::pair<const char*, std::size_t>{"st-pre1", 3}, {"st-run1", 2}, {"st-run2", 1},
                                      {"st-run2b", 1}, {"st-colon", 1}}) {
      if (svc_.RequestsTo("GET", LogRoute(stage)).size() < asks) return false;
    }
    return NoDownloadUnderWay() && LogFileText().find("Unable to download stage logs") != std::string::npos;
  });
  auto r = Cindral({"--download-logs"});
  ASSERT_EQ(r.exit_code, 0) << r.out;

  EXPECT_EQ(ReadFile(Logs() / "tasks/task-1/Setup"), "setup log") << r.out;
  EXPECT_EQ(svc_.RequestsTo("GET", LogRoute("st-pre1")).size(), 3u);
  EXPECT_EQ(ReadFile(Logs() / "scenarios/Run tests-retry-1"), "the stage's log\n");
  EXPECT_EQ(svc_.RequestsTo("GET", LogRoute("st-run1")).size(), 2u) << "the cut reply is fetched again";
  EXPECT_FALSE(fs::exists(Logs() / "scenarios/Run- a-b")) << "an error page is not a log";
  EXPECT_NE(LogFileText().find("Unable to download stage logs"), std::string::npos);
  for (const auto& f : LogFiles()) EXPECT_EQ(f.find(".part"), std::string::npos) << f;
}

TEST_F(StageLogsTest, ATaskIdentifierCannotLeadOutOfTheJobsFolder) {
  const std::string stage =
      std::string(R"({"jobId":")") + kJob +
      R"(","taskId":"../escape","stageId":"st-x","stageType":"prerun","status":"completed","name":"Setup",)"
      R"("retry":0,"order":1,"link":"l","taskNumber":3,"created_at":"2026-01-05T10:00:00Z",)"
      R"("started_at":"2026-01-05T10:00:00Z","updated_at":"2026-01-05T10:00:01Z"})";
  svc_.Set("GET", "/api/v1/sse/cindral",
           Reply::Stream({{"connection", "{}"},
                          {"JOB_UPDATED", std::string(R"({"jobId":")") + kJob + R"(","status":"running"})"},
                          {"STAGE_UPDATED", stage, std::chrono::milliseconds(20)},
                          {"JOB_UPDATED", std::string(R"({"jobId":")") + kJob + R"(","status":"completed"})",
                           std::chrono::milliseconds(1000)}},
                         fakeservice::StreamEnd::kHold)
               .Forever());
  // The stream's fallback reads find no other stage.
  svc_.Set("GET", std::string("/tovald/v1.0/stage/") + kJob + "/job",
           Reply(200, R"({"status":"success","data":[]})").Forever());
  auto r = Cindral({"--download-logs"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("✔ [3]  Setup (1s)\n"), std::string::npos) << "the stage still gets its line\n" << r.out;
  EXPECT_FALSE(fs::exists(project_ / "logs" / "escape"));
  EXPECT_FALSE(fs::exists(project_ / "logs" / kJob / "escape"));
  EXPECT_TRUE(LogFiles().empty()) << ::testing::PrintToString(LogFiles());
  EXPECT_NE(LogFileText().find("Unable to download stage logs"), std::string::npos);
}

}  // namespace
}  // namespace cindral::testing
