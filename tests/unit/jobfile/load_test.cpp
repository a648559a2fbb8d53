// The job-file load road, run on job files in a temporary project against the
// stand-in service (OS list only; no secrets manager).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/capabilitiesmanager/capabilitiesmanager.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/context.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;
using lumber::Level;

// A minimal job that passes validation; tests append keys to it.
constexpr const char* kBase = "runson: linux\ntestSuites: [\"echo a\"]\n";

// Each test gets a freshly started fakeservice server and a new temporary project. The manager is
// rebuilt on every Load, so no state from one case carries into the next.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seam needs the running service's base URL, so it sits in an optional that is built here
    // and dropped in TearDown.
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    // OS aliases are reset at both ends of each test, so a list fetched in one test is not seen by
    // the next.
    capabilitiesmanager::ResetOSAliases();
    // With the seam in place, the prod lookup gives a URL that starts with the service's base URL.
    // substr drops that prefix, leaving the path under which the OS list reply is registered.
    std::string tovald = global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size());
    // The reply offers linux as the only platform, which is why kBase uses runson: linux.
    svc_.Set("GET", tovald + "/v1.0/os-versions-and-platform-config",
             fakeservice::Reply(200, R"({"status":"success","data":{"platformToOSCompatibility":)"
                                     R"({"linux":["ubuntu-22"]},"platformToOSAliases":{}}})"));
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the created root. The myproject
    // folder inside it is the name CodeDirectory is expected to take.
    std::string tmpl = (fs::temp_directory_path() / "cindral-load-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    project_ = root_ / "myproject";
    fs::create_directories(project_);
    // prod matches the lookup used above, and User shows up again in the loaded record.
    cfg_.Env = "prod";
    cfg_.User = "load-user";
    cfg_.Key = "load-key";
    cfg_.TargetDirectory = project_.string();
    // The load reads BRISEL_CONCURRENCY, so it is cleared before and after each test;
    // ConcurrencyFromEnvironment sets it per case.
    unsetenv("BRISEL_CONCURRENCY");
  }
  void TearDown() override {
    unsetenv("BRISEL_CONCURRENCY");
    fs::remove_all(root_);
    seam_.reset();
    capabilitiesmanager::ResetOSAliases();
  }

  // Creates the parent folders, then writes in binary mode so the text reaches the file byte for
  // byte.
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Writes the job as cindral.yaml in the project, builds a new manager from the current cfg_, and
  // loads with default org preferences. manager_ stays set, so a test can inspect it afterwards.
  errs::Result<LoadResult> Load(const std::string& job) {
    Write(project_ / "cindral.yaml", job);
    manager_ = NewYamlConfigManager(cfg_, &log_);
    return manager_->Load(core::Context::Background(), prefs_);
  }

  // Builds a zip in the temp root holding the job as cindral.yaml and returns its path. The buffer
  // source is told not to free job's data (last argument 0), and zip_close writes the archive
  // while job is still alive.
  std::string ZipWith(const std::string& name, const std::string& job) {
    std::string file = (root_ / name).string();
    int code = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    zip_source_t* src = zip_source_buffer(za, job.data(), job.size(), 0);
    zip_file_add(za, "cindral.yaml", src, ZIP_FL_ENC_UTF_8);
    zip_close(za);
    return file;
  }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  configmanager::OrgPreferences prefs_;
  std::unique_ptr<YamlConfigManager> manager_;
  fs::path root_, project_;
};

TEST_F(LoadTest, DefaultsAndSideEffects) {
  auto r = Load(std::string(kBase) + "testDiscovery:\n  type: raw\n  mode: local\n  command: ls\n"
                                     "codeDirectory: mine\n");
  // A raw local discovery comes back in static mode, verifySSL defaults to true, the beta flag
  // defaults to false and the user comes from the config.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Config.Version, "0.1");
  EXPECT_EQ(*r->Config.TestDiscovery.at("mode").AsString(), "static");
  EXPECT_EQ(r->Config.SourcePayload.VerifySSL, std::optional<bool>(true));
  EXPECT_EQ(r->Config.BetaFeature.at("setPartiallyCompletedAsCompleted"), yaml::Any(false));
  EXPECT_EQ(r->Config.User, "load-user");
  EXPECT_EQ(r->Config.CodeDirectory, "myproject");  // the job file's own value is replaced
  EXPECT_TRUE(r->Header.has_value());
  // The manager remembers the path it read, and the debug log names that path and the tunnel
  // setting.
  EXPECT_EQ(manager_->GetYamlFilePath(), (project_ / "cindral.yaml").string());
  EXPECT_TRUE(log_.Has(Level::kDebug, "using cindral config from : " + (project_ / "cindral.yaml").string()));
  EXPECT_TRUE(log_.Has(Level::kDebug, "Tunnel: false"));
}

TEST_F(LoadTest, ValidateStopsBeforeTheRunSteps) {
  // With Validate set, the load returns after checking the record. There is no header, the job's
  // codeDirectory is kept, the dependent scenario file is never read, and the tunnel line is never
  // logged.
  cfg_.Validate = true;
  auto r = Load(std::string(kBase) + "codeDirectory: mine\n"
                                     "testDiscovery:\n  dependentScenariosJsonPaths: [\"missing.json\"]\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Header.has_value());
  EXPECT_EQ(r->Config.CodeDirectory, "mine");
  EXPECT_TRUE(r->Config.TestDiscoveryResult2D.empty());
  EXPECT_FALSE(log_.Has(Level::kDebug, "Tunnel:"));

  // Without "validate" the missing dependent-scenario file ends the load.
  cfg_.Validate = false;
  // The full error text must equal ErrYmlVal wrapped around the plain message for the absolute
  // path.
  r = Load(std::string(kBase) + "testDiscovery:\n  dependentScenariosJsonPaths: [\"/nonexistent/dep.json\"]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), errs::ErrYmlVal("Dependent test json path /nonexistent/dep.json does not exist").Text());
}

TEST_F(LoadTest, VersionZeroZeroPrintsTheNoticeAndGoesOn) {
  // Version 0.0 is still accepted, after an info notice.
  auto r = Load("version: \"0.0\"\nrunson: linux\ntestSuites: [\"echo a\"]\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(log_.Has(Level::kInfo, "deprecating the 0.0 version"));
  EXPECT_TRUE(r->Config.CodeDirectory.empty());  // no code directory for 0.0
}

TEST_F(LoadTest, VariablesAreSubstitutedAndKeptInTheHeader) {
  // ${LOAD_TEST_OS} comes from the environment and ${suite} from the job's own vars block. The
  // variable is unset right after Load, so it cannot leak into later tests.
  setenv("LOAD_TEST_OS", "linux", 1);
  auto r = Load("vars:\n  suite: echo one\nrunson: ${LOAD_TEST_OS}\ntestSuites: [\"${suite}\"]\n");
  unsetenv("LOAD_TEST_OS");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Config.Runson, "linux");
  EXPECT_EQ(r->Config.TestSuits, std::vector<std::string>{"echo one"});
  ASSERT_TRUE(r->Header.has_value());
  // Header variables hold each value as a list, so the single string comes back as a one-element
  // list. The record's Vars must equal the header's.
  EXPECT_EQ(r->Header->VarsWithBackwardSupport("suite"), std::vector<std::string>{"echo one"});
  EXPECT_EQ(r->Config.Vars, r->Header->Vars);
}

TEST_F(LoadTest, UseZipRefusesAnyVariableReference) {
  // Even a reference that resolves to nothing counts.
  cfg_.UseZip = ZipWith("job.zip", std::string(kBase) + "env:\n  A: ${LOAD_TEST_UNSET_VARIABLE}\n");
  // When UseZip is set, the archive's job is what loads, and the project file holding only
  // "ignored: true" plays no part. Any ${...} in the archived job is refused with the zip write
  // error, because the archive cannot be rewritten.
  auto r = Load("ignored: true\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(errs::CodeOf(r.error()), "ERR::ZIP::WRITE");
  EXPECT_EQ(errs::AsErr(r.error())->Message,
            "Unable to write in zip file. Can't overwrite env variables in already created zip folder");

  // Without references the archive's job loads; its name becomes the code directory.
  cfg_.UseZip = ZipWith("bundle.v2.zip", kBase);
  // Only the final .zip is removed, so bundle.v2.zip gives the code directory bundle.v2.
  r = Load("ignored: true\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Config.CodeDirectory, "bundle.v2");
}

TEST_F(LoadTest, FlagsOverrideTheJobFile) {
  // Command-line values win. Concurrency 3 replaces the job's 9 and also fills parallelism. The
  // label string is split on commas and each part trimmed, so the blank middle part stays as ""
  // and the job's [x] is dropped.
  cfg_.Concurrency = 3;
  cfg_.JobLabel = " a , ,b ";
  auto r = Load(std::string(kBase) + "concurrency: 9\njobLabel: [x]\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Config.Concurrency, 3);
  EXPECT_EQ(r->Config.Parallelism, 3);
  EXPECT_EQ(r->Config.JobLabel, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(log_.Has(Level::kDebug, "Overwriting job label values from cmd line arg"));
}

TEST_F(LoadTest, RecordNormalisation) {
  // One job exercises several rewrites. build replaces buildName with a warning, and network
  // becomes NetworkLog. The uploadArtifacts spelling, though empty, leaves UploadArtefacts empty.
  // The Artifacts spelling of the task identifier sets the Artefacts field. A beta value given as
  // a string ends up false, and cypressOps.build lands in env as CINDRAL_CUSTOM_BUILD.
  auto r = Load(std::string(kBase) +
                "framework:\n  name: x\n  args:\n    build: b1\n    buildName: old\n    network: true\n"
                "uploadArtefacts:\n  - name: keep\n    path: [a]\nuploadArtifacts: []\n"
                "taskIdentifierInNonConflictingArtifacts: true\n"
                "betaFeature:\n  setPartiallyCompletedAsCompleted: \"yes\"\n"
                "beforeAll:\n  commands: [\"echo pre\"]\n"
                "cypress: true\ncypressOps:\n  build: cy-7\n");
  ASSERT_TRUE(r) << r.error().Text();
  const auto& c = r->Config;
  ASSERT_TRUE(c.Framework.Args.has_value());
  EXPECT_EQ(c.Framework.Args->BuildName, "b1");
  EXPECT_TRUE(c.Framework.Args->NetworkLog);
  EXPECT_TRUE(log_.Has(Level::kWarn, "Found build and buildName flags, Using build: "));
  EXPECT_TRUE(c.UploadArtefacts.empty());
  EXPECT_TRUE(c.TaskIdentifierInNonConflictingArtefacts);
  EXPECT_EQ(c.BetaFeature.at("setPartiallyCompletedAsCompleted"), yaml::Any(false));
  EXPECT_EQ(c.Env.at("CINDRAL_CUSTOM_BUILD"), "cy-7");
}

TEST_F(LoadTest, AutomaticDiscoveryGetsTheToolCommand) {
  // For automatic discovery the load builds the command from args and quotes a value that contains
  // a space: query "a b" becomes --query="a b" after the tool name.
  auto r = Load(std::string(kBase) + "testDiscovery:\n  type: automatic\n  mode: static\n  args:\n    query: a b\n");
  ASSERT_TRUE(r) << r.error().Text();
  const auto* command = r->Config.TestDiscovery.at("command").AsString();
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(*command, "vantler --query=\"a b\"");
}

TEST_F(LoadTest, BaseFilesAreMergedUnderTheJob) {
  // The base supplies vars and testSuites, and its own ${suite} resolves to from-base. The job's
  // runson linux replaces the base's mac.
  Write(project_ / "bases/base.yaml", "vars:\n  suite: from-base\nrunson: mac\ntestSuites: [\"${suite}\"]\n");
  auto r = Load("base:\n  yamls: [\"bases/base.yaml\"]\nrunson: linux\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Config.Runson, "linux");
  EXPECT_EQ(r->Config.TestSuits, std::vector<std::string>{"from-base"});
  EXPECT_EQ(r->Header->VarsWithBackwardSupport("suite"), std::vector<std::string>{"from-base"});

  // A base file that cannot be decoded names the job file.
  Write(project_ / "bases/base.yaml", "testSuites: {broken\n");
  r = Load("base:\n  yamls: [\"bases/base.yaml\"]\nrunson: linux\n");
  ASSERT_FALSE(r);
  // For the broken base only the parse error code is checked, not its wording.
  EXPECT_EQ(errs::CodeOf(r.error()), "ERR::PAR::BR_YAML") << r.error().Text();
}

TEST_F(LoadTest, BetaFeatureTrueStays) {
  // A real boolean true is kept, unlike the string "yes" in RecordNormalisation, which ends up
  // false.
  auto r = Load(std::string(kBase) + "betaFeature:\n  setPartiallyCompletedAsCompleted: true\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Config.BetaFeature.at("setPartiallyCompletedAsCompleted"), yaml::Any(true));
}

TEST_F(LoadTest, ConcurrencyFromEnvironment) {
  // A numeric env value fills both fields when the job sets neither. A non-number leaves both at
  // 0. When the job sets either field, the env value reaches neither: parallelism 2 leaves
  // concurrency 0, and concurrency 5 leaves parallelism 0.
  struct Case {
    const char* env;
    const char* job;
    int concurrency, parallelism;
  } cases[] = {
      {"4", "", 4, 4},
      {"not-a-number", "", 0, 0},
      {"4", "parallelism: 2\n", 0, 2},
      {"4", "concurrency: 5\n", 5, 0},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the case's env value and job lines.
    SCOPED_TRACE(std::string(c.env) + " / " + c.job);
    setenv("BRISEL_CONCURRENCY", c.env, 1);
    auto r = Load(std::string(kBase) + c.job);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Config.Concurrency, c.concurrency);
    EXPECT_EQ(r->Config.Parallelism, c.parallelism);
  }
}

TEST_F(LoadTest, Refusals) {
  // The last case has no code, and its expected text is the system's stat message for the missing
  // configPath.
  struct Case {
    std::string job;
    std::string code;  // "" for a plain error
    std::string message;
  } cases[] = {
      {"runson: [linux\n", "ERR::PAR::BR_YAML", ""},
      {std::string(kBase) + "scenarioCommandStatusOnly: true\nframeworkStatusOnly: true\n", "",
       "ScenarioCommandStatusOnly and FrameworkStatusOnly can't be provided together"},
      {"version: \"0.2\"\nreport: true\nframework:\n  name: x\n  defaultReports: true\n"
       "partialReports:\n  - type: json\n    location: r\n",
       "ERR::YAML::DEF::RPT", "In 0.2 YAML, Framework.defaultReports must be false when 'report' is set to true"},
      {std::string(kBase) + "report: true\npartialReports:\n  - type: pdf\n    location: r\n", "ERR::YAML::TYP",
       "Invalid type given in partialReports key in yaml."},
      {std::string(kBase) + "partialReports:\n  - location: out/r\n", "ERR::YAML::TYP::LOC",
       "type parameter is required for report location out/r"},
      {std::string(kBase) + "partialReports:\n  - type: xml\n", "ERR::YAML::TYP::LOC",
       "location parameter is required for report type xml"},
      {std::string(kBase) + "partialReports:\n  - frameworkName: cucumber-v2\n", "ERR::YAML::TYP::FRM",
       "type parameter (json | html) is required for framework cucumber-v2"},
      {std::string(kBase) + "partialReports:\n  - type: json\n    location: r\n    configPath: /nonexistent/c.json\n",
       "", "stat /nonexistent/c.json: No such file or directory"},
  };
  // A parse error is checked only by its message prefix, which names the job file. Other coded
  // errors must match the message exactly, and uncoded errors the full error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    auto r = Load(c.job);
    ASSERT_FALSE(r);
    EXPECT_EQ(errs::CodeOf(r.error()), c.code) << r.error().Text();
    if (c.code == "ERR::PAR::BR_YAML") {
      EXPECT_TRUE(errs::AsErr(r.error())->Message.starts_with("Unable to parse " + (project_ / "cindral.yaml").string() +
                                                              "  error: "));
    } else if (!c.code.empty()) {
      EXPECT_EQ(errs::AsErr(r.error())->Message, c.message);
    } else {
      EXPECT_EQ(r.error().Text(), c.message);
    }
  }
}

TEST_F(LoadTest, DependentScenarios) {
  // one.json adds two rows, one of them empty; two.json adds one row; bad.json is an object rather
  // than a list of lists.
  Write(root_ / "deps/one.json", R"([["t1","t2"],[]])");
  Write(root_ / "deps/two.json", R"([["t3"]])");
  Write(root_ / "deps/bad.json", R"({"not":"a list"})");
  const std::string one = (root_ / "deps/one.json").string(), two = (root_ / "deps/two.json").string(),
                    bad = (root_ / "deps/bad.json").string();
  // Builds a job that already holds one discovery row, [[t0]], plus the given paths value,
  // inserted into the YAML as written.
  auto job = [&](const std::string& paths) {
    return std::string(kBase) + "testDiscoveryResult2D: [[t0]]\ntestDiscovery:\n  dependentScenariosJsonPaths: " +
           paths + "\n";
  };
  // The second path is padded with spaces and still loads. The file rows are appended after t0 in
  // path order, and the empty row from one.json is dropped.
  auto r = Load(job("[\"" + one + "\", \" " + two + " \"]"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Config.TestDiscoveryResult2D,
            (std::vector<std::vector<std::string>>{{"t0"}, {"t1", "t2"}, {"t3"}}));

  struct Case {
    // The refusals are a non-string entry, a blank entry, a file that is not a list, a directory
    // given as a file, and a value that is not a list. Messages are checked by prefix, because the
    // reader and parser add their own detail.
    std::string paths, message;
  } refusals[] = {
      {"[3]", "Dependent test json path 3 is not a string"},
      {"[\"   \"]", "Dependent test json path cannot be empty"},
      {"[\"" + bad + "\"]", "Error unmarshalling dependent test json file " + bad + ": "},
      {"[\"" + root_.string() + "\"]", "Error reading dependent test json file " + root_.string() + ": "},
      {"some-text", "Dependent test json paths must be a list"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.paths);
    r = Load(job(c.paths));
    ASSERT_FALSE(r);
    EXPECT_EQ(errs::CodeOf(r.error()), "ERR::YML::VAL");
    EXPECT_TRUE(errs::AsErr(r.error())->Message.starts_with("Invalid yaml content: " + c.message))
        << r.error().Text();
  }
}

TEST_F(LoadTest, CodeDirectory) {
  // SetCodeDirectory is called directly on one manager whose cfg is swapped per case. With no zip
  // it uses the project folder name; with a zip, the zip's base name minus a trailing .zip. For
  // version 0.0 it leaves the written value alone.
  auto m = NewYamlConfigManager(cfg_, &log_);
  struct Case {
    std::string useZip, version, want;
  } cases[] = {
      {"", "0.1", "myproject"},
      {"/x/y/archive.zip", "0.1", "archive"},
      {"/x/y/archive", "0.2", "archive"},
      {"rel/a.b.zip", "0.1", "a.b"},
      {"/x/y/archive.zip", "0.0", "as-written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.useZip + " " + c.version);
    // Each case changes a copy of cfg_, so it starts from the SetUp settings.
    config::Config copy = cfg_;
    copy.UseZip = c.useZip;
    m->SetCfg(copy);
    models::BriselYamlConfig rec;
    rec.Version = c.version;
    rec.CodeDirectory = "as-written";
    m->SetCodeDirectory(rec);
    EXPECT_EQ(rec.CodeDirectory, c.want);
  }
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
