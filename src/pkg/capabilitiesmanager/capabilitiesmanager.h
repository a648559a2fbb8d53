// The capabilities manager: the table of OS aliases and the turning of a job
// file's platformConfig into an OS matrix.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/global/global.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}
namespace cindral::models {
struct BriselYamlConfig;
struct Platform;
}  // namespace cindral::models

namespace cindral::capabilitiesmanager {

// Lower-case OS name or alias to the canonical OS name. Starts with the fixed
// entries; the service's aliases are added once per run by NewCapabilitiesManager,
// before anything reads it.
std::map<std::string, std::string>& OSAliases();
// Puts the table back to its fixed entries (tests).
void ResetOSAliases();

// The path of the job API that lists OS names and aliases per platform.
inline constexpr std::string_view kOSVersionsPath = "/v1.0/os-versions-and-platform-config";

// The reply of the OS list route; a decoding failure is ErrJSONDecode
// ("failed to decode response: ...").
errs::Result<global::PlatformOSVersions> DecodePlatformOSVersions(std::string_view body);
// Fetches and decodes the OS list for the settings' environment: ErrInvalidEnv
// when the environment has no job API, the request's failures unchanged.
errs::Result<global::PlatformOSVersions> FetchPlatformOSVersions(const core::Context& ctx,
                                                                 const config::Config& cfg);

class CapabilitiesManager {
 public:
  CapabilitiesManager(const config::Config& cfg, lumber::Logger* logger, const terminal::TerminalHelper* th);

  // ValidateCapabilities, then UpdateRunsOn. Errors are plain texts; the caller
  // wraps them as invalid yaml content.
  errs::error Validate(models::BriselYamlConfig& cfg);
  // Checks and completes every platformConfig entry in place.
  errs::error ValidateCapabilities(models::BriselYamlConfig& cfg);
  // runson becomes "${matrix.os}" and matrix.os one OS per platform entry.
  errs::error UpdateRunsOn(models::BriselYamlConfig& cfg);
  // The rules of an entry that names a device; sets isRealDevice.
  errs::error validateDeviceCapabilities(models::Platform& platform);

 private:
  void notice(const std::string& text);

  const config::Config* cfg_;
  lumber::Logger* logger_;
  const terminal::TerminalHelper* th_;
};

// A manager for the run; adds the service's aliases to OSAliases on the way
// (failures leave the fixed table and print nothing).
std::shared_ptr<CapabilitiesManager> NewCapabilitiesManager(const config::Config& cfg, lumber::Logger* logger,
                                                            const terminal::TerminalHelper* th);

// An entry in the form messages print it: "{os browser version device platformOS
// platformVersion isRealDevice isAppAutomation map[k:v ...]}".
std::string FormatPlatform(const models::Platform& p);

}  // namespace cindral::capabilitiesmanager
