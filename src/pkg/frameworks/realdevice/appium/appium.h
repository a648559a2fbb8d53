// The builder of jobs that run Appium tests on the service's devices: the
// framework "appium", and every job with "appium" true, whose builder embeds
// this one and calls its Setup.
#pragma once

#include <memory>
#include <string>

#include "pkg/frameworks/realdevice/realdevice.h"

namespace cindral::appium {

class appiumFramework : public realdevice::DeviceBuilder {
 public:
  using DeviceBuilder::DeviceBuilder;

  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context& ctx) override;
  // Marks the test type and machine, sets the emulator variables, and uploads
  // the app unless the job file names an uploaded one.
  errs::error Setup(const core::Context& ctx, const std::string& working_dir) override;

 private:
  errs::error uploadAppiumFrameworkPayload(const core::Context& ctx);
};

std::shared_ptr<core::FrameworkBuilder> NewAppiumFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                                  config::Config* cfg, lumber::Logger* logger,
                                                                  terminal::TerminalHelper* th);

}  // namespace cindral::appium
