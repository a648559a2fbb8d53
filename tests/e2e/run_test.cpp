// The job-run handler end to end: ".env", the road as far as job creation
// (project check, "beforeAll" commands, access block) and Ctrl-C, through the
// built binary against the stand-in service.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "fakeservice/fakeservice.h"
#include "support/child_process.h"
#include "validate_support.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/slow_build.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

const fs::path kFixtures = kValidateFixtures;
constexpr const char* kProjectRoute = "/tovald/v1.0/project/*";
constexpr const char* kCreateRoute = "/logistics/v1.0/project";
// The stand-in has no job-creation route here, so a run that gets that far
// ends at the reception call.
constexpr const char* kCreatingJob = "Unable to get job upload link.";
constexpr const char* kNotFoundText =
    "the given Project name and ID do not exist, please connect with your Admin or Onboarding Team";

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
  // The valid job file with extra keys.
  void Job(const std::string& extra) {
    std::ifstream in(kFixtures / "valid.yaml");
    std::stringstream text;
    text << in.rdbuf() << extra;
    std::ofstream(dir_.path() / "project" / "cindral.yaml") << text.str();
  }
  std::vector<fakeservice::RecordedRequest> ProjectRequests() {
    std::vector<fakeservice::RecordedRequest> out;
    for (auto& r : svc_.Requests()) {
      if (r.path.starts_with("/tovald/v1.0/project") || r.path == kCreateRoute) out.push_back(r);
    }
    return out;
  }
  // Runs the job, sends Ctrl-C once a request to path has arrived and waits.
  RunResult InterruptOnce(const std::string& method, const std::string& path, const std::string& scale,
                          std::vector<std::string> extra, std::chrono::steady_clock::duration& after_signal) {
    ChildProcess child(Args(std::move(extra)), dir_.path().string(), Env(svc_, {{"CINDRAL_WAIT_SCALE", scale}}));
    EXPECT_TRUE(child.Started());
    EXPECT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo(method, path).empty(); },
                                        std::chrono::seconds(20)))
        << child.OutputSoFar();
    const auto start = std::chrono::steady_clock::now();
    child.Signal(SIGINT);
    auto r = child.Wait();
    after_signal = std::chrono::steady_clock::now() - start;
    return r;
  }
  void ExpectNoAbortRequest() {
    for (const auto& req : svc_.Requests()) EXPECT_FALSE(req.path.starts_with("/orchestrator/v1.0/abort/")) << req.path;
  }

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

// The stand-in has no health routes here: every host check fails, and the
// run ends after the scan without reading the (broken) job file.
TEST_F(RunTest, ScanRunsOnlyTheScan) {
  std::ofstream(dir_.path() / "project" / "cindral.yaml") << "version: [unclosed\n";
  auto r = Cindral({"--scan"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Network Scan Failed!")) << r.out;
  EXPECT_TRUE(Has(r.out, "Network Scan failed")) << r.out;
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

TEST_F(RunTest, LoadedJobGoesOnToJobCreation) {
  UseJob("valid.yaml");
  auto r = Cindral({});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, kCreatingJob)) << r.out;
  EXPECT_EQ(svc_.RequestsTo("POST", "/reception/api/init").size(), 1u) << r.out;
  EXPECT_FALSE(Has(r.out, "Unable to track stage progress")) << r.out;
  EXPECT_FALSE(Has(r.out, "Cindral Config validated successfully")) << r.out;
}

// Ctrl-C while the job-file load hangs on the service: no job exists, so no
// abort is sent; the load ignores the stop, so the run gives up after the
// (scaled) 60 s and ends at once.
TEST_F(RunTest, InterruptWhileTheLoadHangs) {
  svc_.Set("GET", "/logistics/v1.0/all-secrets/list", Reply().Hang());
  UseJob("with_secret.yaml");
  std::chrono::steady_clock::duration took{};
  auto r = InterruptOnce("GET", "/logistics/v1.0/all-secrets/list", "0.01", {}, took);
  EXPECT_LT(took, testsupport::Widened(std::chrono::seconds(10)));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "ERR::TIME::OUT")) << r.out;
  EXPECT_TRUE(Has(r.out, "Time Exceeded.")) << r.out;
  EXPECT_TRUE(Has(r.out, "Graceful timeout exceeded. Brutally killing the application")) << r.out;
  ExpectNoAbortRequest();
}

// Ctrl-C while a slow reply holds the load: the road ends on its own soon
// after the stop (its error, if any, must not block it), so the run winds down
// within the limit with "Job abort failed." rather than "Time Exceeded.".
TEST_F(RunTest, InterruptWhileTheLoadIsSlow) {
  svc_.Set("GET", "/logistics/v1.0/all-secrets/list",
           Reply(200, R"({"status":"success","data":[]})").Delay(std::chrono::milliseconds(2000)));
  UseJob("with_secret.yaml");
  // Scale 0.1: the looks for a job take 1 s in all, the limit is 6 s.
  std::chrono::steady_clock::duration took{};
  auto r = InterruptOnce("GET", "/logistics/v1.0/all-secrets/list", "0.1", {"--verbose"}, took);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "main: received C-c - attempting graceful shutdown ....")) << r.out;
  EXPECT_TRUE(Has(r.out, "Error: ERR::JOB::ABT")) << r.out;
  EXPECT_TRUE(Has(r.out, "Job abort failed.")) << r.out;
  EXPECT_FALSE(Has(r.out, "Time Exceeded.")) << r.out;
  EXPECT_FALSE(Has(r.out, "Sending request to abort job")) << r.out;
}

TEST_F(RunTest, ProjectByNameIsLookedUpTwiceThenCreated) {
  Job("project:\n  name: Shop\n");
  svc_.Set("GET", kProjectRoute, Reply(404, R"({"status":"failed","error":"project not found"})").Forever());
  svc_.Set("POST", kCreateRoute, Reply(200, R"({"status":"success","data":{"id":"P-7","name":"Shop","type":"custom"}})"));
  auto r = Cindral({});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, kCreatingJob)) << r.out;
  auto seen = ProjectRequests();
  ASSERT_EQ(seen.size(), 3u) << r.out;
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/tovald/v1.0/project/dummy-project-id");
  EXPECT_EQ(seen[0].query, "name=Shop&type=custom");
  EXPECT_EQ(seen[1].query, "name=Shop&type=default");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].body, R"({"name":"Shop","type":"custom","basePath":"","digestPath":"","digestSASURL":""})");
  // Every refusal of the project endpoint also goes to the error mapping.
  EXPECT_EQ(svc_.RequestsTo("POST", "/tovald/v1.0/error-mapping").size(), 2u);
}

TEST_F(RunTest, RefusedCreationIsTriedOnceMoreAsDefault) {
  Job("project:\n  name: Shop\n");
  svc_.Set("GET", kProjectRoute, Reply(404, R"({"status":"failed","error":"project not found"})").Forever());
  // A refusal the shared client does not retry (5xx replies are retried there).
  svc_.Set("POST", kCreateRoute, Reply(409, R"({"status":"failed"})").Forever());
  auto r = Cindral({});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "non-20x status code 409")) << r.out;
  EXPECT_EQ(svc_.RequestsTo("POST", kCreateRoute).size(), 2u);
  EXPECT_TRUE(Has(r.out, "Error while validating project")) << r.out;
  bool custom = false, fallback = false;
  for (const auto& req : svc_.RequestsTo("POST", kCreateRoute)) {
    if (Has(req.body, R"("type":"custom")")) custom = true;
    if (Has(req.body, R"("type":"default")")) {
      EXPECT_TRUE(custom) << "the default type is only the second try";
      fallback = true;
    }
  }
  EXPECT_TRUE(custom && fallback);
  EXPECT_FALSE(Has(r.out, kCreatingJob)) << r.out;
}

// An id goes into the path as one segment, never into the query; replies that
// name another project or refuse access end the run with their texts.
TEST_F(RunTest, ProjectIdIsOnePathSegment) {
  struct Case {
    Reply reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Reply(200, R"({"status":"success","data":{"id":"other","name":"X","type":"custom"}})"), kNotFoundText},
      {Reply(403, R"({"status":"failed","error":"forbidden"})"),
       "you do not have access to this Project, please connect with your Admin or Onboarding Team"},
      {Reply(400, R"({"status":"failed","error":"bad"})"), "unable to fetch Project details, bad request"},
  };
  Job("project:\n  id: \"a b?c\"\n");
  for (const auto& c : cases) {
    svc_.ClearLog();
    svc_.Set("GET", kProjectRoute, c.reply);
    auto r = Cindral({});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, c.text)) << r.out;
    auto seen = ProjectRequests();
    ASSERT_EQ(seen.size(), 1u) << r.out;
    EXPECT_EQ(seen[0].path, "/tovald/v1.0/project/a b?c");
    EXPECT_EQ(seen[0].query, "");
  }
  // The id the service knows: its name and type are taken and the road goes on.
  svc_.ClearLog();
  svc_.Set("GET", kProjectRoute, Reply(200, R"({"STATUS":"success","Data":{"ID":"a b?c","Name":"Shop","type":"custom"}})"));
  auto r = Cindral({});
  EXPECT_TRUE(Has(r.out, kCreatingJob)) << r.out;
}

TEST_F(RunTest, NoProjectRequestWithoutAProject) {
  Job("");
  auto r = Cindral({});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, kCreatingJob)) << r.out;
  EXPECT_TRUE(ProjectRequests().empty());

  Job("project:\n  name: Shop\n");
  r = Cindral({"--validate"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(ProjectRequests().empty());

  Job("");
  r = Cindral({"--features", "is_matrix_enabled"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "either provide project ID or project name and type in the yaml")) << r.out;
  EXPECT_TRUE(ProjectRequests().empty());
}

TEST_F(RunTest, AccessBlockedByTheAdmin) {
  Job("");
  svc_.Set("GET", "/api/org_preferences/7", Reply(200, R"({"access_blocked":true})"));
  svc_.Set("POST", "/tovald/v1.0/error-mapping",
           Reply(200, R"({"http_error_code":503,"application_error_code":4031,)"
                      R"("application_error_message":"Your access is blocked, ask your admin"})"));
  auto r = Cindral({});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Error: ")) << r.out;
  EXPECT_TRUE(Has(r.out, "Your access is blocked, ask your admin")) << r.out;
  auto asked = svc_.RequestsTo("POST", "/tovald/v1.0/error-mapping");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(Has(asked[0].body, "Access blocked by Admin")) << asked[0].body;

  svc_.Set("POST", "/tovald/v1.0/error-mapping", Reply(404, "{}").Forever());
  r = Cindral({});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "error fetching error mapping")) << r.out;
  EXPECT_FALSE(Has(r.out, kCreatingJob)) << r.out;
}

TEST_F(RunTest, BeforeAllCommandsRunInOrderAndFailuresDoNotStopThem) {
  const fs::path first = dir_.path() / "first.txt";
  const fs::path third = dir_.path() / "third.txt";
  Job("globalPre:\n  mode: local\n  commands:\n"
      "    - echo \"$DAY|$DATE|$REPO_NAME|$TRIGGER_BY\" > " + first.string() + "\n"
      "    - exit 3\n"
      "    - echo done > " + third.string() + "\n");
  auto r = Cindral({}, {{"REPO_NAME!", ""}, {"TRIGGER_BY!", ""}});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  std::ifstream in(first);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(^[A-Z][a-z]+day\|\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\|project\|CX-CLI$)")))
      << line;
  EXPECT_TRUE(Has(r.out, "Running beforeAll Commands")) << r.out;
  EXPECT_TRUE(Has(r.out, ":::: Command: exit 3 Failed :::::")) << r.out;
  EXPECT_TRUE(fs::exists(third)) << r.out;
  EXPECT_TRUE(Has(r.out, kCreatingJob)) << r.out;
}

// Ctrl-C while the project check hangs: no job exists, so no abort is sent and
// the run winds down within the limit (scale 0.1: the request notices the
// stop within about a second, the limit is 6 s).
TEST_F(RunTest, InterruptWhileTheProjectCheckHangs) {
  Job("project:\n  id: P1\n");
  svc_.Set("GET", kProjectRoute, Reply().Hang());
  std::chrono::steady_clock::duration took{};
  auto r = InterruptOnce("GET", "/tovald/v1.0/project/P1", "0.1", {}, took);
  EXPECT_LT(took, testsupport::Widened(std::chrono::seconds(10)));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "ERR::JOB::ABT")) << r.out;
  EXPECT_TRUE(Has(r.out, "Job abort failed.")) << r.out;
  ExpectNoAbortRequest();
}

// Ctrl-C during a local "beforeAll" command: the command is stopped and the
// run ends there, before any job exists. No service step follows, so nothing
// speaks of a service that could not be reached, and the reception is never
// asked.
TEST_F(RunTest, InterruptDuringBeforeAllEndsTheRunWithoutAnotherRequest) {
  const fs::path after = dir_.path() / "after-sleep.txt";
  Job("globalPre:\n  mode: local\n  commands:\n    - sleep 30\n    - touch " + after.string() + "\n");
  // Scale 0.1: the looks for a job take 1 s in all, the limit is 6 s.
  ChildProcess child(Args({}), dir_.path().string(), Env(svc_, {{"CINDRAL_WAIT_SCALE", "0.1"}}));
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return Has(child.OutputSoFar(), ":::: Command: sleep 30 starting"); },
                                      std::chrono::seconds(20)))
      << child.OutputSoFar();
  const std::size_t before = svc_.Requests().size();
  child.Signal(SIGINT);
  auto r = child.WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(r) << "the run did not end\n" << child.OutputSoFar();
  EXPECT_EQ(r->exit_code, 1) << r->out;
  EXPECT_TRUE(Has(r->out, "ERR::JOB::ABT")) << r->out;
  EXPECT_TRUE(Has(r->out, "Job abort failed.")) << r->out;
  EXPECT_TRUE(Has(r->out, ":::: Command: sleep 30 Canceled :::::")) << r->out;
  EXPECT_FALSE(Has(r->out, "Facing problem in connecting")) << r->out;
  EXPECT_FALSE(Has(r->out, kCreatingJob)) << r->out;
  EXPECT_FALSE(fs::exists(after)) << "a command after the stopped one ran";
  EXPECT_TRUE(svc_.RequestsTo("POST", "/reception/api/init").empty());
  EXPECT_EQ(svc_.Requests().size(), before) << "a request was sent after the interrupt";
  ExpectNoAbortRequest();
}

// A "0.2" job passes the project check and stops at the framework step when
// its framework is unknown.
TEST_F(RunTest, VersionTwoJobEndsAtTheFrameworkStep) {
  svc_.Set("GET", "/tovald/v1.0/project/P1",
           Reply(200, R"({"status":"success","data":{"id":"P1","name":"Shop","type":"custom"}})"));
  // An unknown framework is refused by the selector.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"selenium", "framework selenium currently not supported"},
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    svc_.ClearLog();
    std::ofstream(dir_.path() / "project" / "cindral.yaml")
        << "version: \"0.2\"\nrunson: linux\nconcurrency: 2\nframework:\n  name: " << name
        << "\ntestDiscovery: {type: raw, mode: static, command: ls}\nproject:\n  id: P1\n";
    auto r = Cindral({});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(ProjectRequests().size(), 1u);
    EXPECT_TRUE(Has(r.out, "Error while detecting framework:")) << r.out;
    EXPECT_TRUE(Has(r.out, why)) << r.out;
    EXPECT_FALSE(Has(r.out, kCreatingJob)) << r.out;
  }
}

}  // namespace
}  // namespace cindral::testing
