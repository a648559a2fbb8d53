// analyze: the project analysis, and with "remote" a demonstration job run in
// this process.
#include <cstdlib>
#include <memory>

#include "cmd/command_context.h"
#include "cmd/handlers.h"
#include "cmd/side_commands.h"
#include "pkg/analyzer/analyzer.h"
#include "pkg/analyzer/demo/demo.h"
#include "pkg/core/context.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "platform/environment.h"

namespace cindral::cmd {

AnalyzeFunc AnalyzeProject = [](config::Config& cfg, lumber::Logger& logger, const core::Context& ctx,
                                const std::string& target) -> errs::Result<AnalysisResult> {
  auto result = pkganalyzer::Analyze(cfg, logger, ctx, target);
  if (!result) return errs::Fail(result.error());
  auto held = std::make_shared<const analyzer::core::AnalysisResult>(std::move(*result));
  return AnalysisResult{[held]() -> errs::Result<std::string> { return analyzer::core::MarshalJSON(*held); }};
};

CreateDemoYmlFunc CreateDemoYml = [](const std::string& target) { return demo::NewDemoJob(target).CreateYml(); };

JobRunFunc RunDemoJob = [](const config::Flags& flags) { return Run(flags); };

errs::error RunAnalyze(const config::Flags& flags) {
  const CommandContext command;
  const core::Context& ctx = command.Ctx();

  auto cfg = LoadCommandSettings(flags);
  if (!cfg) return cfg.error();
  // The analyzer's own steps never show debug lines; the job run of "remote"
  // loads its settings again and honours "verbose" there.
  cfg->Verbose = false;
  cfg->LogConfig.FileLocation =
      yamlconfigmanager::JoinPath(cfg->LogFile, gofmt::Sprintf("%s-%s.log", "cindral", "analyze"));
  auto logger = NewCommandLogger(*cfg, false);
  if (!logger) return logger.error();
  lumber::Logger& log = **logger;
  const SyncAtEnd syncAtEnd(log);

  auto target = cfg->GetTargetDirectory();
  if (!target) {
    log.Errorf("failed to get target directory %v", target.error());
    return target.error();
  }
  log.Debugf("analyzing %s", *target);
  auto result = AnalyzeProject(*cfg, log, ctx, *target);
  // A failed analysis is the command's failure, so a CI step does not pass
  // on an analysis that never happened.
  errs::error analysisErr;
  if (!result) {
    log.Errorf("error while running analyze %v", result.error());
    analysisErr = result.error();
  }
  if (!cfg->Remote) return analysisErr;

  log.Infof("Running demo job!");
  auto yml = CreateDemoYml(*target);
  if (!yml) return yml.error();
  if (result) {
    auto encoded = result->MarshalJSON ? result->MarshalJSON() : errs::Result<std::string>("null");
    if (!encoded) {
      log.Errorf("error while marshaling analyze results %v", encoded.error());
    } else if (auto err = fileutils::WriteFileInSubfolder(*target, gofmt::Sprintf(".%s", "cindral"),
                                                          "analyze_result.json", *encoded, 0644)) {
      log.Errorf("error while writing analyze results to file %v", err);
    }
  }
  // The run that follows reads its job file and "no-track" from these.
  platform::SetenvAll({{"BRS_YML_CONFIG_FILE", *yml}, {"BRS_NO_TRACK", "true"}});
  log.Sync();
  if (auto err = RunDemoJob(flags)) return err;
  return analysisErr;
}

}  // namespace cindral::cmd
