// The full job-record validation: step order, refusal texts, and what a
// successful validation leaves in the record.
#include <gtest/gtest.h>

#include <optional>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/capabilitiesmanager/capabilitiesmanager.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/context.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "pkg/yamlconfigmanager/validate_job.h"

namespace cindral::yamlconfigmanager {
namespace {

using fakeservice::Reply;
using lumber::Level;

// OS list served for the catalogue route during each test: linux maps to ubuntu-22 and win to
// win10, and there are no aliases, so any other name in runson or matrix.os depends on the
// built-in names alone.
constexpr const char* kOSList =
    R"({"status":"success","data":{"platformToOSCompatibility":{"linux":["ubuntu-22"],"win":["win10"]},)"
    R"("platformToOSAliases":{}}})";

// Turns an error into the single string the cases compare against. No error gives "". A coded
// error gives its Code, a space and its Message, which is how kV comes out as "ERR::YML::VAL
// Invalid yaml content: ". Any other error gives its plain Text, which is why RetryPatternPlain
// expects the bare regexp message.
std::string Message(const errs::error& err) {
  if (!err) return "";
  const errs::Err* e = errs::AsErr(err);
  return e ? e->Code + " " + e->Message : err.Text();
}

class ValidateJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every later request goes to this local server, so if it fails to start, no case can meet the
    // replies it expects.
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "u";
    cfg_.Key = "k";
    cfg_.TargetDirectory = std::string(CINDRAL_FIXTURES) + "/validate/project";
    // Clears the OS aliases that capabilitiesmanager keeps between calls, here and again in
    // TearDown, so aliases one test loads never reach another.
    capabilitiesmanager::ResetOSAliases();
    // With the seam installed, the looked-up prod base URL begins with the server's own base URL.
    // Cutting that prefix leaves the route part that svc_.Set matches requests against.
    std::string tovald = global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size());
    svc_.Set("GET", tovald + "/v1.0/os-versions-and-platform-config", Reply(200, kOSList));
    // The manager is built after the config fields are set. PassesAndFills changes cfg_.NoTrackJob
    // afterwards and still expects Validate to act on it.
    m_ = NewYamlConfigManager(cfg_, &log_);
  }
  void TearDown() override {
    seam_.reset();
    capabilitiesmanager::ResetOSAliases();
  }
  // Decodes as the load does (version "0.1" when absent) and validates.
  errs::error Run(const std::string& yaml, models::BriselYamlConfig& rec,
                  const configmanager::OrgPreferences& prefs = {}) {
    // Starts from the defaults NewBriselYamlConfig gives, so nothing left by the previous case in
    // the same table leaks into this one.
    rec = models::NewBriselYamlConfig();
    // A decode failure is recorded as a test failure and returned, so a broken YAML fixture cannot
    // pass for a refusal.
    if (auto err = models::DecodeYamlInto(yaml, rec)) {
      ADD_FAILURE() << yaml << ": " << err.Text();
      return err;
    }
    if (rec.Version.empty()) rec.Version = "0.1";
    // Gives the record an empty DifferentialUpload section, so Validate always finds one present,
    // even when the YAML leaves it out.
    if (!rec.DifferentialUpload) rec.DifferentialUpload.emplace();
    return Validate(*m_, core::Context::Background(), rec, prefs);
  }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  std::unique_ptr<YamlConfigManager> m_;
};

// The prefix that Message produces for every refusal made by the full validation: the
// ERR::YML::VAL code followed by the start of its message.
const std::string kV = "ERR::YML::VAL Invalid yaml content: ";
// A sub-validator's coded refusal as the full validation wraps it.
std::string WrappedV(const std::string& inner) {
  // The inner refusal's whole coded text, code included, ends up inside the outer message.
  // OSBeforeVersion expects "ERR::YML::VAL Invalid yaml content: " followed by the inner error's
  // own Text.
  return kV + errs::error(errs::ErrYmlVal(inner)).Text();
}

// Each record is built to pass every step before the one it targets, so the expected text shows
// which check runs first. In OSBeforeVersion, version 0.4 with runson solaris yields the OS
// refusal and not the version one.
TEST_F(ValidateJob, RefusalsInStepOrder) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
  };
  // A runson that refers to matrix.os, together with autosplit, makes the job hybrid. Concurrency
  // and testRunnerCommand satisfy the auto-split needs, so the cases built on it reach the
  // hybrid-specific checks.
  const std::string hybrid = "runson: ${matrix.os}\nautosplit: true\nconcurrency: 1\ntestRunnerCommand: r\n";
  // Adds a dynamic raw discovery with a command, which gets past the hybrid rule against static
  // discovery and the per-OS discovery-command check.
  const std::string hybridDyn = hybrid + "testDiscovery: {mode: dynamic, type: raw, command: c}\n";
  // Read in order: OS names, version, platform config, global pre/post, sync start, source
  // payload, runtime, tunnel, retry patterns, executor, upload names, runson inference, dynamic
  // allocation, hybrid, performance and split rules, then the closing checks. A case's text only
  // proves its order relative to the earlier cases whose inputs it also satisfies.
  const Case cases[] = {
      {"OSBeforeVersion", "version: '0.4'\nrunson: solaris", WrappedV("Invalid os passed in runson")},
      {"Version", "version: '0.4'\nrunson: linux", kV + "Invalid version found in .cindral.yaml"},
      {"CapsWrapped", "platformConfig: {platform: []}", kV + "no platform provided"},
      {"GlobalPreRemoteXcui", "runson: linux\nframework: {name: ios/xcui}\nglobalPre: {mode: remote, commands: [a]}",
       kV + "global-pre/post in remote mode is not supported for ios/xcui framework"},
      {"GlobalPostModeCase", "runson: linux\nglobalPost: {mode: Local, commands: [a]}",
       kV + "Invalid mode for global-pre/post, allowed: remote, local"},
      {"SyncStartHybrid", "runson: linux\nexecution: {syncStart: true}\nautosplit: true\nmatrix: {os: [linux]}",
       kV + "SyncStart is only supported for autosplit/matrix mode, current mode: Hybrid"},
      {"GitWithoutLink", "runson: linux\nsourcePayload: {platform: projectLink}",
       kV + "Link is required in case of git mode in cindral yaml config file"},
      {"Runtime", "runson: linux\nruntime: [{language: java}]",
       kV + "runtime version is not specified or invalid. Please provide a valid value e.g. \"8.11\", \"9.0\", \"10.0\""},
      {"Tunnel", "runson: linux\ntunnel: $t",
       kV + "Invalid value for tunnel: '$t' , requires bool value or define env variable"},
      {"RetryPatternPlain", "runson: linux\nretryOnFailure: true\nretryOptions: {errorRegexps: ['(x']}",
       "missing ): (x"},
      {"ExecutorCase", "runson: linux\nexecutor: CMD", kV + "Invalid executor passed in yaml file"},
      {"UploadPattern", "runson: linux\nupload: [ok.txt, 'a,b.txt', '*.log']",
       kV + "Invalid upload filename passed in yaml file"},
      {"NoRunson01", "version: '0.1'", kV + "Unable to infer runson, runson is required for version 0.1"},
      {"NoRunson02", "version: '0.2'", kV + "Unable to infer runson, runson is required for version 0.2"},
      {"MatrixOSEmpty", "runson: ${matrix.os}\nmatrix: {os: []}",
       kV + "Unable to infer matrix.os, matrix.os value(s) is(are) required for runson: ${matrix.os}"},
      // Dynamic allocation.
      {"DynLocalMode", "runson: linux\ndynamicAllocation: true\ntestDiscovery: {mode: dynamic}",
       kV + "Dynamic allocation is only supported for static discovery"},
      {"DynModeNotText", "runson: linux\ndynamicAllocation: true\ntestDiscovery: {mode: 1}",
       kV + "Dynamic allocation is only supported for static discovery"},
      {"DynDependent", "runson: linux\ndynamicAllocation: true\ntestDiscovery: {dependentScenariosJsonPaths: [a]}",
       kV + "Dynamic allocation is not supported for dependent tests json"},
      {"DynMatrixRemote", "runson: linux\ndynamicAllocation: true\nmatrix: {b: [x]}\ntestDiscovery: {mode: remote}",
       kV + "Matrix mode is not supported for remote discovery with dynamic allocation"},
      {"DynSuites", "runson: linux\ndynamicAllocation: true\nmatrix: {b: [x]}\ntestSuites: [a, b]",
       kV + "Dynamic allocation is not supported for multiple test suites"},
      {"DynNotCombined", "runson: linux\ndynamicAllocation: true\nmatrix: {b: [x]}",
       kV + "Dynamic allocation is only supported with 'CombineTasksInMatrixMode: true' in case of matrix mode"},
      // Hybrid jobs.
      {"HybridStatic", hybrid + "matrix: {os: [linux]}\ntestDiscovery: {mode: static}",
       kV + "Hybrid mode cannot have static discovery, Please explicitly set testDiscovery mode as dynamic or remote!!"},
      {"HybridNoMode", hybrid + "matrix: {os: [linux]}",
       kV + "Hybrid mode cannot have static discovery, Please explicitly set testDiscovery mode as dynamic or remote!!"},
      {"HybridDyn", "version: '0.3'\n" + hybridDyn + "matrix: {os: [linux]}\ndynamicAllocation: true\nparallelism: 1",
       kV + "Dynamic Allocation is not supported for hybrid mode"},
      {"HybridNoOS", "runson: linux\nautosplit: true\nmatrix: {b: [x]}\ntestDiscovery: {mode: remote}",
       kV + "Matrix.os is required in case of hybrid mode!!"},
      {"HybridNoParallelism", hybridDyn + "matrix: {os: [linux]}",
       kV + "Cannot infer individual parallelism,either provide global parallelism or at least one of "
            "win_parallelism, linux_parallelism,  mac_parallelism!!"},
      {"HybridMacParallelism", hybridDyn + "matrix: {os: [win, mac]}\nwinParallelism: 2",
       kV + "Cannot infer mac parallelism, either provide global parallelism or macParallelism!!"},
      {"HybridWinRunner",
       "runson: ${matrix.os}\nautosplit: true\nconcurrency: 1\nparallelism: 1\nmatrix: {os: [win]}\n"
       "testDiscovery: {mode: dynamic, type: raw, command: c}",
       kV + "Cannot infer win testRunnerCommand, either provide global testRunnerCommand or winTestRunnerCommand!!"},
      {"HybridLinuxDiscovery", hybrid + "parallelism: 2\nmatrix: {os: [linux]}\ntestDiscovery: {mode: dynamic, type: raw}",
       kV + "Cannot infer linux testDiscovery command, either provide global testDiscovery command or linuxCommand!!"},
      {"HybridWinDiscovery", hybrid + "parallelism: 2\nmatrix: {os: [win]}\ntestDiscovery: {mode: remote, type: raw}",
       kV + "Cannot infer windows testDiscovery command, either provide global testDiscovery command or winCommand!!"},
      // Performance, version 0.2 split jobs and auto-split requirements.
      {"PerformanceOS", "runson: win\nperformance: {type: selenium, rate: 1, count: 1}",
       kV + "Performance tests can only be run on linux"},
      {"Split02NoOS", "version: '0.2'\nrunson: linux\nautosplit: true\nmatrix: {b: [x]}",
       kV + "Matrix.os is required in case of hybrid mode for v0.2!!"},
      {"Split02NoParallelism", "version: '0.2'\nrunson: linux\nautosplit: true\nmatrix: {os: [linux]}",
       kV + "Cannot infer individual parallelism from yaml,either provide global parallelism or at least one of "
            "win_parallelism, linux_parallelism,  mac_parallelism!!"},
      {"Split02Linux", "version: '0.2'\nrunson: linux\nautosplit: true\nmatrix: {os: [linux]}\nmacParallelism: 1",
       kV + "Cannot infer linux parallelism, either provide global parallelism or linuxParallelism!!"},
      {"AutoSplitDiscovery", "runson: linux\nautosplit: true",
       kV + "type key is required under testDiscovery directive in auto split mode for Version: 0.1"},
      {"AutoSplitRunner", "runson: linux\nautosplit: true\ntestDiscovery: {mode: static, type: raw, command: c}",
       kV + "Test Runner command is required in auto split mode"},
      {"AutoSplitDiscoverer", "version: '0.0'\nrunson: linux\nautosplit: true",
       kV + "Test discoverer command is required in auto split mode"},
      {"AutoSplitConcurrency",
       "runson: linux\nautosplit: true\ntestRunnerCommand: r\ntestDiscovery: {mode: static, type: raw, command: c}",
       kV + "Concurrency is required in autosplit mode"},
      {"Framework02", "version: '0.2'\nrunson: linux\nconcurrency: 1\nframework: {discoveryMode: local}",
       kV + "framework name is required under framework directive Version: 0.2"},
      // Closing checks.
      {"TestType", "runson: linux\ntestType: WebDriver", kV + "WebDriver is an invalid value provided for testType."},
      {"FailFastZero", "runson: linux\nfailFast: {maxNumberOfTests: 0}", kV + "maxNumberofTests should be greater than 0"},
      {"RunnerExecutor", "runson: linux\ntestRunnerExecutor: cmd", kV + "only supported value for testRunnerExecutor is bat"},
      {"PayloadAndDiff", "runson: linux\nsourcePayload: {platform: git, link: 'https://g'}\n"
                         "differentialUpload: {enabled: true}",
       kV + "source payload and differential upload cannot both be enabled"},
      {"ArtefactUnknownKey", "runson: linux\nuploadArtefacts: [{name: report-$colour}]\nmatrix: {browser: [a]}",
       kV + "invalid variable artefacts name provided"},
      {"ArtefactCombined",
       "runson: linux\ncombineTasksInMatrixMode: true\nuploadArtefacts: [{name: report-$browser}]\nmatrix: {browser: [a]}",
       kV + "cannot have variable artefacts name with autosplit and combineTasksInMatrixMode"},
      {"ArtefactSplit02",
       "version: '0.2'\nrunson: linux\nautosplit: true\nparallelism: 1\nmatrix: {os: [linux], browser: [a]}\n"
       "uploadArtefacts: [{name: report-$browser}]\nframework: {name: selenium}",
       kV + "cannot have variable artefacts name with autosplit and combineTasksInMatrixMode"},
  };
  // log_ is shared by every case in the loop, so the log checks after it see lines written by any
  // case in the table.
  for (const auto& c : cases) {
    models::BriselYamlConfig rec;
    // On a mismatch, the case name is printed, because the table is not parameterised.
    EXPECT_EQ(Message(Run(c.yaml, rec)), c.want) << c.name;
  }
  // These two lines come from ExecutorCase. Upper-case CMD is refused, while PassesAndFills
  // accepts lower-case cmd, so the executor match depends on letter case.
  EXPECT_TRUE(log_.Has(Level::kDebug, "Invalid executor found : CMD"));
  EXPECT_TRUE(log_.Has(Level::kError, "Invalid executor provided in .cindral.yaml"));
  // Logged by UploadPattern. The name with a comma is the one reported, and a refusal of
  // glob-style names is logged alongside it.
  EXPECT_TRUE(log_.Has(Level::kDebug, "Invalid upload filename found : a,b.txt"));
  EXPECT_TRUE(log_.Has(Level::kError, "Regexp not allowed in upload mentioned in .cindral.yaml"));
  EXPECT_TRUE(log_.Has(Level::kError, "invalid combination passed with variable artefacts name."));
  // Logged by ArtefactUnknownKey, whose record has no autosplit and no combineTasksInMatrixMode.
  // The "true" in the text shows that the combined flag counts as set when the combination is
  // reported.
  EXPECT_TRUE(log_.Has(Level::kDebug, "values passed - autosplit: false and combineTasksInMatrixMode: true"));
}

TEST_F(ValidateJob, PassesAndFills) {
  models::BriselYamlConfig rec;
  for (const char* ex : {"cmd", "powershell"}) {
    // Both executor spellings pass the whole validation when written in lower case.
    EXPECT_FALSE(Run(std::string("runson: linux\nexecutor: ") + ex, rec)) << ex;
  }
  ASSERT_FALSE(Run("runson: linux\nretryOnFailure: true", rec));
  // When retryOnFailure is on and maxRetries is absent, validation fills in 2.
  EXPECT_EQ(rec.MaxRetries, 2);
  ASSERT_FALSE(Run("runson: linux\nretryOnFailure: true\nmaxRetries: 0", rec));
  // An explicit 0 is kept, not replaced by the default of 2; only the warning on the next line is
  // logged.
  EXPECT_EQ(rec.MaxRetries, 0);
  EXPECT_TRUE(log_.Has(Level::kWarn, "number of retries is specified as 0!! No retries will be made."));

  // Version 0.2 without a matrix becomes auto-split; with a matrix it stays a matrix job.
  EXPECT_TRUE(Run("version: '0.2'\nrunson: linux", rec));
  EXPECT_TRUE(rec.AutoSplit);
  ASSERT_FALSE(Run("version: '0.2'\nrunson: linux\nmatrix: {browser: [a]}", rec));
  // The same version 0.2 record with a matrix is accepted and keeps AutoSplit false.
  EXPECT_FALSE(rec.AutoSplit);

  // Global pre/post modes are filled; the e-mail comes from the first artefact with recipients.
  ASSERT_FALSE(Run("runson: linux\nglobalPre: {commands: [a]}\nglobalPost: {commands: [b]}\n"
                   "uploadArtefacts: [{name: a}, {name: b, email: {to: [x@y.z]}}]",
                   rec));
  // globalPre and globalPost that give commands but no mode both get the mode "remote".
  EXPECT_EQ(rec.GlobalPre.Mode, "remote");
  EXPECT_EQ(rec.GlobalPost.Mode, "remote");
  // The first artefact has no recipients, so the address list of the second one is copied into
  // GlobalPost.
  EXPECT_EQ(rec.GlobalPost.Email.Email.To, (models::StringList{"x@y.z"}));

  cfg_.NoTrackJob = true;
  ASSERT_FALSE(Run("runson: linux\nframework: {name: ios/xcui}\nglobalPost: {commands: [b]}", rec));
  // With NoTrackJob set and an ios/xcui framework, the unset post mode becomes "local", and the
  // warning about that combination is logged.
  EXPECT_EQ(rec.GlobalPost.Mode, "local");
  EXPECT_TRUE(log_.Has(Level::kWarn, "[Warning]: NoTrackJob is set to true and afterAll mode is local."));

  // Dynamic allocation in a combined matrix job gets concurrency 1.
  ASSERT_FALSE(Run("runson: linux\ndynamicAllocation: true\ncombineTasksInMatrixMode: true\nmatrix: {b: [x]}\n"
                   "testDiscovery: {mode: static}",
                   rec));
  // combineTasksInMatrixMode with static discovery satisfies every dynamic-allocation rule, and
  // the validation then sets Concurrency to exactly 1.
  EXPECT_EQ(rec.Concurrency, 1);

  // A variable artefact name in a plain matrix job is fine; failFast absent passes.
  EXPECT_FALSE(Run("runson: linux\nuploadArtefacts: [{name: report-$browser}]\nmatrix: {browser: [a]}", rec));
  // An auto-split 0.1 job infers its test type.
  ASSERT_FALSE(Run("runson: android\nautosplit: true\nconcurrency: 2\ntestRunnerCommand: r\n"
                   "testDiscovery: {mode: static, type: raw, command: c}",
                   rec));
  // runson android with no testType given yields "android/appium" after the auto-split checks
  // pass.
  EXPECT_EQ(rec.TestType, "android/appium");
}

// Checks how a hybrid job fills each OS's own fields from the global ones, and only for the OS
// families named in matrix.os.
TEST_F(ValidateJob, HybridPerOSCompletion) {
  models::BriselYamlConfig rec;
  ASSERT_FALSE(Run("runson: ${matrix.os}\nautosplit: true\nparallelism: 4\ntestRunnerCommand: run\n"
                   "matrix: {os: [mac, win, win11]}\ntestDiscovery: {mode: dynamic, type: raw, command: c}",
                   rec));
  // The matrix lists mac, win and win11. Both win names fill the win fields, and linux is absent,
  // so LinuxParallelism stays 0 and its runner command stays empty.
  EXPECT_EQ(rec.MacParallelism, 4);
  EXPECT_EQ(rec.WinParallelism, 4);
  EXPECT_EQ(rec.LinuxParallelism, 0);
  EXPECT_EQ(rec.MacTestRunnerCommand, "run");
  EXPECT_EQ(rec.WinTestRunnerCommand, "run");
  EXPECT_EQ(rec.LinuxTestRunnerCommand, "");
  // The global discovery command "c" is copied as macCommand and winCommand. No linuxCommand key
  // is created for the missing family.
  EXPECT_EQ(rec.TestDiscovery["macCommand"], yaml::Any("c"));
  EXPECT_EQ(rec.TestDiscovery["winCommand"], yaml::Any("c"));
  EXPECT_FALSE(rec.TestDiscovery.contains("linuxCommand"));

  // Own values stay; a non-text command is copied as it is; non-raw discovery gets no commands.
  ASSERT_FALSE(Run("runson: ${matrix.os}\nautosplit: true\nparallelism: 4\nlinuxParallelism: 2\n"
                   "testRunnerCommand: run\nlinuxTestRunnerCommand: own\nmatrix: {os: [linux]}\n"
                   "testDiscovery: {mode: remote, type: raw, command: [a, b]}",
                   rec));
  // The job's own linuxParallelism of 2 and its linuxTestRunnerCommand are kept in place of the
  // global 4 and "run".
  EXPECT_EQ(rec.LinuxParallelism, 2);
  EXPECT_EQ(rec.LinuxTestRunnerCommand, "own");
  // A command given as a list is copied into linuxCommand unchanged and not converted to text.
  EXPECT_EQ(rec.TestDiscovery["linuxCommand"], (yaml::Any(yaml::Any::Array{"a", "b"})));
  ASSERT_FALSE(Run("runson: ${matrix.os}\nautosplit: true\nparallelism: 1\ntestRunnerCommand: run\n"
                   "matrix: {os: [linux]}\ntestDiscovery: {mode: dynamic, type: automatic, args: {}}",
                   rec));
  // Discovery of type automatic receives no per-OS command at all.
  EXPECT_FALSE(rec.TestDiscovery.contains("linuxCommand"));

  // A version 0.2 split job only completes parallelism.
  ASSERT_FALSE(Run("version: '0.2'\nrunson: linux\nautosplit: true\nparallelism: 3\ntestRunnerCommand: run\n"
                   "matrix: {os: [linux, mac]}\nframework: {name: selenium}\ntestDiscovery: {mode: dynamic, type: raw, command: c}",
                   rec));
  // A version 0.2 split job fills per-OS parallelism from the global 3 for linux and mac, but
  // leaves runner commands and discovery commands alone.
  EXPECT_EQ(rec.LinuxParallelism, 3);
  EXPECT_EQ(rec.MacParallelism, 3);
  EXPECT_EQ(rec.LinuxTestRunnerCommand, "");
  EXPECT_FALSE(rec.TestDiscovery.contains("linuxCommand"));
}

// Each row gives the input value, the org preference, the value expected afterwards and whether a
// line is logged. A preference above 0 is the cap, and otherwise 150 is used. A value of 0 is
// never changed. Only lowering logs a line. For example, 400 with preference 300 becomes 300 with
// a warning, 200 with preference -5 becomes 150, and 50 with preference 100 stays 50.
TEST(TimeoutCaps, WithAndWithoutPreferences) {
  struct Case {
    int value;
    int64_t pref;
    int want;
    bool warns;
  };
  const Case cases[] = {
      {200, 0, 150, true},  {150, 0, 150, false}, {0, 0, 0, false},       {200, 300, 200, false},
      {400, 300, 300, true}, {200, 100, 100, true}, {50, 100, 50, false}, {0, 100, 0, false},
      {200, -5, 150, true},  {100, -5, 100, false},
  };
  for (const auto& c : cases) {
    // which = 0, 1 and 2 run the same row against the suite timeout, the global timeout and the
    // suite step, each paired with its own preference field.
    for (int which = 0; which < 3; ++which) {
      models::BriselYamlConfig rec;
      configmanager::OrgPreferences prefs;
      std::int64_t* field = which == 0 ? &rec.TestSuiteTimeout : which == 1 ? &rec.GlobalTimeout : &rec.TestSuiteStep;
      int64_t* pref = which == 0 ? &prefs.TestSuiteTimeout : which == 1 ? &prefs.GlobalTimeout
                                                                         : &prefs.TestSuiteStepTimeout;
      *field = c.value;
      *pref = c.pref;
      fakeservice::CaptureLogger log;
      // A fresh record and a fresh logger per run keep the "warns" check limited to this one
      // field.
      ApplyTimeoutCaps(rec, prefs, log);
      EXPECT_EQ(*field, c.want) << which << " " << c.value << "/" << c.pref;
      EXPECT_EQ(!log.Lines().empty(), c.warns) << which << " " << c.value << "/" << c.pref;
    }
  }
  models::BriselYamlConfig rec;
  rec.TestSuiteTimeout = 200;
  rec.GlobalTimeout = 500;
  rec.TestSuiteStep = 90;
  configmanager::OrgPreferences prefs;
  prefs.GlobalTimeout = 240;
  prefs.TestSuiteStepTimeout = 60;
  fakeservice::CaptureLogger log;
  // Three fields over their caps log three lines, in the order suite timeout, global timeout,
  // suite step. The suite timeout has no preference, so it falls back to 150, while the other two
  // use their preferences of 240 and 60.
  ApplyTimeoutCaps(rec, prefs, log);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].second,
            "Please ensure the value of testSuiteTimeout is set within 150 min. Overriding the specified value to 150 min.");
  EXPECT_EQ(lines[1].second,
            "Please ensure the value of globalTimeout is set within 240 min. Overriding the specified value to 240 min.");
  EXPECT_EQ(lines[2].second,
            "Please ensure the value of testSuiteStep is set within 60 min. Overriding the specified value to 60 min.");
  rec.TestSuiteTimeout = 200;
  prefs.TestSuiteTimeout = 100;
  // Run again with a suite-timeout preference of 100. The logger keeps the first three lines, so
  // the new one is at index 3, and this message spells the field "TestSuiteTimeout".
  ApplyTimeoutCaps(rec, prefs, log);
  EXPECT_EQ(log.Lines()[3].second,
            "Please ensure the value of TestSuiteTimeout is set within 100 min. Overriding the specified value to 100 min.");
}

// Shows that Validate applies the same caps. The suite preference of 300 lets 200 through, and the
// global timeout has no preference, so 151 is cut to 150.
TEST_F(ValidateJob, TimeoutCapsThroughValidate) {
  models::BriselYamlConfig rec;
  configmanager::OrgPreferences prefs;
  prefs.TestSuiteTimeout = 300;
  ASSERT_FALSE(Run("runson: linux\ntestSuiteTimeout: 200\nglobalTimeout: 151", rec, prefs));
  EXPECT_EQ(rec.TestSuiteTimeout, 200);
  EXPECT_EQ(rec.GlobalTimeout, 150);
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
