// Test discovery through the built binary against the stand-in: a version
// "0.1" job's discovery command (a fake "mvn"), a version "0.2" CITS project,
// and the real-device builders (a raw job's app upload, an Espresso job's two
// uploads and the service's test extraction), each from its case in
// tests/fixtures/discovery, checked in the requests and in the job file that
// the run uploads.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "fakeservice/fakeservice.h"
#include "support/faketool.h"
#include "support/process.h"
#include "support/run_env.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kCases = fs::path(CINDRAL_FIXTURES) / "discovery";
constexpr const char* kJobFileBlob = "/blob/config/8a6e0f5c.yaml";

std::vector<std::string> Texts(const YAML::Node& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.as<std::string>());
  return out;
}

class DiscoveryRunTest : public ::testing::Test {
 protected:
  // The case's project, its stand-in scenario and its fake tools.
  void Use(const std::string& name) {
    const fs::path dir = kCases / name;
    ASSERT_TRUE(svc_.Start());
    ASSERT_EQ(svc_.LoadScenario(ReadFile(dir / "scenario.json"), dir.string()), "");
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(tmp_);
    fs::copy(dir / "project", project_, fs::copy_options::recursive);
    if (fs::exists(dir / "tools")) {
      for (const auto& e : fs::directory_iterator(dir / "tools")) tools_.Add(e.path().stem().string(), ReadFile(e.path()));
    }
  }
  RunResult Cindral(const fs::path& cwd, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "--no-track"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto env = testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "0.01");
    env["TMPDIR"] = tmp_.string();
    return RunProgram(args, cwd.string(), env);
  }
  // Replaces the first occurrence of from in the project's job file.
  void EditJobFile(const std::string& from, const std::string& to) {
    std::string job = ReadFile(project_ / "cindral.yaml");
    ASSERT_NE(job.find(from), std::string::npos) << from;
    job.replace(job.find(from), from.size(), to);
    std::ofstream(project_ / "cindral.yaml") << job;
  }
  // The job file as the run uploaded it.
  YAML::Node JobFile() {
    auto blob = svc_.Blob(kJobFileBlob);
    EXPECT_TRUE(blob) << "no job file was uploaded";
    return blob ? YAML::Load(*blob) : YAML::Node();
  }

  testsupport::TempDir dir_{"cindral-discovery"};
  fs::path project_ = dir_.path() / "project";
  fs::path tmp_ = dir_.path() / "tmp";
  testsupport::FakeTools tools_;
  fakeservice::FakeService svc_;
};

TEST_F(DiscoveryRunTest, CommandOutputBecomesTheJobsTests) {
  Use("v01_command");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Test Discovery Result: 3")) << r.out;
  ASSERT_EQ(tools_.Calls().size(), 1u);
  EXPECT_EQ(tools_.Calls()[0].args, (std::vector<std::string>{"-q", "list"}));
  EXPECT_EQ(fs::path(tools_.Calls()[0].cwd), fs::canonical(project_));
  YAML::Node job = JobFile();
  EXPECT_EQ(Texts(job["testDiscoveryResult"]), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(job["testDiscoveryResult2D"].size(), 2u);
  EXPECT_EQ(Texts(job["testDiscoveryResult2D"][0]), std::vector<std::string>{"a"});
  EXPECT_EQ(Texts(job["testDiscoveryResult2D"][1]), std::vector<std::string>{"b"});
}

TEST_F(DiscoveryRunTest, FailedOrEmptyDiscoveryEndsTheRunBeforeTheJob) {
  Use("v01_command");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"printf 'half\\n'; exit 3", "ERR::TSK::DSC"},
      {"", "ERR_TEST_DSC"},
  };
  for (const auto& [fragment, code] : cases) {
    SCOPED_TRACE(code);
    tools_.Add("mvn", fragment);
    svc_.ClearLog();
    auto r = Cindral(dir_.path(), {"-t", "project"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, code)) << r.out;
    EXPECT_TRUE(Has(r.out, "Error doing test discovery.")) << r.out;
    EXPECT_TRUE(svc_.RequestsTo("POST", "/reception/api/init").empty());
  }
}

TEST_F(DiscoveryRunTest, FileExecutionRunsAScriptOfTheSystemShellAndRemovesIt) {
  Use("v01_command");
  std::string job = ReadFile(project_ / "cindral.yaml");
  const std::string command = "  command: mvn -q list\n";
  job.replace(job.find(command), command.size(), command + "  shell: Bash\n");
  std::ofstream(project_ / "cindral.yaml") << job;

  auto r = Cindral(dir_.path(), {"-t", "project", "--file-execution"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Test Discovery Result: 3")) << r.out;
  const std::string log = ReadFile(dir_.path() / "cindral-cli.log");
  EXPECT_TRUE(Has(log, "Created temp file: " + tmp_.string() + "/cindral-testdiscovery-")) << log;
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_EQ(Texts(JobFile()["testDiscoveryResult"]), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DiscoveryRunTest, CitsProjectFilesNameTheTestsInWalkOrder) {
  Use("v02_cits");
  auto r = Cindral(project_);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Test Discovery Result: 4")) << r.out;
  EXPECT_EQ(Texts(JobFile()["testDiscoveryResult"]), (std::vector<std::string>{"", "Cart", "LoginTest", "checkout.flow"}));
}

constexpr const char* kUploadRoute = "/app/upload/realDevice";

// The named part of a multipart request: a text field's value or a file part's file name.
std::string PartOf(const fakeservice::RecordedRequest& r, const std::string& name) {
  for (const auto& p : r.MultipartParts()) {
    if (p.name == name) return p.filename.empty() ? p.value : p.filename;
  }
  return "<absent>";
}

TEST_F(DiscoveryRunTest, RawJobUploadsItsAppAndRunsOnTheServicesMachine) {
  Use("raw");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto uploads = svc_.RequestsTo("POST", kUploadRoute);
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::string> names;
  for (const auto& p : uploads[0].MultipartParts()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"appFile", "name", "type"}));
  EXPECT_EQ(PartOf(uploads[0], "appFile"), "app.apk");
  EXPECT_EQ(uploads[0].MultipartParts()[0].size, ReadFile(project_ / "apps" / "app.apk").size());
  EXPECT_EQ(PartOf(uploads[0], "name"), "cindral");
  EXPECT_EQ(PartOf(uploads[0], "type"), "appium");
  EXPECT_EQ(uploads[0].BasicAuth(), (std::pair<std::string, std::string>{"e2e-user", "e2e-key"}));

  YAML::Node job = JobFile();
  EXPECT_EQ(job["framework"]["args"]["appId"].as<std::string>(), "mv://4711");
  EXPECT_EQ(job["runson"].as<std::string>(), "linux");
  EXPECT_EQ(job["testType"].as<std::string>(), "raw");
  EXPECT_FALSE(job["framework"]["args"]["reservation"].as<bool>());
  EXPECT_FALSE(job["framework"]["args"]["isRealMobile"].as<bool>());
  EXPECT_EQ(Texts(job["testDiscoveryResult"]),
            (std::vector<std::string>{"com.shop.LoginTest#opens", "com.shop.CartTest#adds"}));
}

TEST_F(DiscoveryRunTest, RefusedAppUploadEndsTheRun) {
  Use("raw");
  struct Case {
    fakeservice::Reply reply;
    std::string want;
  };
  const Case cases[] = {
      // Without a message a refusal once gave an empty app id and the job went on.
      {fakeservice::Reply(401, "{}"), "error uploading payload"},
      {fakeservice::Reply(200, R"({"message":"bad"})"), "error uploading payload: Error - bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    svc_.Set("POST", kUploadRoute, c.reply);
    svc_.ClearLog();
    auto r = Cindral(dir_.path(), {"-t", "project"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, c.want)) << r.out;
    EXPECT_TRUE(svc_.RequestsTo("POST", "/reception/api/init").empty());
  }
}

TEST_F(DiscoveryRunTest, GivenAppIdIsNotUploaded) {
  Use("raw");
  EditJobFile("    appPath: apps/app.apk\n", "    appPath: apps/app.apk\n    appId: mv://given\n");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(svc_.RequestsTo("POST", kUploadRoute).empty());
  EXPECT_EQ(JobFile()["framework"]["args"]["appId"].as<std::string>(), "mv://given");
}

TEST_F(DiscoveryRunTest, EspressoJobUploadsBothAppsAndTakesItsConcurrencyFromTheExtraction) {
  Use("espresso");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;

  auto uploads = svc_.RequestsTo("POST", kUploadRoute);
  ASSERT_EQ(uploads.size(), 2u);
  std::set<std::string> files;
  for (const auto& u : uploads) {
    files.insert(PartOf(u, "appFile"));
    EXPECT_EQ(PartOf(u, "type"), "espresso-android");
  }
  EXPECT_EQ(files, (std::set<std::string>{"app.apk", "suite.apk"}));

  auto builds = svc_.RequestsTo("POST", "/framework/v1/espresso/build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].BasicAuth(), (std::pair<std::string, std::string>{"e2e-user", "e2e-key"}));
  auto sent = nlohmann::json::parse(builds[0].body);
  EXPECT_EQ(sent["app"], "mv://55");
  EXPECT_EQ(sent["testSuite"], "mv://55");
  EXPECT_EQ(sent["device"], nlohmann::json::array({"Pixel 7"}));
  EXPECT_EQ(sent["filters"], nlohmann::json({{"class", {"com.shop.LoginTest"}}}));
  EXPECT_EQ(sent["discovery"], true);
  const std::string job_id = sent["jobId"];
  EXPECT_EQ(svc_.RequestsTo("GET", "/orchestrator/v1.0/espresso/tests/" + job_id).size(), 4u);

  YAML::Node job = JobFile();
  EXPECT_EQ(job["concurrency"].as<int>(), 3);
  EXPECT_EQ(job["testType"].as<std::string>(), "android/espresso");
  EXPECT_EQ(job["framework"]["args"]["reducedFilters"]["class"][0].as<std::string>(), "com.shop.LoginTest");
}

TEST_F(DiscoveryRunTest, EspressoShardStrategyMustNameAFilter) {
  Use("espresso");
  EditJobFile("    filters:\n", "    shards:\n      mappings:\n        - name: s1\n          strategy: only-testing\n"
                               "          values: [\"com.shop.LoginTest\"]\n    filters:\n");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "invalid filter name only-testing")) << r.out;
  EXPECT_TRUE(svc_.RequestsTo("POST", "/framework/v1/espresso/build").empty());
}

}  // namespace
}  // namespace cindral::testing
