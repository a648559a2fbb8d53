/*
 * Loads a command's settings and builds its logger; each prints its failure through the plain
 * logger and still returns the same result, so the caller decides what follows.
 */
#include "cmd/command_context.h"

#include "pkg/lumber/stdlog.h"

namespace cindral::cmd {

errs::Result<config::Config> LoadCommandSettings(const config::Flags& flags) {
  auto cfg = config::Load(flags);
  if (!cfg) lumber::StdLogf("[Error] Failed to load config: %v", cfg.error());
  return cfg;
}

errs::Result<lumber::LoggerPtr> NewCommandLogger(const config::Config& cfg, bool verbose) {
  auto logger = lumber::NewLogger(cfg.LogConfig, verbose, 0);
  if (!logger) lumber::StdLogf("Could not instantiate logger %v\n", logger.error());
  return logger;
}

}  // namespace cindral::cmd
