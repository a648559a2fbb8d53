/*
 * Locates the job file to load for a target directory. A configured file path takes precedence,
 * then a ready zip folder location. Each of these is returned as given unless stat reports that it
 * does not exist. Otherwise a fixed list of candidate names under targetDir is tried in order, and
 * the first entry that stat succeeds on is returned. StatPath carries stat's errno out, so callers
 * can tell a missing entry apart from other stat failures.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {

namespace {


struct Stat {
  bool ok = false;
  int err = 0;
};

Stat StatPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {false, errno};
  return {true, 0};
}

std::string StatText(const std::string& path, int err) { return "stat " + path + ": " + std::strerror(err); }

}  // namespace

errs::Result<std::string> YamlConfigManager::findConfigFilePath(const std::string& targetDir) {
  const config::Config& cfg = Cfg();
  if (!cfg.YamlConfigFile.empty()) {
    logger_->Debugf("Custom location for .%s.yaml specified. Using: %s", kProduct, cfg.YamlConfigFile);
    Stat st = StatPath(cfg.YamlConfigFile);
    // Only ENOENT refuses. Any other stat failure, such as EACCES, still returns the path and
    // leaves the later read to report the problem.
    if (!st.ok && st.err == ENOENT) {
      return errs::Fail(errs::ErrNoBry({gofmt::Sprintf("No file found at location %s", cfg.YamlConfigFile)}));
    }
    return cfg.YamlConfigFile;
  }
  if (!cfg.UseZip.empty()) {
    logger_->Infof("Using location for .%s.yaml from already created zip folder: %s", kProduct, cfg.UseZip);
    Stat st = StatPath(cfg.UseZip);
    if (!st.ok && st.err == ENOENT) {
      return errs::Fail(errs::ErrNoBry({gofmt::Sprintf("No zip file found at location %s", cfg.UseZip)}));
    }
    return cfg.UseZip;
  }
  const std::string names[] = {
      gofmt::Sprintf("%s.yaml", kProduct), gofmt::Sprintf("%s.yml", kProduct),
      gofmt::Sprintf(".%s.yaml", kProduct), gofmt::Sprintf(".%s.yml", kProduct),
      ".brisel.yaml", ".brisel.yml",
  };
  // Keeps the stat failure of the most recent candidate. When no candidate exists, the returned
  // error names the last name tried, ".brisel.yml".
  errs::error last;
  for (const auto& name : names) {
    std::string candidate = JoinPath(targetDir, name);
    logger_->Debugf("Trying config: %s", candidate);
    Stat st = StatPath(candidate);
    // Whatever exists under the name is taken, a folder too: reading it then
    // fails and names it, rather than another file loading in its place.
    if (st.ok) return candidate;
    if (st.err == ENOENT) logger_->Debugf("Config not found %s", candidate);
    last = errs::New(StatText(candidate, st.err));
  }
  return errs::Fail(last);
}

}  // namespace cindral::yamlconfigmanager
