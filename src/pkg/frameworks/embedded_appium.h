// The Appium preparation that the Maven and WebdriverIO builders embed: jobs
// with "appium" true get their app uploaded and their machine chosen by it.
#pragma once

#include <memory>

#include "pkg/core/interfaces.h"
#include "pkg/frameworks/realdevice/appium/appium.h"

namespace cindral::frameworks {

// The Appium builder for the same job record, settings, logger and terminal
// helper.
inline std::shared_ptr<core::FrameworkBuilder> NewEmbeddedAppium(models::BriselYamlConfig& yaml_config,
                                                                 config::Config* cfg, lumber::Logger* logger,
                                                                 terminal::TerminalHelper* th) {
  return appium::NewAppiumFrameworkBuilder(yaml_config, cfg, logger, th);
}

}  // namespace cindral::frameworks
