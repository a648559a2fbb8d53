/*
 * Checks and completes the framework block of a version 0.2 job in place. validateFramework fills
 * in the discovery mode, then dispatches on the framework name to one of four argument validators.
 * Appium is also chosen whenever the appium switch is on, whatever the name, and a name matching
 * no validator passes unchecked. Each validator creates framework.args if it is absent, checks
 * that the given app and test-suite paths exist below the target directory, and fills unset
 * options with defaults, taking the mobileDC default from FrameworkCheckEnv. A validator returns
 * at its first failing check, so options after that check stay unset.
 */
#include "pkg/yamlconfigmanager/validate_framework.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/utils/text.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;

// The switch counts as on only when its stored kind is "bool" and that value is true; any other
// form counts as off.
bool AppiumOn(const models::BriselYamlConfig& cfg) { return cfg.Appium.Type == "bool" && cfg.Appium.GetBoolValue(); }

// Creates an empty args record on first use, so validators can default fields even when the job
// gave no args.
models::FrameworkArgs& Args(models::BriselYamlConfig& cfg) {
  if (!cfg.Framework.Args) cfg.Framework.Args.emplace();
  return *cfg.Framework.Args;
}

// Fills only an unset option; an explicit false written in the job is kept.
void Default(std::optional<bool>& field, bool value) {
  if (!field.has_value()) field = value;
}

// An empty region is accepted and left empty. The match is case-sensitive, so "US" is refused.
errs::error CheckRegion(const std::string& region) {
  if (region.empty() || region == "us" || region == "eu" || region == "ap") return nullptr;
  return errs::ErrYmlVal("Invalid Region provided. Valid values - us, eu, ap");
}

// Compares a lowercased copy, so "Android" is accepted here while runson itself is left unchanged.
bool IsDeviceOS(const std::string& runson) {
  std::string os = utils::ToLower(runson);
  return os == "ios" || os == "android" || os == "linux";
}

}  // namespace

bool FrameworkPathExists(const std::string& targetDir, const std::string& path) {
  // An empty path is reported as missing rather than joined, since joining it would name targetDir
  // itself.
  if (path.empty()) return false;
  // Joined lexically below the target directory (a leading "/" included). The
  // path may leave the project: apps are often built beside the test project.
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path that cannot be examined,
  // for example because of permissions, counts as missing.
  return fs::exists(JoinPath(targetDir, path), ec);
}

errs::error validateFramework(models::BriselYamlConfig& cfg, const FrameworkCheckEnv& env) {
  auto& fw = cfg.Framework;
  if (fw.Name.empty()) return errs::ErrYmlVal("framework name is required under framework directive Version: 0.2");
  // An empty mode becomes "local" before the check, so only a written value other than local or
  // remote is refused.
  if (fw.DiscoveryMode.empty()) fw.DiscoveryMode = "local";
  if (fw.DiscoveryMode != "local" && fw.DiscoveryMode != "remote") {
    return errs::ErrYmlVal("Invalid discovery mode provided in framework directive");
  }
  // The order matters: xcui and espresso are matched before the appium switch, so an XCUI job with
  // appium on still gets the XCUI checks.
  if (fw.Name == "ios/xcui") return validateXcuiArgs(cfg, env);
  if (fw.Name == "android/espresso") return validateEspressoArgs(cfg, env);
  if (AppiumOn(cfg) || fw.Name == "appium") return validateAppiumArgs(cfg, env);
  if (fw.Name == "raw") return validateRawFrameworkArgs(cfg, env);
  return nullptr;
}

errs::error validateXcuiArgs(models::BriselYamlConfig& cfg, const FrameworkCheckEnv& env) {
  auto& a = Args(cfg);
  if (!a.AppPath.empty()) {
    if (!FrameworkPathExists(env.targetDir, a.AppPath)) return errs::ErrYmlVal("Invalid App Path provided");
  } else if (a.AppID.empty()) {
    return errs::ErrYmlVal("AppPath or AppId is required in case of real devices");
  }
  Default(a.ResignApp, true);
  Default(a.MobileDC, env.isMobileDC);
  if (!a.TestSuitePath.empty()) {
    if (!FrameworkPathExists(env.targetDir, a.TestSuitePath)) return errs::ErrYmlVal("Invalid TestSuite Path provided");
  } else if (a.TestSuiteAppID.empty()) {
    return errs::ErrYmlVal("TestSuiteAppPath or TestSuiteAppId is required in case of real devices");
  }
  Default(a.GlobalHTTPProxy, true);
  // A test plan path is checked only when no test plan ID is given; an ID takes precedence and the
  // path is then ignored.
  if (a.XcTestPlanID.empty() && !a.XcTestPlanPath.empty() && !FrameworkPathExists(env.targetDir, a.XcTestPlanPath)) {
    return errs::ErrYmlVal("Invalid XcTestPlan Path provided");
  }
  // Unnamed shards are numbered by position starting at 1, so the third becomes "Shard_3", and an
  // empty strategy becomes only-testing. Any shards at all set both concurrency and parallelism to
  // their count, replacing the job's values.
  auto& shards = a.Shards.Mappings;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    auto& s = shards[i];
    if (s.Name.empty()) s.Name = "Shard_" + std::to_string(i + 1);
    if (s.Strategy.empty()) s.Strategy = "only-testing";
    if (s.Strategy != "only-testing" && s.Strategy != "skip-testing") {
      return errs::ErrYmlVal("Invalid Strategy provided for sharding");
    }
    if (s.Values.empty()) return errs::ErrYmlVal("Values in shard mappings cannot be empty");
  }
  if (!shards.empty()) {
    cfg.Concurrency = static_cast<std::int64_t>(shards.size());
    cfg.Parallelism = static_cast<std::int64_t>(shards.size());
  }
  if (a.Devices.empty()) return errs::ErrYmlVal("Devices cannot be empty in case of XCUI framework");
  if (a.DeviceSelectionStrategy.empty()) a.DeviceSelectionStrategy = "all";
  Default(a.Video, true);
  Default(a.DeviceLog, true);
  return nullptr;
}

// Unlike XCUI, ResignApp is defaulted before the app check, and there is no test plan or sharding.
// Both the app and the test suite still need either an ID or an existing path.
errs::error validateEspressoArgs(models::BriselYamlConfig& cfg, const FrameworkCheckEnv& env) {
  auto& a = Args(cfg);
  Default(a.ResignApp, true);
  if (a.AppPath.empty() && a.AppID.empty()) {
    return errs::ErrYmlVal("AppPath or AppId is required in case of real devices");
  }
  if (!a.AppPath.empty() && !FrameworkPathExists(env.targetDir, a.AppPath)) {
    return errs::ErrYmlVal("Invalid App Path provided");
  }
  Default(a.GlobalHTTPProxy, true);
  Default(a.MobileDC, env.isMobileDC);
  if (a.TestSuitePath.empty() && a.TestSuiteAppID.empty()) {
    return errs::ErrYmlVal("TestSuiteAppPath or TestSuiteAppId is required in case of real devices");
  }
  if (!a.TestSuitePath.empty() && !FrameworkPathExists(env.targetDir, a.TestSuitePath)) {
    return errs::ErrYmlVal("Invalid TestSuite Path provided");
  }
  if (a.Devices.empty()) return errs::ErrYmlVal("Devices cannot be empty in case of Espresso framework");
  if (a.DeviceSelectionStrategy.empty()) a.DeviceSelectionStrategy = "all";
  Default(a.Video, true);
  Default(a.DeviceLog, true);
  return nullptr;
}

// A runson outside ios, android and linux is refused. An empty test type is derived from runson:
// android and linux give android/appium, ios gives ios/appium. Only after that is runson forced to
// linux when the switch is on, so an ios job keeps ios/appium.
errs::error validateAppiumArgs(models::BriselYamlConfig& cfg, const FrameworkCheckEnv& env) {
  auto& a = Args(cfg);
  if (!a.AppPath.empty() && !FrameworkPathExists(env.targetDir, a.AppPath)) {
    return errs::ErrYmlVal("Invalid App Path provided");
  }
  Default(a.MobileDC, env.isMobileDC);
  if (!IsDeviceOS(cfg.Runson)) return errs::ErrYmlVal("Invalid OS provided. Valid values - ios, android, linux");
  if (cfg.TestType.empty()) {
    if (cfg.Runson == "android" || cfg.Runson == "linux") cfg.TestType = "android/appium";
    else if (cfg.Runson == "ios") cfg.TestType = "ios/appium";
  }
  if (AppiumOn(cfg)) cfg.Runson = "linux";
  Default(a.Video, true);
  // Reservation defaults to the job's dynamic allocation and is then forced off when mobileDC is
  // off. The refusal below therefore fires only for an explicit reservation with mobileDC on and
  // dynamic allocation off.
  Default(a.Reservation, cfg.DynamicAllocation);
  if (!a.MobileDC.value_or(false)) a.Reservation = false;
  if (a.Reservation.value_or(false) && !cfg.DynamicAllocation) {
    return errs::ErrYmlVal("Reservation is only supported for dynamic allocation");
  }
  Default(a.DeviceLog, true);
  return CheckRegion(a.Region);
}

errs::error validateRawFrameworkArgs(models::BriselYamlConfig& cfg, const FrameworkCheckEnv& env) {
  auto& a = Args(cfg);
  if (a.PlatformName.empty()) return errs::ErrYmlVal("PlatformName is required in case of raw framework");
  // An empty build name becomes "Cindral" followed by the current system-clock seconds since the
  // epoch, so two runs in the same second get the same name.
  if (a.BuildName.empty()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    a.BuildName = "Cindral" + std::to_string(secs);
  }
  if (a.QueueTimeout == 0) a.QueueTimeout = 600;
  Default(a.MobileDC, env.isMobileDC);
  if (!a.AppPath.empty() && !FrameworkPathExists(env.targetDir, a.AppPath)) {
    return errs::ErrYmlVal("Invalid App Path provided");
  }
  if (!IsDeviceOS(cfg.Runson)) return errs::ErrYmlVal("Invalid OS provided. Valid values - ios, android or linux");
  Default(a.Video, true);
  // Reservation is always forced off for raw, even when the job wrote true.
  a.Reservation = false;
  Default(a.DeviceLog, true);
  return CheckRegion(a.Region);
}

}  // namespace cindral::yamlconfigmanager
