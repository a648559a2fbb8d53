/*
 * Prepares "raw" jobs. Setup does nothing for any other framework name. Otherwise it picks the
 * machine and the emulator or simulator mode from runson and isRealMobile, and turns reservation
 * off. It then uploads the app through the DeviceBuilder base and may wait for a network-log
 * patch. Discovery comes only from the job file's own command.
 */
#include "pkg/frameworks/realdevice/raw/raw.h"

namespace cindral::raw {

std::shared_ptr<core::FrameworkBuilder> NewRawFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                               config::Config* cfg, lumber::Logger* logger,
                                                               terminal::TerminalHelper* th) {
  return std::make_shared<rawFramework>(yaml_config, cfg, logger, th);
}

errs::error rawFramework::Setup(const core::Context& ctx, const std::string&) {
  models::BriselYamlConfig& job = *yamlConfig;
  if (job.Framework.Name != "raw") return nullptr;
  models::FrameworkArgs& a = args();
  a.Reservation = false;
  // Names compare exactly: "Android" is neither an emulator nor a patch candidate.
  const bool android = job.Runson == "android";
  // Only an explicit false counts; an unset value takes the plain linux branch and is written as
  // false only after this choice.
  const bool emulated = a.IsRealMobile == false;
  if (job.Runson == "ios" && emulated) {
    // An iOS simulator moves the job to mac14 instead of linux.
    job.Runson = "mac14";
    job.Env["CinSimulatorMode"] = "true";
    a.MobileDC = false;
  } else if (android && emulated) {
    job.Runson = "linux";
    job.Env["CinEmulatorMode"] = "true";
    job.Env["IS_VIRTUAL_DEVICE"] = "true";
    a.MobileDC = false;
  } else {
    job.Runson = "linux";
  }
  job.TestType = "raw";
  if (!a.IsRealMobile.has_value()) a.IsRealMobile = false;
  // Skipped when AppID is already set or AppPath is empty.
  if (auto err = uploadPayload(ctx, {a.AppPath, &a.AppID, realdevice::kRealDeviceUploadPath, "appium",
                                     "Using app with unique id - %s", "Unique Id for App - %s"})) {
    return err;
  }
  // Only a job file that says isRealMobile true gets here with it set.
  if (a.IsRealMobile == true && android && !a.AppID.empty() && (a.NetworkLog || a.Network)) {
    return realdevice::CheckAppUpdate(ctx, a.AppID, cfg, job, logger, th);
  }
  return nullptr;
}

errs::Result<execute::CmdWithArgs> rawFramework::GetDiscoveryCommandAndArgs(const core::Context&) {
  return jobDiscoveryCommand("test Discovery Command is required for test cases discovery");
}

}  // namespace cindral::raw
