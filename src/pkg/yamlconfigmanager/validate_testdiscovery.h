// Test settings of the job record: test-type inference and check, and the
// testDiscovery rules of auto-split jobs with their range. Refusals are
// ErrYmlVal ("Invalid yaml content: ...").
#pragma once

#include <string>

#include "pkg/errs/error.h"

namespace cindral::lumber {
class Logger;
}
namespace cindral::models {
struct BriselYamlConfig;
}

namespace cindral::yamlconfigmanager {

// Infers an empty testType from runson (and appium / framework.name for "linux").
void SetTestType(models::BriselYamlConfig& cfg);
// Refuses a testType outside the known kinds (compared in lower case).
errs::error validateTestType(const std::string& testType);
// The testDiscovery rules of an auto-split job: fills mode, autosubset and range.
errs::error validateTestDiscovery(models::BriselYamlConfig& cfg, lumber::Logger* logger);
// Normalises testDiscovery.range to an offset and a limit.
errs::error validateRange(models::BriselYamlConfig& cfg, lumber::Logger* logger);

}  // namespace cindral::yamlconfigmanager
