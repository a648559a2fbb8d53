// The data-file validator: checks the job's data files, selects rows by the
// "static-data-filter" value into "_temp.json" companion files, and fits the
// job's concurrency to the rows.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/jobfile_interfaces.h"
#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::models {
struct BriselYamlConfig;
struct YamlPreProcessPayload;
}  // namespace cindral::models
namespace cindral::vantlermanager {
class VantlerManager;
}

namespace cindral::filevalidator {

class FileValidatorManager : public core::FileValidator {
 public:
  FileValidatorManager(config::Config& cfg, lumber::Logger* logger,
                       std::shared_ptr<vantlermanager::VantlerManager> sm);

  // Changes cfg in place and returns it; returns null (and no error) when the
  // job names no data file and the target directory has no "data.json".
  errs::Result<models::BriselYamlConfig*> ValidateAndFix(const core::Context& ctx, models::BriselYamlConfig& cfg,
                                                         const models::YamlPreProcessPayload& header) override;
  // Whether count is smaller than the job's concurrency.
  bool CheckConcurrencyOverride(const core::Context& ctx, const models::BriselYamlConfig& cfg, int count) override;

  config::Config* Cfg;
  lumber::Logger* Logger;
  std::string TargetDir;  // empty when the target directory could not be resolved
  std::shared_ptr<vantlermanager::VantlerManager> Sm;
};

std::shared_ptr<FileValidatorManager> NewFileValidatorManager(config::Config& cfg, lumber::Logger* logger,
                                                              std::shared_ptr<vantlermanager::VantlerManager> sm);

// The companion of a data file: every trailing '.', 'j', 's', 'o', 'n' removed,
// then "_temp.json" ("data.json" gives "data_temp.json", "logins.json" gives "logi_temp.json").
std::string CompanionPath(const std::string& data_file);

}  // namespace cindral::filevalidator
