// The job-file load: the one road from the job file on disk to a complete,
// validated job record. The steps run in a fixed order; later ones read what
// earlier ones wrote.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/context.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/secretsmanager/secretsmanager.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/vantlermanager/vantlermanager.h"
#include "pkg/yamlconfigmanager/artefacts.h"
#include "pkg/yamlconfigmanager/detect.h"
#include "pkg/utils/text.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "pkg/yamlconfigmanager/normalize.h"
#include "pkg/yamlconfigmanager/validate_job.h"
#include "platform/environment.h"

namespace cindral::yamlconfigmanager {

namespace {


// The text under key of a free-form map, or "".
std::string TextAt(const yaml::AnyMap& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) return "";
  const auto* text = it->second.AsString();
  return text != nullptr ? *text : "";
}

// A decimal integer as a whole text (an optional sign first); anything else,
// also a number out of range, gives 0.
std::int64_t DecimalOrZero(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return value;
}

std::vector<std::string> SplitLabels(const std::string& labels) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t next = labels.find(',', pos);
    out.emplace_back(utils::TrimSpace(std::string_view(labels).substr(pos, next == std::string::npos ? std::string::npos
                                                                                            : next - pos)));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

// The checks of one partialReports entry, first failure wins.
errs::error CheckPartialReport(const models::BriselYamlConfig& cfg, const models::PartialReportsOpts& report) {
  if (cfg.Version == "0.2" && cfg.Report && cfg.Framework.DefaultReports) return errs::ErrDefaultReports;
  if ((cfg.Version == "0.1" || cfg.Version == "0.2") && cfg.Report && !report.Type.empty() &&
      report.Type != "html" && report.Type != "json" && report.Type != "xml" && report.Type != "zip") {
    return errs::ErrYamlType;
  }
  if (report.Type.empty() && !report.Location.empty()) {
    return errs::Err("ERR::YAML::TYP::LOC",
                     gofmt::Sprintf("type parameter is required for report location %s", report.Location));
  }
  if (!report.Type.empty() && report.Location.empty()) {
    return errs::Err("ERR::YAML::TYP::LOC",
                     gofmt::Sprintf("location parameter is required for report type %s", report.Type));
  }
  if (report.FrameWork == "cucumber-v2" && report.Type != "json" && report.Type != "html") {
    return errs::Err("ERR::YAML::TYP::FRM",
                     gofmt::Sprintf("type parameter (json | html) is required for framework %s", report.FrameWork));
  }
  return nullptr;
}

errs::error PreparePartialReports(models::BriselYamlConfig& cfg, lumber::Logger& logger) {
  for (auto& report : cfg.PartialReports) {
    if (auto err = CheckPartialReport(cfg, report)) return err;
    if (!report.Email.To.empty()) {
      auto to = ValidateAddresses(report.Email.To);
      if (!to) return to.error();
      report.Email.To = std::move(*to);
    }
    if (report.Email.LinkValidity != 0) {
      auto days = GetLinkValidity(report.Email.LinkValidity, logger);
      if (!days) return days.error();
      report.Email.LinkValidity = *days;
    }
    if (!report.ConfigPath.empty()) {
      // Only a missing file is refused; other status failures are left to the upload.
      struct stat st{};
      if (::stat(report.ConfigPath.c_str(), &st) != 0 && errno == ENOENT) {
        return errs::New("stat " + report.ConfigPath + ": " + std::strerror(ENOENT));
      }
    }
  }
  return nullptr;
}

}  // namespace

errs::Result<LoadResult> YamlConfigManager::Load(const core::Context& ctx, const configmanager::OrgPreferences& prefs) {
  // Refusals quote the job file and the files it names; their control
  // characters must not act on the terminal that shows the error.
  auto loaded = loadRecord(ctx, prefs);
  if (!loaded) return errs::Fail(errs::EscapeControl(loaded.error()));
  return loaded;
}

errs::Result<LoadResult> YamlConfigManager::loadRecord(const core::Context& ctx,
                                                      const configmanager::OrgPreferences& prefs) {
  // 1. Fresh record and header.
  models::BriselYamlConfig cfg = models::NewBriselYamlConfig();
  models::YamlPreProcessPayload header;

  // 2-4. Find and read the job file and its header.
  auto path = findConfigFilePath(targetDir_);
  if (!path) return errs::Fail(path.error());
  logger_->Debugf("using %s config from : %s", kProduct, *path);
  yamlFilePath_ = *path;
  auto raw = readJobText(*path);
  if (!raw) return errs::Fail(raw.error());
  auto decodedHeader = decodeHeader(*raw, *path);
  if (!decodedHeader) return errs::Fail(decodedHeader.error());
  header = std::move(*decodedHeader);

  // 5. Variables of the base files, where the job file does not set them.
  auto inherited = getInheritedVars(*path, std::move(header));
  if (!inherited) return errs::Fail(inherited.error());
  header = std::move(*inherited);

  // 6-7. Substitution of the job text and of the settings.
  SubstituteResult substituted = replaceEnvVariables(*raw, header);
  if (substituted.err) return errs::Fail(substituted.err);
  const bool hasReference = substituted.found;
  auto subCfg = replaceEnvVarsInConfigObject(header);
  if (!subCfg) return errs::Fail(subCfg.error());
  SetCfg(std::move(*subCfg));

  // 8-9. Decode over the presets; vars from the header.
  if (auto err = models::DecodeYamlInto(substituted.text, cfg)) {
    return errs::Fail(errs::ErrParBrYaml(*path, err.Text()));
  }
  cfg.Vars = header.Vars;

  // 10. Test profile.
  if (auto err = handleSprofilePath(*this, cfg)) return errs::Fail(err);

  // 11. Base files.
  if (!cfg.Base.Yamls.empty()) {
    models::YamlConfigWithErr merged = InheritBaseYamls(DirPath(*path), cfg, header);
    if (merged.Err) return errs::Fail(errs::ErrParBrYaml(*path, merged.Err.Text()));
    if (!merged.YamlConfig) return errs::Fail(errs::ErrParBrYaml(*path, "no record after inheritance"));
    cfg = *merged.YamlConfig;
  }

  // 12. The older beforeAll/afterAll keys feed the global steps.
  if (!cfg.BeforeAll.Pre.Commands.empty()) cfg.GlobalPre = static_cast<const models::GlobalPre&>(cfg.BeforeAll);
  if (!cfg.AfterAll.Post.Commands.empty()) cfg.GlobalPost = static_cast<const models::GlobalPost&>(cfg.AfterAll);

  // 13. Framework arguments: network implies network logs, build wins over buildName.
  if (cfg.Framework.Args) {
    auto& args = *cfg.Framework.Args;
    if (args.Network) args.NetworkLog = true;
    if (!args.Build.empty()) {
      if (!args.BuildName.empty()) {
        std::string warn = "WARN";
        std::string build = args.Build;
        if (th_ != nullptr) {
          warn = th_->Colored(warn, 33);
          build = th_->Colored(build, 36);
        }
        logger_->Warnf("%s: Found build and buildName flags, Using build: %s", warn, build);
      }
      args.BuildName = args.Build;
    }
  }

  // 14. The American spellings of the artefact keys win.
  // An empty list under "uploadArtifacts" still replaces uploadArtefacts.
  if (!cfg.UploadArtifacts.empty() || models::HasTopLevelYamlKey(substituted.text, "uploadArtifacts")) {
    cfg.UploadArtefacts = cfg.UploadArtifacts;
  }
  if (cfg.TaskIdentifierInNonConflictingArtifacts) cfg.TaskIdentifierInNonConflictingArtefacts = true;

  // 15-18. Version defaults and early refusals.
  if (cfg.Version.empty()) cfg.Version = "0.1";
  if (cfg.Version == "0.1" && TextAt(cfg.TestDiscovery, "mode") == "local") cfg.TestDiscovery["mode"] = "static";
  if (cfg.ScenarioCommandStatusOnly && cfg.FrameworkStatusOnly) {
    return errs::Fail(errs::New("ScenarioCommandStatusOnly and FrameworkStatusOnly can't be provided together"));
  }
  if (cfg.Version == "0.0") printDeprecationNotice();

  // 19-21. Command-line overrides.
  if (Cfg().Concurrency > 0) {
    cfg.Concurrency = Cfg().Concurrency;
    cfg.Parallelism = Cfg().Concurrency;
  }
  if (auto err = overrideRunsOn(cfg)) return errs::Fail(err);
  if (!Cfg().JobLabel.empty()) {
    logger_->Debugf("Overwriting job label values from cmd line arg");
    cfg.JobLabel = SplitLabels(Cfg().JobLabel);
  }

  // 22. Automatic discovery runs the service's discovery tool.
  if (TextAt(cfg.TestDiscovery, "type") == "automatic") {
    auto vantler = vantlermanager::NewVantlerManager(Cfg(), logger_, th_);
    auto command = vantler->VantlerCommandBuilder(ctx, cfg);
    if (!command) return errs::Fail(command.error());
    cfg.TestDiscovery["command"] = *command;
  }

  // 23-24. Credentials and named command lists.
  if (auto err = Interpolate(*this, ctx, cfg)) return errs::Fail(err);
  if (!cfg.Pre.empty() && cfg.PreDirectives.Commands.empty()) cfg.PreDirectives.Commands = cfg.Pre;
  assignBackgroundToBackgroundDirectives(cfg);
  if (!cfg.Post.empty() && cfg.PostDirectives.Commands.empty()) cfg.PostDirectives.Commands = cfg.Post;
  assignAfterEachScenarioToDirectives(cfg);

  // 25. A ready archive already holds the job file as written; substituted
  // values could not reach the service.
  if (!Cfg().UseZip.empty() && hasReference) {
    return errs::Fail(errs::ErrZipWrite("Can't overwrite env variables in already created zip folder"));
  }

  // 26. Secrets the job refers to must exist.
  if (sm_) {
    if (auto err = sm_->ValidateSecretsKey(cfg, Cfg().SecretsFile)) return errs::Fail(err);
  }

  // 27-31. Artefacts: names, split list values, folders of earlier runs.
  const std::string artefactRoot = ArtefactRoot(Cfg().DownloadArtifactsPath, targetDir_);
  ValidateArtefactName(cfg, *this);
  checkCustomVarsReplacementForYamlKeys(cfg);
  if (auto err = PrepareUploadArtefacts(cfg.UploadArtefacts, artefactRoot, targetDir_, Cfg().ForceCleanArtifacts,
                                        *logger_)) {
    return errs::Fail(err);
  }

  // 32. Partial reports.
  if (auto err = PreparePartialReports(cfg, *logger_)) return errs::Fail(err);

  // 33-35. Defaults.
  if (cfg.Concurrency == 0 && cfg.Parallelism == 0) {
    if (auto env = platform::GetenvOr("BRISEL_CONCURRENCY"); !env.empty()) {
      cfg.Concurrency = cfg.Parallelism = DecimalOrZero(env);
    }
  }
  if (!cfg.SourcePayload.VerifySSL) cfg.SourcePayload.VerifySSL = true;
  {
    auto it = cfg.BetaFeature.find("setPartiallyCompletedAsCompleted");
    if (it == cfg.BetaFeature.end() || !it->second.IsBool()) {
      cfg.BetaFeature["setPartiallyCompletedAsCompleted"] = false;
    }
  }

  // 36-40. Windows escaping, trigger source, test type, Cypress build, differential upload.
  if (NeedsWindowsEscaping(cfg)) {
    if (auto err = EscapeSpecialChar(ctx, cfg)) return errs::Fail(err);
  }
  addTriggerSource(cfg);
  ApplyTestTypeDetection(*this, cfg);
  if (cfg.Cypress && cfg.CypressOps && !cfg.CypressOps->Build.empty()) {
    cfg.Env["CINDRAL_CUSTOM_BUILD"] = cfg.CypressOps->Build;
  }
  if (auto err = overrideDiffUploadConfig(cfg, prefs)) return errs::Fail(err);

  // 41-42. Validation; a validate-only run ends here.
  if (auto err = Validate(*this, ctx, cfg, prefs)) return errs::Fail(err);
  if (Cfg().Validate) return LoadResult{std::move(cfg), std::nullopt};

  // 43-47. What only a real run needs.
  if (auto err = SetTunnelOpts(*this, cfg, prefs)) return errs::Fail(err);
  if (auto err = handleDependentScenariosInTestDiscovery(cfg)) return errs::Fail(err);
  logger_->Debugf("Tunnel: %t", cfg.Tunnel.GetBoolValue());
  SetCodeDirectory(cfg);
  return LoadResult{std::move(cfg), std::move(header)};
}

}  // namespace cindral::yamlconfigmanager
