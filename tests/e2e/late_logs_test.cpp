// Stage logs that come late (the service has none at the first asks) with
// --download-logs, through the built binary on the demo scenario: the run's
// normal end waits for them and says so once, and Ctrl-C during that wait
// ends the run at once with every unfinished download reported.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fakeservice/fakeservice.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/run_env.h"
#include "support/slow_build.h"
#include "support/temp_dir.h"
#include "demo_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;
using testsupport::ReadFile;

constexpr const char* kJob = "8a6e0f5c-2b1d-4e7a-9c3f-5d2b7e9a1c04";
constexpr int kStages = 4;  // the demo job's stages, each with a log
constexpr const char* kUnfinished = "Unable to download stage logs: context canceled";

std::string LogRoute(int stage) { return "/logistics/v2.0/stage/stage-" + std::to_string(stage) + "/logs"; }
std::string LogText(int stage) { return "log of stage-" + std::to_string(stage) + "\n"; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class LateLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartDemo(svc_, dir_.path() / "home", project_));
  }
  // The client asking for the stage logs. The 10 s between two asks for a log
  // become 1 s: long beside the rest of the demo run, which ends under a
  // second after the job's last stage.
  std::unique_ptr<ChildProcess> Client() {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", "project", "--download-logs"},
        dir_.path().string(), testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "0.1"));
  }
  // The files below the job's log folder.
  std::vector<fs::path> LogFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(project_ / "logs" / kJob, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
  }

  testsupport::TempDir dir_{"cindral-late-logs"};
  fs::path project_ = dir_.path() / "project";
  fakeservice::FakeService svc_;
};

TEST_F(LateLogsTest, TheRunsEndWaitsForLogsThatComeLate) {
  for (int i = 1; i <= kStages; ++i) {
    svc_.Set("GET", LogRoute(i), {Reply(204).Repeat(4), Reply(200, LogText(i)).Type("text/plain")});
  }
  auto client = Client();
  ASSERT_TRUE(client->Started());
  auto r = client->WaitFor(testsupport::Widened(std::chrono::milliseconds(60000)));
  ASSERT_TRUE(r) << "the run did not end\n" << client->OutputSoFar();
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_EQ(Count(r->out, "Waiting for"), 1u) << r->out;
  EXPECT_TRUE(std::regex_search(r->out, std::regex(R"(Waiting for [1-4] stage logs\.\.\.)"))) << r->out;
  EXPECT_EQ(Count(r->out, "Unable to download stage logs"), 0u) << r->out;

  std::set<std::string> texts;
  for (const auto& file : LogFiles()) texts.insert(ReadFile(file));
  EXPECT_EQ(texts, (std::set<std::string>{LogText(1), LogText(2), LogText(3), LogText(4)}));
  for (int i = 1; i <= kStages; ++i) EXPECT_EQ(svc_.RequestsTo("GET", LogRoute(i)).size(), 5u) << LogRoute(i);
}

TEST_F(LateLogsTest, CtrlCWhileTheRunWaitsForLogsEndsItAtOnce) {
  for (int i = 1; i <= kStages; ++i) svc_.Set("GET", LogRoute(i), Reply(204).Forever());
  auto client = Client();
  ASSERT_TRUE(client->Started());
  // A run that ends without waiting ends the look too.
  ChildProcess::WaitUntil(
      [&] {
        const std::string out = client->OutputSoFar();
        return out.find("Waiting for") != std::string::npos || out.find("Stopping pipeline") != std::string::npos;
      },
      testsupport::Widened(std::chrono::milliseconds(30000)));
  ASSERT_NE(client->OutputSoFar().find("Waiting for 4 stage logs..."), std::string::npos) << client->OutputSoFar();

  const auto signalled = std::chrono::steady_clock::now();
  client->Signal(SIGINT);
  auto r = client->WaitFor(testsupport::Widened(std::chrono::milliseconds(20000)));
  ASSERT_TRUE(r) << "the run did not end\n" << client->OutputSoFar();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, testsupport::Widened(std::chrono::milliseconds(2000)))
      << r->out;
  EXPECT_EQ(r->exit_code, 1) << r->out;
  EXPECT_EQ(Count(r->out, kUnfinished), static_cast<size_t>(kStages)) << r->out;
  EXPECT_TRUE(LogFiles().empty());
}

}  // namespace
}  // namespace cindral::testing
