#include "cmd/handlers.h"

#include "pkg/capabilitiesmanager/capabilitiesmanager.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/context.h"
#include "pkg/errs/errs.h"
#include "pkg/globalconfigvalidator/globalconfigvalidator.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/lumber/stdlog.h"
#include "pkg/secretsmanager/secretsmanager.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::cmd {

namespace {

// The job road as far as the job file: settings, logger, credential check, the
// organisation's host configuration, then the job-file manager and its load.
// The job-file manager is built only after the host configuration, so the OS
// aliases come from the organisation's own job API.
errs::error RunJobFile(config::Config& cfg) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  struct CancelAtEnd {
    core::CancelFunc& fn;
    ~CancelAtEnd() { fn(); }
  } cancelAtEnd{cancel};

  if (!cfg.LogFile.empty()) {
    cfg.LogConfig.FileLocation = yamlconfigmanager::JoinPath(cfg.LogFile, gofmt::Sprintf("%s.log", "cindral"));
  }
  config::CurrentEnv = cfg.Env;
  auto logger = lumber::NewLogger(cfg.LogConfig, cfg.Verbose, 0);
  if (!logger) {
    lumber::StdLogf("Could not instantiate logger %v\n", logger.error());
    return logger.error();
  }
  lumber::Logger& log = **logger;

  auto validator = globalconfigvalidator::NewGlobalConfigValidator(&cfg, &log);
  // The validator has logged each of its refusals already.
  if (auto err = validator.ValidateFlags(ctx)) return err;
  auto configManager = configmanager::NewConfigManager(&cfg, &log);
  if (auto err = configManager->Update()) {
    log.Errorf("Error while updating host configuration: %v", err);
    return err;
  }

  terminal::TerminalHelper th = terminal::NewTerminalHelper(&log);
  auto capabilities = capabilitiesmanager::NewCapabilitiesManager(cfg, &log, &th);
  auto secrets = secretsmanager::NewSecretsManager(cfg);
  auto yamlManager = yamlconfigmanager::NewYamlConfigManager(cfg, &log, &th, capabilities, secrets);

  auto targetDir = cfg.GetTargetDirectory();
  if (!targetDir) {
    log.Errorf("%s", errs::ErrOsGetDir(targetDir.error()).Text());
    return targetDir.error();
  }
  log.Debugf("Parsing config");
  auto loaded = yamlManager->Load(ctx, configManager->Preference);
  if (!loaded) {
    log.Errorf("%s", errs::PrettyPrintErr(loaded.error(), "Error while loading cindral configuration file",
                                          cfg.Verbose));
    return loaded.error();
  }
  if (cfg.Validate) {
    log.Infof("Cindral Config validated successfully");
    log.Sync();
    return nullptr;
  }
  // The rest of the job road (project, discovery, job creation, tracking) goes on from here.
  log.Sync();
  return nullptr;
}

}  // namespace

errs::error Run(const config::Flags& flags) {
  auto cfg = config::Load(flags);
  if (!cfg) return cfg.error();
  // Until the job pipeline is in place only a validate-only run goes further.
  if (!cfg->Validate) return errs::New(
        "submitting a job is not available in this build of the client; use --validate to check the job file");
  return RunJobFile(*cfg);
}

}  // namespace cindral::cmd
