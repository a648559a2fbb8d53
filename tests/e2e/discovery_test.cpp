// Test discovery through the built binary against the stand-in: a version
// "0.1" job's discovery command (a fake "mvn"), a version "0.2" CITS project
// and a version "0.3" job given the runner tree of a version-3 discovery, each
// from its case in tests/fixtures/discovery, checked in the job file that the
// run uploads.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "fakeservice/fakeservice.h"
#include "pkg/testdiscoverer/version3.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/capture_logger.h"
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

TEST_F(DiscoveryRunTest, VersionThreeRunnerTreeNamesTheJobsMachines) {
  Use("v03_tree");
  // The version-3 discovery of the project, with an engine that writes the
  // worked example as its output.
  tools_.Add("engine", R"sh(mkdir -p "$(dirname "$2")" && cp "$1" "$2")sh");
  config::Config settings;
  testsupport::CaptureLogger log;
  terminal::TerminalHelper th(&log, /*is_ci=*/true);
  auto discoverer = testdiscoverer::NewTestDiscovererV3(&settings, &log, &th, nullptr, project_.string());
  models::BriselYamlConfig record;
  record.Framework.Name = "maven/junit5";
  record.Framework.WorkingDirectory = project_.string();
  const execute::CmdWithArgs engine{
      "engine", {(kCases / "v3_engine" / "output.json").string(), discoverer->getParserOutputFilePath("maven/junit5")}};
  auto summary = discoverer->DiscoverWithFramework(core::Background(), record, engine, nullptr);
  ASSERT_TRUE(summary) << summary.error().Text();
  const std::string tree = discoverer->getFilterJSONRootFilePath();
  ASSERT_TRUE(fs::is_regular_file(tree));

  auto r = Cindral(dir_.path(), {"-t", "project", "--discovery-file", tree});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  YAML::Node job = JobFile();
  EXPECT_EQ(job["runson"].as<std::string>(), "linux");  // the tree's OS, not the job file's "win"
  EXPECT_EQ(Texts(job["testDiscoveryResultV3"]),
            (std::vector<std::string>{"com.acme.LoginTest#testA", "com.acme.LoginTest#testB"}));
}

}  // namespace
}  // namespace cindral::testing
