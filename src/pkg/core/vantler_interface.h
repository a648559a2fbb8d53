// The discovery-tool manager as the pipeline and the job-file loader see it.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/core/version.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"

namespace cindral::models {
struct BriselYamlConfig;
}

namespace cindral::core {

class VantlerManager {
 public:
  virtual ~VantlerManager() = default;
  // Downloads the tool from one mirror table; an empty Code means success.
  virtual errs::Err DownloadVantler(const global::PlatformTable& table, const Context& ctx) = 0;
  // The version range the service publishes for the tool.
  virtual errs::Result<Version> FetchVantlerLatestVersion(const Context& ctx) = 0;
  // The tool's command line for a job file whose discovery type is "automatic".
  virtual errs::Result<std::string> VantlerCommandBuilder(const Context& ctx, const models::BriselYamlConfig& cfg) = 0;
  // Makes the tool present and current.
  virtual errs::error UpdateVantler(const Context& ctx) = 0;
};

}  // namespace cindral::core
