// Reading JMeter test plans: the number of users, the ramp-up time, the
// duration and the iterations of a plan's thread groups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/models/nested_records.h"
#include "pkg/errs/error.h"

namespace pugi {
class xml_node;
class xml_document;
}  // namespace pugi
namespace cindral::lumber {
class Logger;
}

namespace cindral::performance {

// The plan values (users, duration, iterations, rampup set) of the plan at path,
// or none when no path is given. A relative path is taken from the working
// directory. Failures are plain errors ("invalid jmx. ..." or the read/parse error).
errs::Result<std::optional<models::JMeterConfig>> ExtractCfgFromJMX(const std::optional<std::string>& path,
                                                                    lumber::Logger& logger);

// The same for a plan already read into memory.
errs::Result<models::JMeterConfig> ExtractCfgFromJMXText(std::string_view text, lumber::Logger& logger);

// Sum of "ThreadGroup.num_threads" over the groups; a group without it fails.
errs::Result<int> extractUsersFromJMX(const std::vector<pugi::xml_node>& groups, lumber::Logger& logger);
// Largest "ThreadGroup.ramp_time" (0 when none).
int extractRampUpFromJMX(const std::vector<pugi::xml_node>& groups);
// Largest "ThreadGroup.duration" (0 when none).
int extractDurationFromJMX(const std::vector<pugi::xml_node>& groups);
// Largest "LoopController.loops" of the groups' main controllers (0 when none).
int extractIterationsFromJMX(const std::vector<pugi::xml_node>& groups);
// Fails unless some HTTPSamplerProxy has an "HTTPSampler.path" child.
errs::error extractHTTPLabelsFromJMX(const pugi::xml_document& doc);

// Drops hexadecimal references to the control characters XML 1.0 forbids
// ("&#xC;", "&#x001F;"); tab, line feed, carriage return and decimal
// references stay.
std::string removeIllegalCharRefs(std::string_view text);

}  // namespace cindral::performance
