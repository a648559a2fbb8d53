// The job-file manager: finds the job file, reads its text and header, resolves
// base files and substitutes variables. One manager serves one command run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/jobfile_interfaces.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/error.h"
#include "pkg/yamlconfigmanager/limits.h"
#include "pkg/yamlconfigmanager/substitute.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}
namespace cindral::capabilitiesmanager {
class CapabilitiesManager;
}
namespace cindral::secretsmanager {
class SecretsManagerI;
}
namespace cindral::core {
class Context;
}
namespace cindral::configmanager {
struct OrgPreferences;
}
namespace cindral::utils {
class PathFence;
}

namespace cindral::yamlconfigmanager {

// The product name in the job file's names and messages.
inline constexpr const char* kProduct = "cindral";

// Base-file trees larger than this are refused: shared bases repeated at every
// level would otherwise be read an exponential number of times.
inline constexpr int kMaxBaseFileVisits = 1000;

// The notice printed for a job file of version "0.0".
extern const std::string_view kDeprecationNotice;

using LoadResult = core::LoadResult;

class YamlConfigManager : public core::BriselYamlConfigManager {
 public:
  // cfg is held by reference until a load substitutes it; every collaborator
  // may be null (the local API builds a bare manager).
  YamlConfigManager(config::Config& cfg, lumber::Logger* logger, const terminal::TerminalHelper* th,
                    std::shared_ptr<capabilitiesmanager::CapabilitiesManager> caps,
                    std::shared_ptr<secretsmanager::SecretsManagerI> sm);
  ~YamlConfigManager() override;
  YamlConfigManager(const YamlConfigManager&) = delete;
  YamlConfigManager& operator=(const YamlConfigManager&) = delete;

  // The settings the manager reads: the caller's record, or the substituted
  // copy once SetCfg was called.
  config::Config& Cfg() { return *cfg_; }
  const config::Config& Cfg() const { return *cfg_; }
  // Makes a (substituted) copy the manager's settings; the caller's record is left alone.
  void SetCfg(config::Config cfg);

  // The path of the job file that the last load used (the archive's with "use-zip").
  const std::string& GetYamlFilePath() const override { return yamlFilePath_; }
  void SetYamlFilePath(std::string path) { yamlFilePath_ = std::move(path); }
  const std::string& TargetDir() const { return targetDir_; }
  // The target directory the run uses: the manager's own, else the settings'.
  std::string EffectiveTargetDir() const;
  lumber::Logger& Logger() const { return *logger_; }
  const terminal::TerminalHelper* TerminalHelper() const { return th_; }
  const std::shared_ptr<capabilitiesmanager::CapabilitiesManager>& CapabilitiesManager() const { return caps_; }
  const std::shared_ptr<secretsmanager::SecretsManagerI>& SecretsManager() const { return sm_; }

  // --- The load ---
  // Finds, reads, substitutes, decodes, completes and validates the job file.
  // With the "validate" flag the result has no header and the tunnel options,
  // dependent scenarios and code directory are left as they are. Sets the
  // found path and makes the substituted settings copy the manager's Cfg.
  errs::Result<LoadResult> Load(const core::Context& ctx, const configmanager::OrgPreferences& prefs) override;
  // The load road itself; Load makes its errors safe to print.
  errs::Result<LoadResult> loadRecord(const core::Context& ctx, const configmanager::OrgPreferences& prefs);
  // The job record as YAML text with the access key masked.
  errs::Result<std::string> GetYamlContent(const core::Context& ctx, const models::BriselYamlConfig& cfg) override;

  // The "runson" flag (or the OSes of the "discovery-file" test tree) replaces
  // runson, or matrix.os when runson is "${matrix.os}" and there is a matrix.
  errs::error overrideRunsOn(models::BriselYamlConfig& cfg);
  // The OSes of the "discovery-file" test tree joined with ","; an error when
  // the file cannot be read or decoded.
  errs::Result<std::string> fetchRunsOnFromDiscoveryFile();
  // Appends the groups of every testDiscovery.dependentScenariosJsonPaths file
  // to testDiscoveryResult2D.
  errs::error handleDependentScenariosInTestDiscovery(models::BriselYamlConfig& cfg);
  // codeDirectory from the "use-zip" archive's name or the target directory's.
  void SetCodeDirectory(models::BriselYamlConfig& cfg);

  // --- Search and reading ---
  // The job file: the "config" flag, else the "use-zip" archive, else the
  // first of the six candidate names in targetDir that exists (a folder too).
  errs::Result<std::string> findConfigFilePath(const std::string& targetDir);
  // The job text: the root entry "cindral.yaml" of the "use-zip" archive when
  // that flag is set, else the whole file at path.
  errs::Result<std::string> readJobText(const std::string& path);
  // The header of a job text; every key but "vars", "strict" and "base" is ignored.
  errs::Result<models::YamlPreProcessPayload> decodeHeader(std::string_view text, const std::string& path);
  // Logs the deprecation notice of version "0.0" at info level.
  void printDeprecationNotice();

  // --- Base files ---
  // The header with the variables of all its base files added where the name
  // is not yet present (nearer and earlier files first).
  errs::Result<models::YamlPreProcessPayload> getInheritedVars(const std::string& filePath,
                                                               models::YamlPreProcessPayload header);
  // The record laid over its merged base files; exactly one of the result's
  // members is set.
  models::YamlConfigWithErr InheritBaseYamls(const std::string& dir, const models::BriselYamlConfig& cfg,
                                             const models::YamlPreProcessPayload& header);
  // The merged bases of the item's record (the item itself when it has none).
  models::YamlConfigWithErr superImposeYamlParamsInBaseYamls(const std::string& dir,
                                                             const models::YamlConfigWithErr& item,
                                                             const models::YamlPreProcessPayload& header);
  // Holds the base files that InheritBaseYamls reads to these folders (links
  // resolved): one outside fails the merge. Without a call any file is read,
  // as a job run does.
  void SetBaseFileFolders(const std::vector<std::string>& folders);
  // A base file read, substituted with the header and decoded.
  errs::Result<models::BriselYamlConfig> fetchYaml(const std::string& path,
                                                   const models::YamlPreProcessPayload& header);
  // Lays src over dst; fails when their versions differ.
  errs::error superimposeYamls(const models::BriselYamlConfig& src, models::BriselYamlConfig& dst);
  // Refuses a base path that names the file that lists it.
  errs::error validateYamlPath(const std::string& path, const std::string& parentPath);

  // --- Substitution ---
  // Substitutes every reference of the text; the header's variables are
  // rewritten into their substituted form (lists of texts).
  SubstituteResult replaceEnvVariables(std::string_view text, models::YamlPreProcessPayload& header);
  // A copy of the settings with every reference in their text values
  // substituted, field by field.
  errs::Result<config::Config> replaceEnvVarsInConfigObject(models::YamlPreProcessPayload& header);
  // The header's variables in their list form, with the manager's logger.
  VarScope scopeOf(const models::YamlPreProcessPayload& header) const;

 private:
  struct Walk;
  errs::error collectVars(const std::string& filePath, models::YamlPreProcessPayload& header, Walk& walk);
  models::YamlConfigWithErr mergeBases(const std::string& dir, const models::YamlConfigWithErr& item,
                                       const models::YamlPreProcessPayload& header, Walk& walk);
  errs::error enter(const std::string& path, Walk& walk);
  errs::Result<models::BriselYamlConfig> fetchYaml(const std::string& path, const models::YamlPreProcessPayload& header,
                                                   Walk& walk);

  config::Config* cfg_;
  std::unique_ptr<config::Config> ownCfg_;
  std::string targetDir_;
  std::unique_ptr<lumber::Logger> safeLogger_;  // the given logger, escaping control characters
  lumber::Logger* logger_;
  const terminal::TerminalHelper* th_;
  std::shared_ptr<capabilitiesmanager::CapabilitiesManager> caps_;
  std::shared_ptr<secretsmanager::SecretsManagerI> sm_;
  std::string yamlFilePath_;
  std::unique_ptr<const utils::PathFence> baseFence_;
};

std::unique_ptr<YamlConfigManager> NewYamlConfigManager(
    config::Config& cfg, lumber::Logger* logger, const terminal::TerminalHelper* th = nullptr,
    std::shared_ptr<capabilitiesmanager::CapabilitiesManager> caps = nullptr,
    std::shared_ptr<secretsmanager::SecretsManagerI> sm = nullptr);

// The header of another job file, read without substitution into a copy of start.
errs::Result<models::YamlPreProcessPayload> readYamlFile(const std::string& path,
                                                         const models::YamlPreProcessPayload& start,
                                                         lumber::Logger* logger);

// The whole job text of a file on disk; a failure is logged ("ERR::IO::READ")
// and returned as "ERR::READ::BR_YAML". A text beyond kMaxJobFileBytes (or
// anything but a regular file: a folder, a pipe, a device) is refused.
errs::Result<std::string> readYamlText(const std::string& path, lumber::Logger& logger);

// "/"-join of two paths, cleaned lexically of "." and ".." elements; an
// absolute second path is appended, not substituted.
std::string JoinPath(std::string_view a, std::string_view b);
// The lexically cleaned path.
std::string CleanPath(std::string_view path);
// All but the last element of the path ("." when there is none).
std::string DirPath(std::string_view path);

}  // namespace cindral::yamlconfigmanager
