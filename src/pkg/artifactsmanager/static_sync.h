// Artefacts of job files of versions "0.1" and "0.2": one signed link per task
// to the task's artefact folder in blob storage, fetched whole into a
// temporary folder (by the copy tool "azcopy" or by our blob reader) and then
// copied into the artefacts folder under the merge and naming rules.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::httpclient {
class HTTPClient;
}
namespace cindral::models {
struct BriselYamlConfig;
}
namespace cindral::jobmanager::model {
struct Job;
}

namespace cindral::artifactsmanager {

// What the manager hands to the operation.
struct StaticSyncEnv {
  config::Config* Cfg = nullptr;
  lumber::Logger* Logger = nullptr;
  std::string ArtefactsDir;  // the artefacts folder, absolute
  // The task's number from the job API through client; -1 means the task's
  // artefacts are not to be downloaded.
  std::function<errs::Result<std::int64_t>(const core::Context& ctx, httpclient::HTTPClient& client,
                                           const std::string& task_id)>
      TaskNumber;
  // The flatten step of the named artefact folders.
  std::function<errs::error(const models::BriselYamlConfig& yaml)> Flatten;
};

// The whole operation: the real-device logs for "android/espresso" and
// "ios/xcui" (any case), else per task the signed link from the logistics
// service, its number, the sync, and at the end the flatten step when both
// merging and stripping are asked for.
errs::error DownloadStaticVersionArtefacts(const core::Context& ctx, const StaticSyncEnv& env,
                                           const jobmanager::model::Job& job, const models::BriselYamlConfig& yaml);

// Whether the framework takes the real-device path.
bool IsRealDeviceFramework(std::string_view framework_name);

// Fills the task's temporary folder and copies its files into artefacts_dir.
// Failures are only logged: the task counts as downloaded.
void SyncLink(const core::Context& ctx, lumber::Logger* logger, const std::string& link,
              const std::string& artefacts_dir, bool merge, bool task_identifier, std::int64_t task_number,
              const std::string& task_id, config::Config* cfg);

// The task's temporary folder: ".cindral/artefacts/tmp/<task id>" in the
// target directory. A task id that is not one plain folder name fails.
errs::Result<std::string> TaskTempFolder(config::Config* cfg, const std::string& task_id);

// The copy tool syncs link into the task's temporary folder; the folder, or
// the failure.
errs::Result<std::string> DownloadAtTmp(const core::Context& ctx, const std::string& link, lumber::Logger* logger,
                                        config::Config* cfg, const std::string& task_id);

// Our blob reader fills the task's temporary folder with the task's blobs of
// the container "artefacts"; the folder, or the failure to list them. A blob
// that cannot be downloaded is logged and left out.
errs::Result<std::string> DownloadAtTmpUsingAzureSDK(const core::Context& ctx, lumber::Logger* logger,
                                                     const std::string& link, const std::string& task_id,
                                                     config::Config* cfg);

// Where the file at rel (relative to the temporary folder, "/"-separated)
// goes, relative to the artefacts folder; "" when it has no place there.
// taken answers whether a path relative to the artefacts folder exists.
std::string StaticDestination(std::string_view rel, const std::string& task_id, std::int64_t task_number, bool merge,
                              bool task_identifier, const std::function<bool(const std::string&)>& taken);

// Copies src to dst through a temporary file beside dst, renamed onto dst
// when complete: a failed copy leaves no half file under dst's name.
errs::error Copy(const std::string& src, const std::string& dst);

}  // namespace cindral::artifactsmanager
