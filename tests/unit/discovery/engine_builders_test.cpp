// The version-3 builders that run a discovery engine (NuGet, Cypress): the
// tool checks with fake "dotnet" and "npm", the engine fetched from the
// stand-in once and only when whole, the discovery run in the order of the
// local API's discover endpoint, and the engine's environment scan.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/errs/errs.h"
#include "pkg/frameworks/csharp/nuget.h"
#include "pkg/frameworks/frameworks.h"
#include "pkg/frameworks/javascript/cypress/cypress.h"
#include "pkg/testdiscoverer/version3.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/capture_logger.h"
#include "support/faketool.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The fixed parse result that engine-stub copies to the output file; the summary test expects
// testA from it.
const fs::path kEngineOutput = fs::path(CINDRAL_FIXTURES) / "discovery" / "v3_engine" / "output.json";

// lstat reads the entry itself rather than a link target, and 0 means the file is missing. Masking
// with 07777 keeps only the permission and special bits, so an engine written as executable
// compares equal to 0755.
unsigned EngineModeOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What tells the two builders apart in these tests.
struct Kind {
  std::string framework;  // the job file's name
  std::string range;      // the asked asset
  // The maximum version the asset answer reports. The engine name is the range, a dash and this
  // value, e.g. Taskwell-dotnet-8-linux-1.4.0.
  std::string max;
  // The folder under code_/.cindral that holds the engine and its output files.
  std::string folder;
  std::string engine;     // the engine's file name
  std::string link;       // the download path on the stand-in
  std::string tool;       // the probed program and what it prints
  std::string toolOutput;
};

// Each link is the folder's runner path plus the engine name. The NuGet probe prints the banner
// and a four-part version, which extractVersion needs.
const Kind kNuget{"nuget", "Taskwell-dotnet-8-linux", "1.4.0", "csharp", "Taskwell-dotnet-8-linux-1.4.0",
                  "/cindral/csharp-runner/Taskwell-dotnet-8-linux-1.4.0", "dotnet",
                  "printf 'NuGet Command Line\\n6.8.0.122\\n'"};
const Kind kCypress{"cypress", "taskwell-javascript-linux", "2.0.3", "javascript", "taskwell-javascript-linux-2.0.3",
                    "/cindral/javascript-runner/taskwell-javascript-linux-2.0.3", "npm", "printf '13.6.1\\n'"};

class EngineBuilderTest : public ::testing::Test {
 protected:
  // The service starts before the seam, which needs its base URL; the optional lets the seam be
  // built here. engine-stub receives the engine's arguments. For parse it copies the fixture to
  // $5, the value after --output-file. For scan it fails when a scan-fails marker exists in
  // FAKETOOL_DIR, and otherwise copies env.json from there to $5.
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    settings_.Env = "prod";
    settings_.User = "u";
    settings_.Key = "k";
    fs::create_directories(code_);
    // The served engine hands its work to a fake tool, so every run is logged
    // with its arguments and working directory.
    tools_.Add("engine-stub", "case \"$1\" in\n"
                              "  parse) mkdir -p \"$(dirname \"$5\")\" && cp '" + kEngineOutput.string() + "' \"$5\";;\n"
                              "  scan) [ -f \"$FAKETOOL_DIR/scan-fails\" ] && exit 1\n"
                              "        mkdir -p \"$(dirname \"$5\")\" && cat \"$FAKETOOL_DIR/env.json\" > \"$5\";;\n"
                              "esac");
  }
  // Registers the asset answer with min 1.0.0 and the kind's max unless one is given, the engine
  // bytes at the kind's link, and a working probe tool.
  void Serve(const Kind& k, const std::string& max = "") {
    svc_.Set("GET", "/tovald/v1.0/asset-version/" + k.range,
             fakeservice::Reply(200, R"({"name":")" + k.range + R"(","min":"1.0.0","max":")" +
                                         (max.empty() ? k.max : max) + R"("})"));
    svc_.Set("GET", k.link, fakeservice::Reply(200, kEngine));
    tools_.Add(k.tool, k.toolOutput);
  }
  // Runs a version 0.3 linux job through the selector and casts the result. A selector error fails
  // the test and yields null. EngineFileNamesFollowTheMachine changes job_.Runson after this call
  // and expects the builder to see the change.
  std::shared_ptr<frameworks::engineFramework> Builder(const Kind& k) {
    job_.Version = "0.3";
    job_.Runson = "linux";
    job_.Framework.Name = k.framework;
    auto selector = frameworks::NewFrameWork(&settings_, &log_, assets_);
    auto made = selector->GetFrameworkBuilder(job_, &th_, code_.string());
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return nullptr;
    return std::dynamic_pointer_cast<frameworks::engineFramework>(*made);
  }
  fs::path Work(const Kind& k) const { return code_ / ".cindral" / k.folder; }

  // The served engine only forwards its arguments to engine-stub, so FakeTools records each engine
  // run.
  static constexpr const char* kEngine = "#!/bin/sh\nexec engine-stub \"$@\"\n";
  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  testsupport::TempDir dir_{"cindral-engine"};
  // Blanks and shell characters that must reach the engine as they are.
  fs::path code_ = dir_.path() / "code dir; x";
  testsupport::FakeTools tools_;
  config::Config settings_;
  testsupport::CaptureLogger log_;
  terminal::TerminalHelper th_{&log_, /*is_ci=*/true};
  // One asset manager is shared by the builders and the discoverer.
  std::shared_ptr<core::AssetVersionManager> assets_ = assetmanager::NewAssetManager(&settings_, &log_);
  models::BriselYamlConfig job_;
};

TEST(NugetVersionTest, ExtractVersionNeedsTheBannerAndFourParts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NuGet Command Line\n6.8.0.122\n", "6.8.0.122"},
      {"NuGet Command Line 5.11.6.1 (x) 7.0.0.1", "5.11.6.1"},
      {"NuGet Command Line\n6.8.0\n", ""},
      {"6.8.0.122\n", ""},
      {"nuget command line 6.8.0.122", ""},
      {"", ""},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(csharp::extractVersion(out), want) << out;
}

// Setup downloads only once: the second call, with an empty path, finds the engine present, so
// both the asset route and the link are hit exactly once. The last probe is nuget --version or
// cypress --version, run through the kind's tool.
TEST_F(EngineBuilderTest, DiscoverFetchesTheEngineOnceAndWritesTheSummary) {
  for (const Kind& k : {kNuget, kCypress}) {
    SCOPED_TRACE(k.framework);
    Serve(k);
    auto builder = Builder(k);
    ASSERT_TRUE(builder);
    EXPECT_FALSE(builder->Validate(core::Background()));
    EXPECT_EQ(builder->GetExecutionCommand("a#b", true), "");
    EXPECT_TRUE(builder->RequiresAPIServer());
    auto discoverer = testdiscoverer::NewTestDiscovererV3(&settings_, &log_, &th_, assets_, code_.string());

    errs::error err = builder->Setup(core::Background(), "/not/read");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(builder->Setup(core::Background(), ""));  // present: no second download
    EXPECT_EQ(svc_.RequestsTo("GET", "/tovald/v1.0/asset-version/" + k.range).size(), 1u);
    EXPECT_EQ(svc_.RequestsTo("GET", k.link).size(), 1u);
    EXPECT_EQ(EngineModeOf(Work(k) / k.engine), 0755u);
    EXPECT_EQ(ReadFile(Work(k) / k.engine), kEngine);
    EXPECT_EQ(tools_.Calls().back().args, (std::vector<std::string>{k.framework == "nuget" ? "nuget" : "cypress",
                                                                     "--version"}));

    auto command = builder->GetDiscoveryCommandAndArgs(core::Background());
    ASSERT_TRUE(command) << command.error().Text();
    // The engine's path is shell text quoted for the discoverer's shell.
    EXPECT_NE(command->Cmd.find((Work(k) / k.engine).string()), std::string::npos) << command->Cmd;
    // The engine's arguments; the output file is $5 as engine-stub sees it.
    EXPECT_EQ(command->Args, (std::vector<std::string>{"parse", "--project-dir", code_.string(), "--output-file",
                                                       (Work(k) / "output.json").string()}));
    // Run as it stands: the blank and the ";" of the code directory must not
    // split the engine's path.
    job_.Framework.WorkingDirectory = code_.string();
    // The last recorded call matching Args proves that the blank and the ; in the engine's path
    // did not split it. The summary is then written as discovery.json beside the engine.
    auto summary = discoverer->DiscoverWithFramework(core::Background(), job_, *command, nullptr);
    ASSERT_TRUE(summary) << summary.error().Text();
    EXPECT_EQ(tools_.Calls().back().args, command->Args);
    EXPECT_EQ(fs::path(discoverer->GetDiscoveryFilePath(k.framework)), Work(k) / "discovery.json");
    const std::string summaryText = ReadFile(Work(k) / "discovery.json");
    EXPECT_NE(summaryText.find("testA"), std::string::npos) << summaryText;
  }
  // Only the NuGet builder's log lines are checked. The asset line prints the asset answer's name,
  // min and max.
  EXPECT_TRUE(log_.Has("Nuget framework setup completed"));
  EXPECT_TRUE(log_.Has("Asset version: &{Name:Taskwell-dotnet-8-linux Min:1.0.0 Max:1.4.0}"));
}

// Each case probes an isolated tool set holding the bad fragment or nothing, even though Serve
// added a working tool to tools_. Every failure stops before the work folder is created, and the
// NuGet engine is never fetched.
TEST_F(EngineBuilderTest, ToolChecksRefuseMissingOrUnusableTools) {
  struct Case {
    Kind kind;
    std::string fragment;  // empty: the tool is missing
    std::string code;
  };
  const std::vector<Case> cases = {
      {kNuget, "printf 'NuGet Command Line\\n6.8.0\\n'", "ERR::INV::NUG"},
      {kNuget, "printf 'NuGet Command Line\\n6.8.0.1\\n'; exit 1", "ERR::INV::NUG"},
      {kNuget, "", "ERR::INV::NUG"},
      {kCypress, "exit 0", "ERR::INV::CYP"},
      {kCypress, "", "ERR::INV::CYP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.framework + " " + c.fragment);
    Serve(c.kind);
    // Built inside the loop, so it is dropped after each case.
    testsupport::FakeTools isolated(/*isolated=*/true);
    if (!c.fragment.empty()) isolated.Add(c.kind.tool, c.fragment);
    errs::error err = Builder(c.kind)->Setup(core::Background(), "");
    EXPECT_EQ(errs::CodeOf(err), c.code) << err.Text();
    EXPECT_FALSE(fs::exists(Work(c.kind)));
  }
  EXPECT_TRUE(svc_.RequestsTo("GET", kNuget.link).empty());
  EXPECT_TRUE(log_.Has("error occurred while detecting nuget version"));
  EXPECT_TRUE(log_.Has("error occurred while detecting cypress version"));
}

// Each name is the range's stem with the job's machine and the version, and win adds .exe. The
// path is the kind's work folder plus that name.
TEST_F(EngineBuilderTest, EngineFileNamesFollowTheMachine) {
  struct Case {
    Kind kind;
    std::string runson, want;
  };
  const std::vector<Case> cases = {
      {kNuget, "win", "Taskwell-dotnet-8-win-9.1.0.exe"},
      {kNuget, "mac", "Taskwell-dotnet-8-mac-9.1.0"},
      {kCypress, "win", "taskwell-javascript-win-9.1.0.exe"},
      {kCypress, "linux", "taskwell-javascript-linux-9.1.0"},
  };
  for (const auto& c : cases) {
    auto builder = Builder(c.kind);
    job_.Runson = c.runson;
    EXPECT_EQ(builder->getExecutorFileName("9.1.0"), c.want);
    EXPECT_EQ(fs::path(builder->getExecutorFilePath("9.1.0")), Work(c.kind) / c.want);
  }
}

// Half of a reply over 256 KiB is cut off. Setup fails and leaves the work folder present but
// empty. Serving the whole body then succeeds with the same builder, so the failed try left
// nothing that blocks a new download.
TEST_F(EngineBuilderTest, ACutDownloadLeavesNoEngineAndTheNextSetupFetchesAgain) {
  Serve(kNuget);
  const std::string big = std::string(kEngine) + std::string(256 * 1024, '#') + "\n";
  svc_.Set("GET", kNuget.link, fakeservice::Reply(200, big).Truncate(big.size() / 2));
  auto builder = Builder(kNuget);
  EXPECT_TRUE(builder->Setup(core::Background(), ""));
  EXPECT_FALSE(fs::exists(Work(kNuget) / kNuget.engine));
  EXPECT_TRUE(fs::is_empty(Work(kNuget))) << "no partial file beside it either";

  svc_.Set("GET", kNuget.link, fakeservice::Reply(200, big));
  errs::error err = builder->Setup(core::Background(), "");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(Work(kNuget) / kNuget.engine), big);

  // A refused status: "ERR::HTTP::RESP" naming the address, nothing written.
  fs::remove(Work(kNuget) / kNuget.engine);
  svc_.Set("GET", kNuget.link, fakeservice::Reply(404, "gone"));
  err = builder->Setup(core::Background(), "");
  EXPECT_EQ(errs::CodeOf(err), "ERR::HTTP::RESP");
  EXPECT_NE(err.Text().find("unable to download files from URL: "), std::string::npos) << err.Text();
  EXPECT_TRUE(fs::is_empty(Work(kNuget)));
}

TEST_F(EngineBuilderTest, AMaximumThatIsNoPlainVersionIsRefused) {
  for (const Kind& k : {kNuget, kCypress}) {
    SCOPED_TRACE(k.framework);
    Serve(k, "../../x");
    svc_.Set("GET", "/cindral/*", fakeservice::Reply(200, kEngine));
    auto builder = Builder(k);
    errs::error err = builder->Setup(core::Background(), "");
    EXPECT_EQ(errs::CodeOf(err), "ERR::VER::NTFND") << err.Text();
    auto command = builder->GetDiscoveryCommandAndArgs(core::Background());
    ASSERT_FALSE(command);
    EXPECT_FALSE(builder->GetEnv(code_.string()));
  }
  for (const auto& r : svc_.Requests()) EXPECT_FALSE(r.path.starts_with("/cindral/")) << r.path;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_NE(e.path().filename(), "x") << e.path();
  }
}

// Before Setup the command already names the engine path, and building it costs one asset-version
// request.
TEST_F(EngineBuilderTest, DiscoveryCommandBeforeSetupAsksForTheRange) {
  Serve(kCypress);
  auto command = Builder(kCypress)->GetDiscoveryCommandAndArgs(core::Background());
  ASSERT_TRUE(command) << command.error().Text();
  EXPECT_NE(command->Cmd.find((Work(kCypress) / kCypress.engine).string()), std::string::npos) << command->Cmd;
  EXPECT_EQ(svc_.RequestsTo("GET", "/tovald/v1.0/asset-version/" + kCypress.range).size(), 1u);

  // An answer without max yields ERR::VER::NTFND.
  svc_.Set("GET", "/tovald/v1.0/asset-version/" + kNuget.range, fakeservice::Reply(200, R"({"name":"n","min":""})"));
  command = Builder(kNuget)->GetDiscoveryCommandAndArgs(core::Background());
  ASSERT_FALSE(command);
  // The manager itself refuses a range without a maximum.
  EXPECT_EQ(errs::CodeOf(command.error()), "ERR::VER::NTFND") << command.error().Text();
}

// The scan runs with --project-dir code_, while its working directory is the given folder. It
// writes env.json in the work folder, which GetEnv parses. A null values list comes back as an
// empty optional.
TEST_F(EngineBuilderTest, GetEnvRunsTheScanInTheFolderAndReadsItsFile) {
  const std::string env = R"({"envVars":[{"name":"BROWSER","values":[{"filename":".env","value":"chrome"}]}],
                              "propertyVars":[{"name":"retries","values":null}]})";
  for (const Kind& k : {kNuget, kCypress}) {
    SCOPED_TRACE(k.framework);
    Serve(k);
    WriteFile(tools_.Fragments() / "env.json", env);
    // Each kind starts with a scan that succeeds.
    fs::remove(tools_.Fragments() / "scan-fails");
    auto builder = Builder(k);
    ASSERT_FALSE(builder->Setup(core::Background(), ""));
    const fs::path where = dir_.path() / "scan here";
    fs::create_directories(where);

    auto got = builder->GetEnv(where.string());
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->EnvVars.size(), 1u);
    EXPECT_EQ(got->EnvVars[0].Name, "BROWSER");
    ASSERT_TRUE(got->EnvVars[0].Values);
    EXPECT_EQ(got->EnvVars[0].Values->at(0).Value, "chrome");
    ASSERT_EQ(got->PropertyVars.size(), 1u);
    EXPECT_FALSE(got->PropertyVars[0].Values);
    const auto call = tools_.Calls().back();
    EXPECT_EQ(call.args, (std::vector<std::string>{"scan", "--project-dir", code_.string(), "--output-file",
                                                    (Work(k) / "env.json").string()}));
    EXPECT_EQ(fs::path(call.cwd), fs::canonical(where));

    // A failing scan: the older file is read as it stands.
    WriteFile(tools_.Fragments() / "env.json", R"({"envVars":[]})");
    WriteFile(tools_.Fragments() / "scan-fails", "");
    got = builder->GetEnv(where.string());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->EnvVars.size(), 1u);

    // No file at all, or one that is not the record: the reader's error.
    fs::remove(Work(k) / "env.json");
    EXPECT_FALSE(builder->GetEnv(where.string()));
    // [1] is valid JSON but not an object, so reading fails.
    WriteFile(Work(k) / "env.json", "[1]");
    EXPECT_FALSE(builder->GetEnv(where.string()));
  }
  // Executor output is logged under each kind's own prefix.
  EXPECT_TRUE(log_.Has("Nuget executor Stdout: "));
  EXPECT_TRUE(log_.Has("Cypress executor Stderr: "));
}

}  // namespace
}  // namespace cindral::testing
