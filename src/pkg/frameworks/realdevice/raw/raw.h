// The builder of "raw" jobs: test commands that the user writes in full, run
// against a mobile app on the service's real devices, an Android emulator or
// an iOS simulator. The tests come from the job file's own discovery command.
#pragma once

#include <memory>
#include <string>

#include "pkg/frameworks/realdevice/realdevice.h"

namespace cindral::raw {

class rawFramework : public realdevice::DeviceBuilder {
 public:
  using DeviceBuilder::DeviceBuilder;

  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context& ctx) override;
  // Settles the machine and device mode, marks the test type, uploads the app
  // unless the job file names an uploaded one, and waits for the app's
  // network-capture patch on a real Android device that asks for it.
  errs::error Setup(const core::Context& ctx, const std::string& working_dir) override;
};

std::shared_ptr<core::FrameworkBuilder> NewRawFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                               config::Config* cfg, lumber::Logger* logger,
                                                               terminal::TerminalHelper* th);

}  // namespace cindral::raw
