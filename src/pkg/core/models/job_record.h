// BriselYamlConfig: the job record, one field per top-level key of the job file.
// Its YAML and JSON forms (pkg/core/models/codec.h) always write "********" in
// place of the access key; the record in memory keeps the real value.
#pragma once

#include <memory>

#include "pkg/core/models/framework_records.h"
#include "pkg/errs/error.h"
#include "pkg/core/models/nested_records.h"
#include "pkg/regionmanager/region_config.h"

namespace cindral::config {
struct Config;
}
namespace cindral::core {
class Context;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::models {

struct BriselYamlConfig {
  std::string Version;
  std::string User;
  std::string Key;
  BaseParams Base;
  StringListMap Matrix;
  StringList TestSuits;
  StringList Pre;
  PreFeatures PreDirectives;
  StringList Post;
  PostFeatures PostDirectives;
  StringMap Env;
  StringList JobLabel;
  std::string Runson;
  bool AutoSplit = false;
  std::int64_t Concurrency = 0;
  std::string TestDiscoverer;
  AnyMap TestDiscovery;
  StringList TestDiscoveryResult;
  std::vector<StringList> TestDiscoveryResult2D;
  StringListMap TestDiscoveryResultMap;
  std::string TestRunnerCommand;
  std::int64_t GlobalTimeout = 0;
  AnyMap Vars;
  ReferenceBool Tunnel;
  AnyMap TunnelOpts;
  StringList TunnelNames;
  std::int64_t TestSuiteTimeout = 0;
  std::int64_t TestSuiteStep = 0;
  StringList CacheDirectories;
  std::string CacheKey;
  bool RetryOnFailure = false;
  StringList Tests;
  std::string Shell;
  bool Debug = false;
  std::string Executor;
  std::optional<std::int64_t> MaxRetries;
  models::RetryOptions RetryOptions;
  bool SkipOnError = false;
  StringList Upload;
  StringList DataJSONPath;
  std::optional<models::DataJSONBuilder> DataJSONBuilder;
  bool LimitConcurrency = false;
  bool Strict = false;
  std::string JobID;
  bool MergeArtifacts = false;
  bool StripParentDirectory = false;
  bool TaskIdentifierInNonConflictingArtefacts = false;
  std::vector<UploadArtefactsStruct> UploadArtefacts;
  bool TaskIdentifierInNonConflictingArtifacts = false;
  std::vector<UploadArtefactsStruct> UploadArtifacts;
  bool GenerateArtifactAfterEveryStage = false;
  bool FrameworkStatusOnly = false;
  std::int64_t Parallelism = 0;
  std::int64_t MacParallelism = 0;
  std::int64_t LinuxParallelism = 0;
  std::int64_t WinParallelism = 0;
  std::string MacTestRunnerCommand;
  std::string TestRunnerExecutor;
  std::string WinTestRunnerCommand;
  std::string LinuxTestRunnerCommand;
  std::string WorkingDirectory;
  std::string CodeDirectory;
  bool Report = false;
  PartialReportsArray PartialReports;
  models::ErrorCategorizedReport ErrorCategorizedReport;
  bool OverrideTestResultOnStage = false;
  bool SmartGrid = false;
  bool CacheTestURL = false;
  bool StrictCache = false;
  GlobalPost_ AfterAll;
  Runtimes Runtime;
  std::string Image;
  models::Framework Framework;
  std::optional<models::CypressOps> CypressOps;
  bool Cypress = false;
  AnyMap BetaFeature;
  models::TestType TestType;
  models::TriggerSource TriggerSource;
  models::FailFast FailFast;
  std::optional<bool> SkipArtifactStageIfNoTest;
  GlobalPre_ BeforeAll;
  bool CombineTasksInMatrixMode = false;
  bool CaptureScreenRecordingForScenarios = false;
  std::int64_t MaxRetriesPreSteps = 0;
  bool TriggerMode = false;
  models::SourcePayload SourcePayload;
  bool QuickRunMode = false;
  bool InstaMode = false;
  bool OVMXMode = false;
  std::vector<StringListMap> ExclusionMatrix;
  std::optional<models::Performance> Performance;
  bool CaptureCSVResult = false;
  std::vector<DomainMapping> HostsOverride;
  bool MatrixEnvPrefix = false;
  bool CollectLocalGitData = false;
  bool ScenarioCommandStatusOnly = false;
  StringList Background;
  BackgroundFeatures BackgroundDirectives;
  bool DynamicAllocation = false;
  ReferenceBool Appium;
  std::optional<models::PlatformConfig> PlatformConfig;
  std::optional<models::DifferentialUpload> DifferentialUpload;
  models::Project Project;
  AnyMap JobMeta;
  bool AlwaysRunPostSteps = false;
  bool ErrorCategorizedOnFailureOnly = false;
  StringList TestDiscoveryResultV3;
  std::string StorageType;
  std::optional<models::BuildConfig> BuildConfig;
  std::string LocalHTTPProxy;
  regionmanager::Config RegionConfig;
  bool WaitForArtefactsUpload = false;
  bool UnzipPayload = false;
  std::string ProjectPath;
  bool AccessibilityJob = false;
  models::GlobalPre GlobalPre;
  models::GlobalPost GlobalPost;
  std::string SlackChannel;
  StringList AfterEachScenario;
  BackgroundFeatures AfterEachScenarioDirectives;
  std::string WhiteLabelProductTag;
  std::string SprofilePath;
  AnyMap MVOptions;
  std::optional<models::Execution> Execution;

  template <class V> static void Fields(V&& v) {
    using S = BriselYamlConfig;
    v({"version"}, &S::Version);
    v({"user", kRequiredJson}, &S::User);
    v({"key", kRequiredJson}, &S::Key);
    v({"base", kOmit}, &S::Base);
    v({"matrix", kOmit | kFlow}, &S::Matrix);
    v({"testSuites", kFlow}, &S::TestSuits);
    v({"pre", kOmit | kFlow}, &S::Pre);
    v({"preDirectives"}, &S::PreDirectives);
    v({"post", kOmit | kFlow}, &S::Post);
    v({"postDirectives"}, &S::PostDirectives);
    v({"env", kOmit}, &S::Env);
    v({"jobLabel", kOmit}, &S::JobLabel);
    v({"runson", kOmit}, &S::Runson);
    v({"autosplit", kOmit}, &S::AutoSplit);
    v({"concurrency", kOmit}, &S::Concurrency);
    v({"testDiscoverer", kOmit}, &S::TestDiscoverer);
    v({"testDiscovery", kOmit}, &S::TestDiscovery);
    v({"testDiscoveryResult", kOmit}, &S::TestDiscoveryResult);
    v({"testDiscoveryResult2D", kOmit}, &S::TestDiscoveryResult2D);
    v({"testDiscoveryResultMap", kOmit}, &S::TestDiscoveryResultMap);
    v({"testRunnerCommand", kOmit}, &S::TestRunnerCommand);
    v({"globalTimeout", kOmit}, &S::GlobalTimeout);
    v({"vars", kOmit}, &S::Vars);
    v({"tunnel", kOmit}, &S::Tunnel);
    v({"tunnelOpts", kOmit}, &S::TunnelOpts);
    v({"tunnelNames", kOmit}, &S::TunnelNames);
    v({"testSuiteTimeout", kOmit}, &S::TestSuiteTimeout);
    v({"testSuiteStep", kOmit}, &S::TestSuiteStep);
    v({"cacheDirectories", kOmit}, &S::CacheDirectories);
    v({"cacheKey", kOmit}, &S::CacheKey);
    v({"retryOnFailure", kOmit}, &S::RetryOnFailure);
    v({"tests", kOmit}, &S::Tests);
    v({"shell", kOmit}, &S::Shell);
    v({"debug", kOmit}, &S::Debug);
    v({"executor", kOmit}, &S::Executor);
    v({"maxRetries", kOmit}, &S::MaxRetries);
    v({"retryOptions", kOmit}, &S::RetryOptions);
    v({"skipOnError", kOmit}, &S::SkipOnError);
    v({"upload", kOmit}, &S::Upload);
    v({"dataJsonPath", kOmit}, &S::DataJSONPath);
    v({"dataJsonBuilder", kOmit}, &S::DataJSONBuilder);
    v({"limitConcurrency", kOmit}, &S::LimitConcurrency);
    v({"strict", kOmit}, &S::Strict);
    v({"jobID", kOmit}, &S::JobID);
    v({"mergeArtifacts", kOmit}, &S::MergeArtifacts);
    v({"stripParentDirectory", kOmit}, &S::StripParentDirectory);
    v({"taskIdentifierInNonConflictingArtefacts", "TaskIdentifierInNonConflictingArtefacts", kOmitYaml},
      &S::TaskIdentifierInNonConflictingArtefacts);
    v({"uploadArtefacts", kOmit}, &S::UploadArtefacts);
    v({"taskIdentifierInNonConflictingArtifacts", kOmit}, &S::TaskIdentifierInNonConflictingArtifacts);
    v({"uploadArtifacts", kOmit}, &S::UploadArtifacts);
    v({"generateArtifactAfterEveryStage", kOmit}, &S::GenerateArtifactAfterEveryStage);
    v({"frameworkStatusOnly", kOmit}, &S::FrameworkStatusOnly);
    v({"parallelism", kOmit}, &S::Parallelism);
    v({"macParallelism", kOmit}, &S::MacParallelism);
    v({"linuxParallelism", kOmit}, &S::LinuxParallelism);
    v({"winParallelism", kOmit}, &S::WinParallelism);
    v({"macTestRunnerCommand", kOmit}, &S::MacTestRunnerCommand);
    v({"testRunnerExecutor", kOmit}, &S::TestRunnerExecutor);
    v({"winTestRunnerCommand", kOmit}, &S::WinTestRunnerCommand);
    v({"linuxTestRunnerCommand", kOmit}, &S::LinuxTestRunnerCommand);
    v({"workingDirectory", kOmit}, &S::WorkingDirectory);
    v({"codeDirectory", kOmit}, &S::CodeDirectory);
    v({"report", kOmit}, &S::Report);
    v({"partialReports", kOmit}, &S::PartialReports);
    v({"errorCategorizedReport", kOmit}, &S::ErrorCategorizedReport);
    v({"overrideTestResultOnStage", kOmit}, &S::OverrideTestResultOnStage);
    v({"smartGrid", kOmit}, &S::SmartGrid);
    v({"cacheTestURL", kOmit}, &S::CacheTestURL);
    v({"strictCache", kOmit}, &S::StrictCache);
    v({"afterAll", kOmit}, &S::AfterAll);
    v({"runtime", kOmit}, &S::Runtime);
    v({"image", kOmit}, &S::Image);
    v({"framework"}, &S::Framework);
    v({"cypressOps", kOmit}, &S::CypressOps);
    v({"cypress"}, &S::Cypress);
    v({"betaFeature", kOmit}, &S::BetaFeature);
    v({"testType", kOmit}, &S::TestType);
    v({"triggerSource", kOmit}, &S::TriggerSource);
    v({"failFast", kOmit}, &S::FailFast);
    v({"skipArtifactStageIfNoTest", kOmit}, &S::SkipArtifactStageIfNoTest);
    v({"beforeAll", kOmit}, &S::BeforeAll);
    v({"combineTasksInMatrixMode"}, &S::CombineTasksInMatrixMode);
    v({"captureScreenRecordingForScenarios"}, &S::CaptureScreenRecordingForScenarios);
    v({"maxRetriesPreSteps"}, &S::MaxRetriesPreSteps);
    v({"triggerMode"}, &S::TriggerMode);
    v({"sourcePayload", kOmit}, &S::SourcePayload);
    v({"quickRunMode", kOmit}, &S::QuickRunMode);
    v({"instaMode", kOmit}, &S::InstaMode);
    v({"ovmxMode", kOmit}, &S::OVMXMode);
    v({"exclusionMatrix", kOmit}, &S::ExclusionMatrix);
    v({"performance", kOmit}, &S::Performance);
    v({"captureCSVResult", kOmit}, &S::CaptureCSVResult);
    v({"hostsOverride", kOmit}, &S::HostsOverride);
    v({"matrixEnvPrefix", kOmit}, &S::MatrixEnvPrefix);
    v({"collectLocalGitData", kOmitJson}, &S::CollectLocalGitData);
    v({"scenarioCommandStatusOnly", kOmit}, &S::ScenarioCommandStatusOnly);
    v({"background", kOmit}, &S::Background);
    v({"backgroundDirectives", kOmit}, &S::BackgroundDirectives);
    v({"dynamicAllocation"}, &S::DynamicAllocation);
    v({"appium"}, &S::Appium);
    v({"platformConfig"}, &S::PlatformConfig);
    v({"differentialUpload"}, &S::DifferentialUpload);
    v({"project"}, &S::Project);
    v({"meta"}, &S::JobMeta);
    v({"alwaysRunPostSteps"}, &S::AlwaysRunPostSteps);
    v({"errorCategorizedOnFailureOnly"}, &S::ErrorCategorizedOnFailureOnly);
    v({"testDiscoveryResultV3"}, &S::TestDiscoveryResultV3);
    v({"storageType"}, &S::StorageType);
    v({"buildConfig", kOmit}, &S::BuildConfig);
    v({"localHTTPProxy"}, &S::LocalHTTPProxy);
    v({"regionConfig"}, &S::RegionConfig);
    v({"waitForArtefactsUpload"}, &S::WaitForArtefactsUpload);
    v({"unzipPayload"}, &S::UnzipPayload);
    v({"projectpath", "project_file"}, &S::ProjectPath);
    v({"accessibilityJob"}, &S::AccessibilityJob);
    v({"globalPre"}, &S::GlobalPre);
    v({"globalPost"}, &S::GlobalPost);
    v({"slackChannel"}, &S::SlackChannel);
    v({"afterEachScenario", kOmit}, &S::AfterEachScenario);
    v({"afterEachScenarioDirectives", kOmit}, &S::AfterEachScenarioDirectives);
    v({"whiteLabelProductTag"}, &S::WhiteLabelProductTag);
    v({"sprofilePath"}, &S::SprofilePath);
    v({"mvOptions"}, &S::MVOptions);
    v({"execution", kOmit}, &S::Execution);
  }
  bool operator==(const BriselYamlConfig&) const = default;

  // --- Operations ---
  // version is exactly "0.0" / "0.1" / "0.2" / "0.3".
  bool IsPointZero() const { return Version == "0.0"; }
  bool IsPointOne() const { return Version == "0.1"; }
  bool IsPointTwo() const { return Version == "0.2"; }
  bool IsPointThree() const { return Version == "0.3"; }
  // runson is exactly "${matrix.os}".
  bool IsRunsonMatrixOS() const { return Runson == "${matrix.os}"; }
  // A matrix with autosplit.
  bool IsHybridMode() const { return !Matrix.empty() && AutoSplit; }
  bool IsJMeter() const { return Performance.has_value() && Performance->Type == "jmeter"; }
  // testDiscovery.dependentScenariosJsonPaths is a list with an element; any other
  // value counts as absent.
  bool IsDependentScenariosEnabled() const;
  // tunnelOpts.testsPerTunnel when it holds an integer, else 10.
  int GetTestsPerTunnel() const;
  // The number of tunnels to start, at most 10 (and at most what the concurrency needs).
  int GetTunnelCount(int testsPerTunnel) const;
  // The first of tunnelNames, or one new random name of 16 letters.
  std::vector<std::string> GetTunnelNames() const;
  // Appends one group per entry of testDiscoveryResult to testDiscoveryResult2D.
  void ConvertToTestDiscoveryV2();
  int TotalDiscoveredTests() const;
  int TotalPreStagesPerTask() const;
  int TotalPostStagesPerTask() const;
  // Warns that screenshots are not downloaded for Espresso and XCUI jobs.
  void WarnUnsupportedCapability(lumber::Logger& logger, const terminal::TerminalHelper& th) const;
  // Puts slackChannel into env and registers it with the job API; failures are only logged.
  void SetCustomSlackChannel(const core::Context& ctx, const config::Config& cfg, lumber::Logger& logger,
                             const std::string& jobID);
  // Gives globalPost the e-mail of the first artefact that has recipients.
  void PopulateGlobalPostEmailFromUploadArtifacts();
  // The execution plan, line by line through logger.Infof. With captureCSVResult it
  // first appends the "performanceStats" artefact (at every call).
  void PrettyPrint(lumber::Logger& logger, const terminal::TerminalHelper& th);
};

// Whether an artefact name refers to a matrix key ("...$browser"): variable is true
// at the first name whose reference is a matrix key; invalid notes names with a
// "$" whose reference is none.
struct VariableArtefactName {
  bool variable = false;
  bool invalid = false;
};
VariableArtefactName HasVariableArtefactName(const BriselYamlConfig& cfg);

// The values a job file starts from before decoding: an empty framework.args and
// collectLocalGitData true.
BriselYamlConfig NewBriselYamlConfig();

// The result of base-file inheritance: exactly one of the two is set.
struct YamlConfigWithErr {
  std::shared_ptr<BriselYamlConfig> YamlConfig;
  errs::error Err;
};

// The header of a job file, read before anything else.
struct YamlPreProcessPayload {
  AnyMap Vars;
  bool Strict = false;
  BaseParams Base;
  template <class V> static void Fields(V&& v) {
    v({"vars"}, &YamlPreProcessPayload::Vars);
    v({"strict"}, &YamlPreProcessPayload::Strict);
    v({"base"}, &YamlPreProcessPayload::Base);
  }
  bool operator==(const YamlPreProcessPayload&) const = default;

  // The variable's values: a list of texts as is, a single value as a one-entry
  // list, other entries in their written form; none when there is no such variable.
  std::vector<std::string> VarsWithBackwardSupport(const std::string& name) const;
  std::map<std::string, std::vector<std::string>> AllVarsWithBackwardSupport() const;
  // The lists held as free-form values (the shape of Vars).
  static AnyMap OldVars(const std::map<std::string, std::vector<std::string>>& vars);
};

}  // namespace cindral::models
