/*
 * Validates and normalizes the platform list of a job config and fills its run matrix. A
 * process-wide table maps lower-cased OS names to canonical codes. It starts from a fixed set,
 * NewCapabilitiesManager adds the aliases the job API returns, and ResetOSAliases restores the
 * fixed set. Validate runs ValidateCapabilities, which fills defaults and checks each platform's
 * OS, browser and device fields, then UpdateRunsOn, which adds one matrix os value per platform.
 */
#include "pkg/capabilitiesmanager/capabilitiesmanager.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::capabilitiesmanager {
namespace {

// Keys are lower case because lookups lower the user's OS name first.
const std::map<std::string, std::string>& FixedAliases() {
  static const std::map<std::string, std::string> fixed = {
      {"windows", "win"},        {"win", "win"},           {"win10", "win"},         {"windows 10", "win"},
      {"windows10", "win"},      {"win11", "win11"},       {"windows11", "win11"},   {"windows 11", "win11"},
      {"mac", "mac"},            {"macos", "mac"},         {"macos monterey", "mac12"}, {"macos12", "mac12"},
      {"macos12.0", "mac12"},    {"macos 12", "mac12"},    {"macos ventura", "mac13"}, {"macos13", "mac13"},
      {"macos13.0", "mac13"},    {"macos 13", "mac13"},    {"linux", "linux"},       {"android", "android"},
      {"ios", "ios"},
  };
  return fixed;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

constexpr int kCyan = 36;

// A missing or null key gives an empty map, and a platform whose list is null still gets an empty
// entry; a non-string name throws, which the decoder turns into a decode error.
std::map<std::string, std::vector<std::string>> ListMap(const nlohmann::json& j, const char* key) {
  std::map<std::string, std::vector<std::string>> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  for (const auto& [platform, names] : it->items()) {
    auto& list = out[platform];
    if (names.is_null()) continue;
    for (const auto& n : names) list.push_back(n.get<std::string>());
  }
  return out;
}

}  // namespace

// Shared by every manager for the life of the process; entries added from the service stay until
// ResetOSAliases.
std::map<std::string, std::string>& OSAliases() {
  static std::map<std::string, std::string> table = FixedAliases();
  return table;
}

void ResetOSAliases() { OSAliases() = FixedAliases(); }

errs::Result<global::PlatformOSVersions> DecodePlatformOSVersions(std::string_view body) {
  auto fail = [](std::string_view why) {
    return errs::Fail(errs::ErrJSONDecode(gofmt::Sprintf("failed to decode response: %v", why)));
  };
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return fail("reply is not a JSON object");
    global::PlatformOSVersions out;
    // status is optional; a non-string status throws and fails the decode.
    if (auto st = j.find("status"); st != j.end() && !st->is_null()) out.Status = st->get<std::string>();
    auto data = j.find("data");
    // Only an object sets HasData; a missing or null data still succeeds, while any other type
    // fails.
    if (data != j.end() && data->is_object()) {
      out.HasData = true;
      out.Data.PlatformToOSCompatibility = ListMap(*data, "platformToOSCompatibility");
      out.Data.PlatformToOSAliases = ListMap(*data, "platformToOSAliases");
    } else if (data != j.end() && !data->is_null()) {
      return fail("data is not a JSON object");
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

errs::Result<global::PlatformOSVersions> FetchPlatformOSVersions(const core::Context& ctx,
                                                                 const config::Config& cfg) {
  std::string base = global::Lookup(global::TovaldBaseURL(), cfg.Env);
  if (base.empty()) return errs::Fail(errs::ErrInvalidEnv);
  auto body = httpclient::FetchAPIResponseWithBasicAuth(ctx, base, std::string(kOSVersionsPath), cfg.User, cfg.Key);
  if (!body) return errs::Fail(body.error());
  return DecodePlatformOSVersions(*body);
}

CapabilitiesManager::CapabilitiesManager(const config::Config& cfg, lumber::Logger* logger,
                                         const terminal::TerminalHelper* th)
    : cfg_(&cfg), logger_(logger), th_(th) {}

std::shared_ptr<CapabilitiesManager> NewCapabilitiesManager(const config::Config& cfg, lumber::Logger* logger,
                                                            const terminal::TerminalHelper* th) {
  // Without the service the fixed table serves; the user is not told.
  if (auto reply = FetchPlatformOSVersions(core::Context::Background(), cfg); reply) {
    // Each service alias points at its platform key and overrides a fixed entry of the same name;
    // the table grows with every manager created.
    auto& table = OSAliases();
    for (const auto& [platform, aliases] : reply->Data.PlatformToOSAliases) {
      for (const auto& alias : aliases) table[alias] = platform;
    }
  }
  return std::make_shared<CapabilitiesManager>(cfg, logger, th);
}

// Capabilities render as "map[a:1 b:2]": a space goes before each pair after the first, since
// "map[" alone is four characters.
std::string FormatPlatform(const models::Platform& p) {
  std::string caps = "map[";
  for (const auto& [k, v] : p.Capabilities) {
    if (caps.size() > 4) caps += " ";
    caps += k + ":" + v.String();
  }
  caps += "]";
  return gofmt::Sprintf("{%s %s %s %s %s %s %t %t %s}", p.OS, p.BrowserName, p.BrowserVersion, p.DeviceName,
                        p.PlatformOS, p.PlatformVersion, p.IsRealDevice, p.IsAppAutomation, caps);
}

void CapabilitiesManager::notice(const std::string& text) {
  if (!logger_) return;
  logger_->Infof("%s", th_ ? th_->Colored(text, kCyan) : text);
}

// The order matters: UpdateRunsOn reads the OS values that ValidateCapabilities writes back.
errs::error CapabilitiesManager::Validate(models::BriselYamlConfig& cfg) {
  if (auto err = ValidateCapabilities(cfg)) return err;
  return UpdateRunsOn(cfg);
}

errs::error CapabilitiesManager::ValidateCapabilities(models::BriselYamlConfig& cfg) {
  if (!cfg.PlatformConfig) return nullptr;
  auto& platforms = cfg.PlatformConfig->Platform;
  if (platforms.empty()) return errs::New("no platform provided");
  const auto& aliases = OSAliases();
  for (auto& entry : platforms) {
    // Each entry changes on a copy written back only when its checks pass, so on failure that
    // entry and later ones stay as they were while earlier ones are already rewritten.
    models::Platform p = entry;
    if (!p.OS.empty()) {
      auto it = aliases.find(Lower(p.OS));
      if (it == aliases.end()) {
        // The error lists each canonical code once, in the order of the alias names that lead to
        // it.
        std::vector<std::string> valid;
        for (const auto& [name, canonical] : aliases) {
          if (std::find(valid.begin(), valid.end(), canonical) == valid.end()) valid.push_back(canonical);
        }
        return errs::New(gofmt::Sprintf("invalid OS provided: %s for platform - %s. Valid OS list - %v", p.OS,
                                        FormatPlatform(p), valid));
      }
      p.OS = it->second;
    } else {
      if (!p.DeviceName.empty()) return errs::New("os is required for web app automation");
      notice(gofmt::Sprintf("OS is not provided, defaulting to %s", "win"));
      p.OS = "win";
    }
    // PlatformOS keeps the canonical OS before the device path below replaces OS with "linux".
    p.PlatformOS = p.OS;
    if (p.BrowserName.empty()) {
      notice(gofmt::Sprintf("Browser name is not provided, defaulting to %s", "chrome"));
      p.BrowserName = "chrome";
    }
    // Example: os "Android" with deviceName "d1" gives OS "android", PlatformOS "android" and
    // browser "chrome", passes the device checks, then OS "linux" and version "latest"; "android"
    // without a deviceName fails there.
    if (!p.DeviceName.empty() || p.OS == "android" || p.OS == "ios") {
      if (auto err = validateDeviceCapabilities(p)) return err;
      p.OS = "linux";
    }
    // This default comes after the device checks, so an empty version passes the "not supported"
    // test there and only then becomes "latest".
    if (p.BrowserVersion.empty()) {
      notice(gofmt::Sprintf("Browser version is not provided, defaulting to %s", "latest"));
      p.BrowserVersion = "latest";
    }
    entry = std::move(p);
  }
  return nullptr;
}

errs::error CapabilitiesManager::validateDeviceCapabilities(models::Platform& p) {
  if (p.OS != "android" && p.OS != "ios") return errs::New("deviceName is only supported for android and ios");
  if (p.DeviceName.empty()) return errs::New("deviceName is required for mobile app automation");
  // A case-insensitive substring test: "Chrome" and "chrome-beta" pass.
  if (Lower(p.BrowserName).find("chrome") == std::string::npos) {
    return errs::New("web app automation is only supported for chrome");
  }
  if (!p.BrowserVersion.empty()) return errs::New("browserVersion is not supported for deviceName");
  p.IsRealDevice = true;
  return nullptr;
}

errs::error CapabilitiesManager::UpdateRunsOn(models::BriselYamlConfig& cfg) {
  cfg.Runson = "${matrix.os}";
  // The decoded matrix cannot tell a null os from an empty list: a present key counts.
  if (cfg.Matrix.contains("os")) return errs::New("matrix.os is not supported with platformConfig");
  // Runson is already set and the os key was tested first, so a matrix os fails even without a
  // platform config.
  if (!cfg.PlatformConfig) return nullptr;
  auto& os = cfg.Matrix["os"];
  // One os value per platform, in platform order; device entries give "linux", which after
  // validation is also their OS.
  for (const auto& p : cfg.PlatformConfig->Platform) os.push_back(p.DeviceName.empty() ? p.OS : "linux");
  return nullptr;
}

}  // namespace cindral::capabilitiesmanager
