// The interfaces through which a run holds the job-file manager and the
// data-file validator.
#pragma once

#include <optional>
#include <string>

#include "pkg/core/models/job_record.h"
#include "pkg/errs/error.h"

namespace cindral::configmanager {
struct OrgPreferences;
}

namespace cindral::core {

class Context;

// What a load gives: the job record and, unless the run only validates, the
// header with its variables in substituted form.
struct LoadResult {
  models::BriselYamlConfig Config;
  std::optional<models::YamlPreProcessPayload> Header;
};

class BriselYamlConfigManager {
 public:
  virtual ~BriselYamlConfigManager() = default;
  // The job record as YAML text, with the access key masked.
  virtual errs::Result<std::string> GetYamlContent(const Context& ctx, const models::BriselYamlConfig& cfg) = 0;
  // The path of the job file that the last load used.
  virtual const std::string& GetYamlFilePath() const = 0;
  virtual errs::Result<LoadResult> Load(const Context& ctx, const configmanager::OrgPreferences& prefs) = 0;
};

class FileValidator {
 public:
  virtual ~FileValidator() = default;
  // The job record with its data files expanded, or null when there was nothing to do.
  virtual errs::Result<models::BriselYamlConfig*> ValidateAndFix(const Context& ctx, models::BriselYamlConfig& cfg,
                                                                 const models::YamlPreProcessPayload& header) = 0;
  virtual bool CheckConcurrencyOverride(const Context& ctx, const models::BriselYamlConfig& cfg, int count) = 0;
};

}  // namespace cindral::core
