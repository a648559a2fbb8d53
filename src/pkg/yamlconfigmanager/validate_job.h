// The last gate of the job-file load: the record's checks in a fixed order,
// stopping at the first refusal, with defaults and derived values filled into
// the record on the way.
#pragma once

#include "pkg/errs/error.h"

namespace cindral::core {
class Context;
}
namespace cindral::configmanager {
struct OrgPreferences;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::models {
struct BriselYamlConfig;
}

namespace cindral::yamlconfigmanager {

class YamlConfigManager;

// Validates and completes cfg in place. No error: every check passed. Refusals
// are ErrYmlVal ("Invalid yaml content: ..."), sub-validator errors wrapped or
// passed on as each check says. m must have a logger; its capabilities manager
// is used for platformConfig (a fresh one when it has none). ctx bounds the
// service calls of the OS and region checks.
errs::error Validate(YamlConfigManager& m, const core::Context& ctx, models::BriselYamlConfig& cfg,
                     const configmanager::OrgPreferences& prefs);

// The time-out caps: 150 minutes, or the organisation's preference when it is
// set; a capped value is logged as a warning.
void ApplyTimeoutCaps(models::BriselYamlConfig& cfg, const configmanager::OrgPreferences& prefs,
                      lumber::Logger& logger);

}  // namespace cindral::yamlconfigmanager
