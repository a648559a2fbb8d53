// Performance jobs: a Selenium load test becomes a static list of test copies;
// a JMeter load test gets its plans checked and the users and ramp-up totals
// written into meta.
#pragma once

#include <string>
#include <utility>

#include "pkg/errs/error.h"

namespace cindral::lumber {
class Logger;
}
namespace cindral::models {
struct BriselYamlConfig;
struct JMeterConfig;
}  // namespace cindral::models

namespace cindral::yamlconfigmanager {

// The test list file a Selenium load test writes into the working directory.
inline constexpr const char* kPerformanceTestDiscoveryFile = "performanceTestDiscovery.txt";
inline constexpr int kMaxPerformanceCount = 300;

// Nothing without a performance block. Refusals are ErrYmlVal; plan read
// failures come back as the plan reader's plain errors.
errs::error ValidatePerformanceJob(models::BriselYamlConfig& cfg, lumber::Logger& logger);
errs::error validateSeleniumPerfConfig(models::BriselYamlConfig& cfg, lumber::Logger& logger);
errs::error createPerformanceTestDiscovery(models::BriselYamlConfig& cfg, lumber::Logger& logger);
errs::error validateJMeterPerfConfig(models::BriselYamlConfig& cfg, lumber::Logger& logger);

struct JMeterEntryResult {
  int users = 0;
  int rampUp = 0;  // the plan's ramp-up when the entry gives none, else 0
};
errs::Result<JMeterEntryResult> validateEachJMeterConfig(models::JMeterConfig& entry, lumber::Logger& logger);

}  // namespace cindral::yamlconfigmanager
