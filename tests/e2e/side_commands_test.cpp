// analyze, serve and web through the built binary, against the stand-in
// service (which must see no request it should not).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakeservice/fakeservice.h"
#include "support/prerun_replies.h"
#include "support/process.h"
#include "support/files.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

using testsupport::ReadFile;

class SideCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(tmp_.path() / "project");
  }
  void TearDown() override { svc_.Stop(); }

  RunResult Cindral(std::vector<std::string> args) {
    args.insert(args.begin(), CINDRAL_BINARY);
    return RunProgram(args, (tmp_.path() / "project").string(),
                      {{"HOME", (tmp_.path() / "home").string()},
                       {"CINDRAL_TEST_SERVICE_URL", svc_.BaseURL()},
                       {"CINDRAL_WAIT_SCALE", "0.001"},
                       {"BRS_ENV!", ""},
                       {"BRS_LOGFILE!", ""}});
  }

  fakeservice::FakeService svc_;
  testsupport::TempDir tmp_{"cindral-side-e2e"};
};

TEST_F(SideCommandsTest, AnalyzeLogsInTheWorkingDirectoryWithoutDebugLines) {
  auto r = Cindral({"analyze", "-v", "-u", "u", "-k", "k"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "error while running analyze No language detected")) << r.out;
  EXPECT_FALSE(Has(r.out, "analyzing ")) << "no debug line on the console: " << r.out;
  const fs::path log = tmp_.path() / "project" / "cindral-analyze.log";
  ASSERT_TRUE(fs::exists(log));
  // The file keeps the debug line the console left out.
  EXPECT_TRUE(Has(ReadFile(log), "analyzing ")) << ReadFile(log);
  EXPECT_FALSE(fs::exists(tmp_.path() / "project" / "cindral-cli.log"));
  // No pre-run: no feature flags, no asset versions, nothing at all.
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(SideCommandsTest, ServeRunsThePreRunStepWebDoesNot) {
  testsupport::AnswerPreRunCalls(svc_);
  // A port held by another program ends serve right after its pre-run step.
  testsupport::HeldPort held;
  const std::string port = std::to_string(held.port());
  auto r = Cindral({"serve", "-u", "u", "-k", "k", "--cli-server-port", port});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Failed to start server: listen tcp 127.0.0.1:" + port + ": bind: address already in use"))
      << r.out;
  const auto reqs = svc_.Requests();
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(),
                          [](const auto& q) { return q.path == "/tovald/v1.0/asset-version/cli"; }))
      << "the pre-run step asked for the version range";

  // The pre-run's on-premises step refuses a host it cannot parse, so serve
  // never gets to its server; web has no pre-run step and does.
  r = Cindral({"serve", "-u", "u", "-k", "k", "--onprem-host", "host:notaport"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Unable to update onprem  domains")) << r.out;
  EXPECT_FALSE(Has(r.out, "Failed to start server")) << r.out;

  // web goes straight to its server, here on the held port, having read
  // only the organisation's host configuration (its user first).
  svc_.ClearLog();
  r = Cindral({"web", "-u", "u", "-k", "k", "--onprem-host", "host:notaport", "--web-server-port", port});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_FALSE(Has(r.out, "Unable to update onprem")) << r.out;
  EXPECT_TRUE(Has(r.out, "Failed to start server: listen tcp 127.0.0.1:" + port + ": bind: address already in use"))
      << r.out;
  for (const auto& q : svc_.Requests()) EXPECT_EQ(q.path, "/api/user/auth");
}

}  // namespace
}  // namespace cindral::testing
