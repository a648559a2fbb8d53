// The Appium preparation that the Maven and WebdriverIO builders embed: jobs
// with "appium" true get their app uploaded and their machine chosen by it.
// Until the real-device builders are part of this build there is none, and
// the embedding builders skip that step.
#pragma once

#include <memory>

#include "pkg/core/interfaces.h"

#if __has_include("pkg/frameworks/realdevice/appium/appium.h")
#include "pkg/frameworks/realdevice/appium/appium.h"
#define CINDRAL_HAS_APPIUM_BUILDER 1
#endif

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::frameworks {

// The Appium builder for the same job record, settings, logger and terminal
// helper; null when this build has none.
inline std::shared_ptr<core::FrameworkBuilder> NewEmbeddedAppium(models::BriselYamlConfig& yaml_config,
                                                                 config::Config* cfg, lumber::Logger* logger,
                                                                 terminal::TerminalHelper* th) {
#ifdef CINDRAL_HAS_APPIUM_BUILDER
  return appium::NewAppiumFrameworkBuilder(yaml_config, cfg, logger, th);
#else
  (void)yaml_config, (void)cfg, (void)logger, (void)th;
  return nullptr;
#endif
}

}  // namespace cindral::frameworks
