/*
 * Prepares Appium jobs on the service's devices. Setup rewrites the shared job record's test type,
 * machine and emulator variables, then hands the app to the DeviceBuilder base for upload.
 * Discovery comes only from the job file's own command. Setup does nothing for a job that neither
 * names the framework "appium" nor sets appium to the boolean true.
 */
#include "pkg/frameworks/realdevice/appium/appium.h"

#include "pkg/utils/text.h"

namespace cindral::appium {

std::shared_ptr<core::FrameworkBuilder> NewAppiumFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                                  config::Config* cfg, lumber::Logger* logger,
                                                                  terminal::TerminalHelper* th) {
  return std::make_shared<appiumFramework>(yaml_config, cfg, logger, th);
}

errs::error appiumFramework::Setup(const core::Context& ctx, const std::string&) {
  models::BriselYamlConfig& job = *yamlConfig;
  // A matrix reference in "appium" counts as not true.
  if (job.Framework.Name != "appium" && !(job.Appium.Type == "bool" && job.Appium.GetBoolValue())) return nullptr;
  // Lower-cased, so "iOS" gives ios/appium; any other value keeps the old TestType while Runson
  // still becomes linux.
  const std::string os = utils::ToLower(job.Runson);
  if (os == "android") job.TestType = "android/appium";
  else if (os == "ios") job.TestType = "ios/appium";
  job.Runson = "linux";
  auto& given = job.Framework.Args;
  if (given && given->IsRealMobile == false) {
    job.Env["CinEmulatorMode"] = "true";
    job.Env["IS_VIRTUAL_DEVICE"] = "true";
  }
  // After the emulator check, so a missing value does not turn emulation on.
  if (given && !given->IsRealMobile.has_value()) given->IsRealMobile = false;
  // Skipped when AppID is already set or AppPath is empty.
  return uploadAppiumFrameworkPayload(ctx);
}

errs::error appiumFramework::uploadAppiumFrameworkPayload(const core::Context& ctx) {
  models::FrameworkArgs& a = args();
  return uploadPayload(ctx, {a.AppPath, &a.AppID, realdevice::kRealDeviceUploadPath, "appium",
                             "Using app with unique id - %s", "Unique Id for App - %s"});
}

errs::Result<execute::CmdWithArgs> appiumFramework::GetDiscoveryCommandAndArgs(const core::Context&) {
  return jobDiscoveryCommand("test Discovery Command is required in appium framework");
}

}  // namespace cindral::appium
