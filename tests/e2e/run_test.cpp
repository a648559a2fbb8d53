// The job-run handler end to end: ".env", the road as far as the job file,
// and Ctrl-C, through the built binary against the stand-in service.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fakeservice/fakeservice.h"
#include "support/child_process.h"
#include "validate_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

const fs::path kFixtures = kValidateFixtures;
constexpr const char* kNotAvailable = "is not available in this build of the client";

bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

class RunTest : public ::testing::Test {
 protected:
  void Serve(fakeservice::FakeService& svc) {
    ASSERT_TRUE(svc.Start());
    SetValidateRoutes(svc);
  }
  void SetUp() override {
    Serve(svc_);
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "project");
  }

  void UseJob(const std::string& fixture) {
    fs::copy_file(kFixtures / fixture, dir_.path() / "project" / "cindral.yaml", fs::copy_options::overwrite_existing);
  }
  void DotEnv(const std::string& text) { std::ofstream(dir_.path() / ".env") << text; }

  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args = {CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", "project"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::map<std::string, std::string> Env(const fakeservice::FakeService& svc,
                                         std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"CI", "true"},
                                              {"HOME", (dir_.path() / "home").string()},
                                              {"CINDRAL_TEST_SERVICE_URL", svc.BaseURL()},
                                              {"CINDRAL_WAIT_SCALE", "0.001"},
                                              {"BRS_ENV!", ""},
                                              {"BRS_RUNSON!", ""},
                                              {"BRS_INSECURE!", ""},
                                              {"CDR_ACCEPT_INSECURE!", ""},
                                              {"BRISEL_CONCURRENCY!", ""}};
    for (auto& [k, v] : extra) {
      env.erase(k + "!");
      env[k] = v;
    }
    return env;
  }
  RunResult Cindral(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    return RunProgram(Args(std::move(extra)), dir_.path().string(), Env(svc_, std::move(env)));
  }

  testsupport::TempDir dir_{"cindral-run"};
  fakeservice::FakeService svc_;
};

TEST_F(RunTest, DotEnvFillsSettingsButNotOverTheEnvironment) {
  UseJob("no_runson.yaml");
  DotEnv("BRS_RUNSON=linux\n");
  auto r = Cindral({"--validate"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Cindral Config validated successfully")) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Info: \.env file found!)")))
      << r.out;

  r = Cindral({"--validate"}, {{"BRS_RUNSON", "windows 99"}});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "unsupported OS \"windows 99\" passed in `--runson` flag")) << r.out;
}

// A project's ".env" must not switch certificate checks off for the host that
// receives the access key, nor send the calls elsewhere.
TEST_F(RunTest, DotEnvCannotWeakenTransportSecurity) {
  UseJob("valid.yaml");
  // Taken from ".env", BRS_INSECURE without an on-premises host would fail the
  // flag check and the service URL would send every call to a closed port: the
  // run validates against the stand-in only because all three are skipped.
  DotEnv("CDR_ACCEPT_INSECURE=true\nBRS_INSECURE=true\nCINDRAL_TEST_SERVICE_URL=http://127.0.0.1:9\n"
         "CINDRAL_TEST_CA_FILE=/dev/null\n");
  auto r = Cindral({"--validate"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Cindral Config validated successfully")) << r.out;
  for (const char* name :
       {"CDR_ACCEPT_INSECURE", "BRS_INSECURE", "CINDRAL_TEST_SERVICE_URL", "CINDRAL_TEST_CA_FILE"}) {
    EXPECT_TRUE(Has(r.out, std::string("Warning: ") + name + " in .env was skipped")) << r.out;
  }

  // Against an https stand-in with a self-signed certificate the same ".env"
  // changes nothing: the first call fails its certificate check.
  fakeservice::FakeService tls(fakeservice::Options::Https());
  Serve(tls);
  DotEnv("CDR_ACCEPT_INSECURE=true\nBRS_INSECURE=true\nBRS_ONPREM-HOST=127.0.0.1\n");
  r = RunProgram(Args({"--validate"}), dir_.path().string(), Env(tls));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "ERR:HTTP:HOST")) << r.out;
  EXPECT_FALSE(Has(r.out, "validated successfully")) << r.out;
}

TEST_F(RunTest, ScanRunsOnlyTheScan) {
  std::ofstream(dir_.path() / "project" / "cindral.yaml") << "version: [unclosed\n";
  auto r = Cindral({"--scan"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, std::string("the network scan ") + kNotAvailable)) << r.out;
  EXPECT_FALSE(Has(r.out, "Error while loading cindral configuration file")) << r.out;
}

TEST_F(RunTest, FailedAuthenticationEndsBeforeAnyComponent) {
  svc_.Set("GET", "/api/user/auth", Reply(401, R"({"message":"Invalid user/key credentials"})"));
  UseJob("valid.yaml");
  auto r = Cindral({});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Error while updating host configuration: ")) << r.out;
  EXPECT_TRUE(svc_.RequestsTo("GET", "/tovald/v1.0/os-versions-and-platform-config").empty());
}

TEST_F(RunTest, SubmittingIsNotAvailableYet) {
  UseJob("valid.yaml");
  auto r = Cindral({});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, std::string("Error: submitting a job ") + kNotAvailable)) << r.out;
  EXPECT_FALSE(Has(r.out, "Unable to track stage progress")) << r.out;
  EXPECT_FALSE(Has(r.out, "Cindral Config validated successfully")) << r.out;
}

// Ctrl-C while the job-file load hangs on the service: no job exists, so no
// abort is sent; the load ignores the stop, so the run gives up after the
// (scaled) 60 s and ends at once.
TEST_F(RunTest, InterruptWhileTheLoadHangs) {
  svc_.Set("GET", "/logistics/v1.0/all-secrets/list", Reply().Hang());
  UseJob("with_secret.yaml");
  ChildProcess child(Args({}), dir_.path().string(), Env(svc_, {{"CINDRAL_WAIT_SCALE", "0.01"}}));
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(ChildProcess::WaitUntil(
      [&] { return !svc_.RequestsTo("GET", "/logistics/v1.0/all-secrets/list").empty(); },
      std::chrono::seconds(20)))
      << child.OutputSoFar();
  const auto start = std::chrono::steady_clock::now();
  child.Signal(SIGINT);
  auto r = child.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "ERR::TIME::OUT")) << r.out;
  EXPECT_TRUE(Has(r.out, "Time Exceeded.")) << r.out;
  EXPECT_TRUE(Has(r.out, "Graceful timeout exceeded. Brutally killing the application")) << r.out;
  for (const auto& req : svc_.Requests()) EXPECT_FALSE(req.path.starts_with("/orchestrator/v1.0/abort/")) << req.path;
}

// Ctrl-C while a slow reply holds the load: the road ends on its own soon
// after the stop (its error, if any, must not block it), so the run winds down
// within the limit with "Job abort failed." rather than "Time Exceeded.".
TEST_F(RunTest, InterruptWhileTheLoadIsSlow) {
  svc_.Set("GET", "/logistics/v1.0/all-secrets/list",
           Reply(200, R"({"status":"success","data":[]})").Delay(std::chrono::milliseconds(2000)));
  UseJob("with_secret.yaml");
  // Scale 0.1: the looks for a job take 1 s in all, the limit is 6 s.
  ChildProcess child(Args({"--verbose"}), dir_.path().string(), Env(svc_, {{"CINDRAL_WAIT_SCALE", "0.1"}}));
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(ChildProcess::WaitUntil(
      [&] { return !svc_.RequestsTo("GET", "/logistics/v1.0/all-secrets/list").empty(); },
      std::chrono::seconds(20)))
      << child.OutputSoFar();
  child.Signal(SIGINT);
  auto r = child.Wait();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "main: received C-c - attempting graceful shutdown ....")) << r.out;
  EXPECT_TRUE(Has(r.out, "Error: ERR::JOB::ABT")) << r.out;
  EXPECT_TRUE(Has(r.out, "Job abort failed.")) << r.out;
  EXPECT_FALSE(Has(r.out, "Time Exceeded.")) << r.out;
  EXPECT_FALSE(Has(r.out, "Sending request to abort job")) << r.out;
}

}  // namespace
}  // namespace cindral::testing
