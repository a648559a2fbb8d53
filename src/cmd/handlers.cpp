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

// The pre-run step. Built so far: the on-premises rewrite, which must come
// before any service call, and the developer-environment fill-in. A host that
// cannot be parsed or resolved ends the command: carrying on would send the
// user's credentials to the cloud hosts instead of their own.
// Still to come: proxy detection, feature flags, the version check and update.
errs::error RunUpdateBinary(const config::Flags& flags) {
  auto cfg = config::Load(flags);
  if (!cfg) {
    lumber::StdLogf("[Error] Failed to load config: %v", cfg.error());
    return cfg.error();
  }
  if (!cfg->LogFile.empty()) {
    cfg->LogConfig.FileLocation = yamlconfigmanager::JoinPath(cfg->LogFile, gofmt::Sprintf("%s.log", "cindral"));
  }
  auto logger = lumber::NewLogger(cfg->LogConfig, cfg->Verbose, 0);
  if (!logger) {
    lumber::StdLogf("Could not instantiate logger %v\n", logger.error());
    return logger.error();
  }
  lumber::Logger& log = **logger;
  if (auto err = cfg->UpdateDomains(cfg->Env, &log)) {
    log.Errorf("Unable to update onprem  domains: %v", err);
    return err;
  }
  if (cfg->Env == "dev" && !cfg->EnvName.empty()) global::FillDevEnvironment(cfg->EnvName);
  log.Sync();
  return nullptr;
}

namespace {

// Commands whose work is not built yet end with this instead of reporting a
// success they did not earn (a CI step must not pass on a job that never ran).
errs::error NotAvailable(std::string_view what) {
  return errs::New(std::string(what) + " is not available in this build of the client");
}

}  // namespace

errs::error UpdateCommand(const config::Flags& flags) {
  if (auto err = RunUpdateBinary(flags)) return err;
  return NotAvailable("the update command");
}

errs::error RunAnalyze(const config::Flags& flags) {
  auto cfg = config::Load(flags);
  if (!cfg) return cfg.error();
  return NotAvailable("the analyze command");
}

errs::error Serve(const config::Flags& flags) {
  auto cfg = config::Load(flags);
  if (!cfg) return cfg.error();
  return NotAvailable("the serve command");
}

errs::error Web(const config::Flags& flags) {
  auto cfg = config::Load(flags);
  if (!cfg) return cfg.error();
  return NotAvailable("the web command");
}

}  // namespace cindral::cmd
