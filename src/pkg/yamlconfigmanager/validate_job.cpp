/*
 * Validates a parsed job record and completes it in place before it runs. Validate runs the
 * general checks and the dynamic-allocation checks first. It then applies checks chosen by the
 * job's shape: hybrid (autosplit with a matrix, not version 0.2), split 0.2 (version 0.2 autosplit
 * with a matrix) and plain autosplit. Test type, fail-fast, time-out caps, executor and
 * artefact-name checks follow. Steps change the record as they go, filling retries, concurrency,
 * per-OS parallelism and commands, and the autosplit flag, so later steps see earlier defaults and
 * the call order matters. Each step returns its first refusal, which ends the chain.
 */
#include "pkg/yamlconfigmanager/validate_job.h"

#include <chrono>
#include <string>

#include "config/config.h"
#include "pkg/capabilitiesmanager/capabilitiesmanager.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/regionmanager/region.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/yamlconfigmanager/detect.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "pkg/yamlconfigmanager/normalize.h"
#include "pkg/yamlconfigmanager/validate_framework.h"
#include "pkg/yamlconfigmanager/validate_job_performance.h"
#include "pkg/yamlconfigmanager/validate_os.h"
#include "pkg/yamlconfigmanager/validate_testdiscovery.h"

namespace cindral::yamlconfigmanager {
namespace {

using models::BriselYamlConfig;
using yaml::Any;

// Time-out ceiling used when the organisation sets no preference; the warnings print it in
// minutes.
constexpr int kDefaultTimeoutCap = 150;

// A sub-validator's refusal behind "Invalid yaml content: ".
errs::error Wrapped(const errs::error& inner) { return errs::ErrYmlVal(inner.Text()); }

// False when "mode" is missing or is not text, so a non-text mode matches no name.
bool ModeIs(const BriselYamlConfig& cfg, std::string_view want) {
  auto it = cfg.TestDiscovery.find("mode");
  if (it == cfg.TestDiscovery.end()) return false;
  const std::string* s = it->second.AsString();
  return s && *s == want;
}

// True when the global or any per-OS parallelism is non-zero; a negative value also counts.
bool AnyParallelism(const BriselYamlConfig& cfg) {
  return cfg.Parallelism != 0 || cfg.MacParallelism != 0 || cfg.LinuxParallelism != 0 || cfg.WinParallelism != 0;
}

// One row per OS. Its member pointers let CompletePerOS read and fill that OS's parallelism and
// runner command without per-OS code, and the row also holds the testDiscovery key and the refusal
// texts.
struct OSFields {
  const char* os;
  std::int64_t BriselYamlConfig::*parallelism;
  std::string BriselYamlConfig::*runner;
  const char* discoveryKey;
  const char* noParallelism;
  const char* noRunner;
  const char* noDiscovery;
};

// Only these three names are known. A matrix.os entry that matches none exactly is skipped by
// CompletePerOS without any check.
const OSFields kOSFields[] = {
    {"mac", &BriselYamlConfig::MacParallelism, &BriselYamlConfig::MacTestRunnerCommand, "macCommand",
     "Cannot infer mac parallelism, either provide global parallelism or macParallelism!!",
     "Cannot infer mac testRunnerCommand, either provide global testRunnerCommand or macTestRunnerCommand!!",
     "Cannot infer mac testDiscovery command, either provide global testDiscovery command or macCommand!!"},
    {"win", &BriselYamlConfig::WinParallelism, &BriselYamlConfig::WinTestRunnerCommand, "winCommand",
     "Cannot infer win parallelism, either provide global parallelism or winParallelism!!",
     "Cannot infer win testRunnerCommand, either provide global testRunnerCommand or winTestRunnerCommand!!",
     "Cannot infer windows testDiscovery command, either provide global testDiscovery command or winCommand!!"},
    {"linux", &BriselYamlConfig::LinuxParallelism, &BriselYamlConfig::LinuxTestRunnerCommand, "linuxCommand",
     "Cannot infer linux parallelism, either provide global parallelism or linuxParallelism!!",
     "Cannot infer linux testRunnerCommand, either provide global testRunnerCommand or linuxTestRunnerCommand!!",
     "Cannot infer linux testDiscovery command, either provide global testDiscovery command or linuxCommand!!"},
};

// The match is exact and case-sensitive, so "Linux" finds no row.
const OSFields* FieldsOf(const std::string& os) {
  for (const auto& f : kOSFields) {
    if (os == f.os) return &f;
  }
  return nullptr;
}

// Per-OS completion of a hybrid job (withCommands) or of a 0.2 split job
// (parallelism only).
errs::error CompletePerOS(BriselYamlConfig& cfg, bool withCommands) {
  auto& td = cfg.TestDiscovery;
  // Discovery commands are copied only for a text type of "raw". The global command is captured
  // once, so every OS key receives the same value.
  bool raw = false;
  if (!td.empty()) {
    auto t = td.find("type");
    raw = t != td.end() && t->second.AsString() && *t->second.AsString() == "raw";
  }
  auto cmdIt = td.find("command");
  bool hasCommand = cmdIt != td.end();
  Any command = hasCommand ? cmdIt->second : Any();

  auto osIt = cfg.Matrix.find("os");
  const std::vector<std::string> oses = osIt == cfg.Matrix.end() ? std::vector<std::string>{} : osIt->second;
  for (const auto& os : oses) {
    const OSFields* f = FieldsOf(os);
    if (!f) continue;
    // A per-OS value of 0 counts as unset and inherits the global value. Example: parallelism 4
    // with linuxParallelism 0 gives linuxParallelism 4, while a non-zero per-OS value is kept.
    // When both are 0, that OS is refused.
    if (cfg.*(f->parallelism) == 0) {
      if (cfg.Parallelism == 0) return errs::ErrYmlVal(f->noParallelism);
      cfg.*(f->parallelism) = cfg.Parallelism;
    }
    if (!withCommands) continue;
    if ((cfg.*(f->runner)).empty()) {
      if (cfg.TestRunnerCommand.empty()) return errs::ErrYmlVal(f->noRunner);
      cfg.*(f->runner) = cfg.TestRunnerCommand;
    }
    // An OS key already present in testDiscovery is kept. Only a missing key receives the global
    // command, and that command must then exist.
    if (raw && !td.contains(f->discoveryKey)) {
      if (!hasCommand) return errs::ErrYmlVal(f->noDiscovery);
      td[f->discoveryKey] = command;
    }
  }
  return nullptr;
}

// Lowers value to a positive preference when the preference is smaller; with no preference, lowers
// only values above the default cap. Values are never raised. Example: 200 with preference 0 gives
// 150 and the cap warning; 200 with preference 90 gives 90; 60 with preference 90 stays 60.
void CapOne(std::int64_t& value, std::int64_t pref, const char* capWarning, const char* prefWarning, lumber::Logger& logger) {
  // A negative preference is treated as unset: it must not turn a time-out negative.
  if (pref <= 0) {
    if (value > kDefaultTimeoutCap) {
      logger.Warnf(capWarning, kDefaultTimeoutCap, kDefaultTimeoutCap);
      value = kDefaultTimeoutCap;
    }
  } else if (pref < value) {
    logger.Warnf(prefWarning, pref, pref);
    value = pref;
  }
}

// Steps 1 to 19: checks that do not depend on the execution mode.
errs::error GeneralChecks(YamlConfigManager& m, const core::Context& ctx, BriselYamlConfig& cfg) {
  auto& log = m.Logger();
  if (cfg.PlatformConfig) {
    auto caps = m.CapabilitiesManager();
    // Uses the manager's capabilities manager when it has one; otherwise a new one is built from
    // the settings, the logger and the terminal helper.
    if (!caps) caps = std::make_shared<capabilitiesmanager::CapabilitiesManager>(m.Cfg(), &log, m.TerminalHelper());
    if (auto err = caps->Validate(cfg)) return Wrapped(err);
  }
  if (!cfg.GlobalPre.Pre.Commands.empty()) {
    if (auto err = validateGlobalPrePostMode(cfg, cfg.GlobalPre.Mode)) return err;
  }
  if (!cfg.GlobalPost.Post.Commands.empty()) {
    if (auto err = validateGlobalPrePostMode(cfg, cfg.GlobalPost.Mode)) return err;
  }
  if (m.Cfg().NoTrackJob && cfg.GlobalPost.Mode == models::kModeLocal) {
    log.Warnf("[Warning]: NoTrackJob is set to true and afterAll mode is local. AfterAll will not be executed.");
  }
  cfg.PopulateGlobalPostEmailFromUploadArtifacts();
  // Refused when SyncStart is set on a job that has both a matrix and autosplit on.
  if (cfg.Execution && cfg.Execution->SyncStart && !cfg.Matrix.empty() && cfg.AutoSplit) {
    return errs::ErrYmlVal("SyncStart is only supported for autosplit/matrix mode, current mode: Hybrid");
  }
  const config::Config& settings = m.Cfg();
  // OSCheck receives the supported versions through a callback. The lambda captures ctx and
  // settings by reference, so it is valid only while this call runs.
  OSCheck osCheck(settings, &log, [&ctx, &settings] { return getSupportedOsVersions(ctx, settings); });
  if (auto err = osCheck.fetchOS(cfg)) return Wrapped(err);
  if (!cfg.IsPointZero() && !cfg.IsPointOne() && !cfg.IsPointTwo() && !cfg.IsPointThree()) {
    return errs::ErrYmlVal("Invalid version found in .cindral.yaml");
  }
  const auto& sp = cfg.SourcePayload;
  if ((sp.Platform == "git" || sp.Platform == "projectLink") && sp.Link.empty()) {
    return errs::ErrYmlVal("Link is required in case of git mode in cindral yaml config file");
  }
  if (auto err = ValidateRuntime(cfg.Runtime)) return err;
  if (auto err = ValidateAppium(cfg)) return err;
  if (auto err = ValidateTunnel(cfg.Tunnel)) return err;
  {
    regionmanager::Region region(settings, &log, httpclient::GetRetriableClient(std::chrono::seconds(60)));
    if (auto err = region.Validate(ctx, cfg.RegionConfig)) return Wrapped(err);
  }
  if (auto err = validateRetryOptions(m, cfg)) return err;
  // An empty executor is allowed; otherwise only cmd or powershell pass, compared
  // case-sensitively.
  if (!cfg.Executor.empty() && cfg.Executor != "cmd" && cfg.Executor != "powershell") {
    log.Errorf("%s", errs::error(errs::ErrYmlVal("Invalid executor provided in .cindral.yaml")).Text());
    log.Debugf("Invalid executor found : %s", cfg.Executor);
    return errs::ErrYmlVal("Invalid executor passed in yaml file");
  }
  for (const auto& u : cfg.Upload) {
    if (u.find_first_of("*,^!") != std::string::npos) {
      log.Errorf("%s", errs::error(errs::ErrYmlVal("Regexp not allowed in upload mentioned in .cindral.yaml")).Text());
      log.Debugf("Invalid upload filename found : %s", u);
      return errs::ErrYmlVal("Invalid upload filename passed in yaml file");
    }
  }
  if (cfg.RetryOnFailure && !cfg.MaxRetries) cfg.MaxRetries = 2;
  if (cfg.RetryOnFailure && cfg.MaxRetries == 0) {
    log.Warnf(
        "retryOnFailure was given as true in config file but number of retries is specified as 0!! No retries will "
        "be made.");
  }
  // Versions 0.1 and 0.2 must have a runson by this point.
  if ((cfg.IsPointOne() || cfg.IsPointTwo()) && cfg.Runson.empty()) {
    return errs::ErrYmlVal("Unable to infer runson, runson is required for version " + cfg.Version);
  }
  if (cfg.IsPointOne() && cfg.IsRunsonMatrixOS()) {
    auto it = cfg.Matrix.find("os");
    if (it == cfg.Matrix.end() || it->second.empty()) {
      return errs::ErrYmlVal("Unable to infer matrix.os, matrix.os value(s) is(are) required for runson: ${matrix.os}");
    }
  }
  // For version 0.2, autosplit is switched on unless the job has a matrix with autosplit off. A
  // 0.2 job without a matrix is therefore always autosplit in the later steps.
  bool matrixJob = !cfg.Matrix.empty() && !cfg.AutoSplit;
  if (cfg.IsPointTwo() && !matrixJob) cfg.AutoSplit = true;
  return nullptr;
}

errs::error DynamicAllocationChecks(YamlConfigManager& m, BriselYamlConfig& cfg) {
  // Applies only to 0.1 and 0.2 jobs with dynamic allocation. The mode may be absent, static or
  // remote; a mode that is present but not text is refused as well.
  if (!((cfg.IsPointOne() || cfg.IsPointTwo()) && cfg.DynamicAllocation)) return nullptr;
  if (cfg.TestDiscovery.contains("mode") && !ModeIs(cfg, "static") && !ModeIs(cfg, "remote")) {
    return errs::ErrYmlVal("Dynamic allocation is only supported for static discovery");
  }
  // Any other form than a non-empty list counts as no dependent scenarios.
  if (cfg.IsDependentScenariosEnabled()) {
    return errs::ErrYmlVal("Dynamic allocation is not supported for dependent tests json");
  }
  // The limits below concern matrix jobs only, so a job without a matrix is done here.
  if (cfg.Matrix.empty()) return nullptr;
  if (ModeIs(cfg, "remote")) {
    return errs::ErrYmlVal("Matrix mode is not supported for remote discovery with dynamic allocation");
  }
  if (cfg.TestSuits.size() > 1) return errs::ErrYmlVal("Dynamic allocation is not supported for multiple test suites");
  if (!cfg.CombineTasksInMatrixMode) {
    return errs::ErrYmlVal(
        "Dynamic allocation is only supported with 'CombineTasksInMatrixMode: true' in case of matrix mode");
  }
  // Only matrix jobs reach this default; a dynamic-allocation job without a matrix keeps
  // concurrency 0.
  if (cfg.Concurrency == 0) {
    m.Logger().Debugf("Concurrency is not provided in yaml file, Default concurrency is set to 1");
    cfg.Concurrency = 1;
  }
  return nullptr;
}

// A hybrid job needs dynamic or remote discovery, no dynamic allocation, a matrix.os and some
// parallelism. Each listed OS then inherits missing parallelism, a missing runner command and, for
// raw discovery, its discovery command.
errs::error HybridChecks(BriselYamlConfig& cfg) {
  if (!ModeIs(cfg, "dynamic") && !ModeIs(cfg, "remote")) {
    return errs::ErrYmlVal(
        "Hybrid mode cannot have static discovery, Please explicitly set testDiscovery mode as dynamic or remote!!");
  }
  if (cfg.DynamicAllocation) return errs::ErrYmlVal("Dynamic Allocation is not supported for hybrid mode");
  if (!cfg.Matrix.contains("os")) return errs::ErrYmlVal("Matrix.os is required in case of hybrid mode!!");
  if (!AnyParallelism(cfg)) {
    return errs::ErrYmlVal(
        "Cannot infer individual parallelism,either provide global parallelism or at least one of win_parallelism, "
        "linux_parallelism,  mac_parallelism!!");
  }
  return CompletePerOS(cfg, true);
}

// Like the hybrid checks but without the discovery-mode and allocation rules, and each OS inherits
// only parallelism.
errs::error SplitPointTwoChecks(BriselYamlConfig& cfg) {
  if (!cfg.Matrix.contains("os")) return errs::ErrYmlVal("Matrix.os is required in case of hybrid mode for v0.2!!");
  if (!AnyParallelism(cfg)) {
    return errs::ErrYmlVal(
        "Cannot infer individual parallelism from yaml,either provide global parallelism or at least one of "
        "win_parallelism, linux_parallelism,  mac_parallelism!!");
  }
  return CompletePerOS(cfg, false);
}

errs::error AutoSplitChecks(YamlConfigManager& m, BriselYamlConfig& cfg, const configmanager::OrgPreferences& prefs,
                            bool hybrid, bool split02) {
  if (!cfg.IsPointZero()) {
    if (auto err = validateTestDiscovery(cfg, &m.Logger())) return err;
    // After GeneralChecks the version is one of four, so only non-hybrid 0.1 jobs reach this
    // runner-command requirement.
    if (!cfg.IsPointTwo() && !cfg.IsPointThree() && !hybrid && cfg.TestRunnerCommand.empty()) {
      return errs::ErrYmlVal("Test Runner command is required in auto split mode");
    }
  }
  if (cfg.IsPointTwo()) {
    // Framework paths are looked up under the manager's effective target directory. The
    // organisation's mobileDC preference, when set, overrides the global default.
    FrameworkCheckEnv env{m.EffectiveTargetDir(), prefs.MobileDC.value_or(global::IsMobileDC)};
    if (auto err = validateFramework(cfg, env)) return err;
  } else if (cfg.IsPointZero()) {
    if (cfg.TestDiscoverer.empty()) return errs::ErrYmlVal("Test discoverer command is required in auto split mode");
  } else if (cfg.IsPointOne() && cfg.TestType.empty()) {
    SetTestType(cfg);
  }
  // Split 0.2 and hybrid jobs may leave concurrency at 0; every other autosplit job must set it.
  if (cfg.Concurrency == 0 && !split02 && !hybrid) {
    return errs::ErrYmlVal("Concurrency is required in autosplit mode");
  }
  return nullptr;
}

errs::error VariableArtefactNames(YamlConfigManager& m, const BriselYamlConfig& cfg, bool hybrid) {
  auto& log = m.Logger();
  auto names = models::HasVariableArtefactName(cfg);
  if (names.invalid) {
    log.Errorf("invalid variable name for artefacts passed.");
    return errs::ErrYmlVal("invalid variable artefacts name provided");
  }
  // A variable artefact name is refused when artefacts are uploaded and tasks are combined in
  // matrix mode, or when the job is autosplit but not hybrid.
  if (!cfg.UploadArtefacts.empty() && names.variable &&
      (cfg.CombineTasksInMatrixMode || (cfg.AutoSplit && !hybrid))) {
    log.Errorf("invalid combination passed with variable artefacts name.");
    log.Debugf("values passed - autosplit: %v and combineTasksInMatrixMode: %v", cfg.AutoSplit,
               cfg.CombineTasksInMatrixMode);
    return errs::ErrYmlVal("cannot have variable artefacts name with autosplit and combineTasksInMatrixMode");
  }
  return nullptr;
}

}  // namespace

// Caps the suite, global and step time-outs, each against its own preference field, by the rule in
// CapOne.
void ApplyTimeoutCaps(BriselYamlConfig& cfg, const configmanager::OrgPreferences& prefs, lumber::Logger& logger) {
  CapOne(cfg.TestSuiteTimeout, prefs.TestSuiteTimeout,
         "Please ensure the value of testSuiteTimeout is set within %d min. Overriding the specified value to %d min.",
         "Please ensure the value of TestSuiteTimeout is set within %d min. Overriding the specified value to %d min.",
         logger);
  CapOne(cfg.GlobalTimeout, prefs.GlobalTimeout,
         "Please ensure the value of globalTimeout is set within %d min. Overriding the specified value to %d min.",
         "Please ensure the value of globalTimeout is set within %d min. Overriding the specified value to %d min.",
         logger);
  CapOne(cfg.TestSuiteStep, prefs.TestSuiteStepTimeout,
         "Please ensure the value of testSuiteStep is set within %d min. Overriding the specified value to %d min.",
         "Please ensure the value of testSuiteStep is set within %d min. Overriding the specified value to %d min.",
         logger);
}

errs::error Validate(YamlConfigManager& m, const core::Context& ctx, BriselYamlConfig& cfg,
                     const configmanager::OrgPreferences& prefs) {
  auto& log = m.Logger();
  if (auto err = GeneralChecks(m, ctx, cfg)) return err;
  if (auto err = DynamicAllocationChecks(m, cfg)) return err;

  // The two shapes exclude each other: hybrid excludes version 0.2 and split02 requires it.
  // Neither HybridChecks nor CompletePerOS changes the matrix, the version or autosplit, so
  // split02 is unaffected by computing it afterwards.
  const bool hybrid = cfg.AutoSplit && !cfg.Matrix.empty() && !cfg.IsPointTwo();
  if (hybrid) {
    if (auto err = HybridChecks(cfg)) return err;
  }
  const bool split02 = cfg.IsPointTwo() && cfg.AutoSplit && !cfg.Matrix.empty();
  // Runs for every job shape; only the autosplit checks below are skipped for performance jobs.
  if (auto err = ValidatePerformanceJob(cfg, log)) return err;
  if (split02) {
    if (auto err = SplitPointTwoChecks(cfg)) return err;
  }
  if (cfg.AutoSplit && !cfg.Performance) {
    if (auto err = AutoSplitChecks(m, cfg, prefs, hybrid, split02)) return err;
  }

  if (!cfg.TestType.empty()) {
    if (auto err = validateTestType(cfg.TestType)) return err;
  }
  // An unset limit passes; a set one must be at least 1, so 0 or a negative value is refused.
  if (cfg.FailFast.MaxFailFastTests && *cfg.FailFast.MaxFailFastTests < 1) {
    return errs::ErrYmlVal("maxNumberofTests should be greater than 0");
  }
  // Caps are applied only when every earlier check passed, and they stay applied even if a later
  // check refuses.
  ApplyTimeoutCaps(cfg, prefs, log);
  if (!cfg.TestRunnerExecutor.empty() && cfg.TestRunnerExecutor != "bat") {
    return errs::ErrYmlVal("only supported value for testRunnerExecutor is bat");
  }
  // Refused only when a source link is given and differential upload is present and enabled.
  if (!cfg.SourcePayload.Link.empty() && cfg.DifferentialUpload && cfg.DifferentialUpload->Enabled) {
    return errs::ErrYmlVal("source payload and differential upload cannot both be enabled");
  }
  return VariableArtefactNames(m, cfg, hybrid);
}

}  // namespace cindral::yamlconfigmanager
