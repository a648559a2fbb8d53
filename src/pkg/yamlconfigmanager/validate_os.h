// OS names of runson and matrix.os, runtime entries, and the appium and tunnel
// values that may stay references. Refusals are ErrYmlVal ("Invalid yaml
// content: ..."); the OS check's refusal is wrapped once more by the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::models {
struct BriselYamlConfig;
struct Runtime;
struct Runtimes;
}  // namespace cindral::models
namespace cindral::yaml {
struct ReferenceBool;
}

namespace cindral::yamlconfigmanager {

// The service's OS names: every name of every platformToOSCompatibility list.
// ErrInvalidEnv when the environment has no job API; request failures
// unchanged; ErrJSONDecode when the reply does not decode.
errs::Result<std::vector<std::string>> getSupportedOsVersions(const core::Context& ctx, const config::Config& cfg);

using OSListFetcher = std::function<errs::Result<std::vector<std::string>>()>;

// The OS-name check of one load. The service's list is fetched at most once per
// checker (a failure is remembered too), however many names need it.
class OSCheck {
 public:
  // fetch defaults to getSupportedOsVersions with cfg and a context without deadline.
  OSCheck(const config::Config& cfg, lumber::Logger* logger, OSListFetcher fetch = nullptr);

  // The OS-name check of runson and matrix.os for the record's version.
  errs::error fetchOS(const models::BriselYamlConfig& cfg);
  errs::error validatePointZeroConfig(const models::BriselYamlConfig& cfg);
  errs::error validateNonPointZeroConfig(const models::BriselYamlConfig& cfg);
  errs::error validateMatrixReference(const models::BriselYamlConfig& cfg, const std::string& runson);
  // Every name is one of "win", "mac", "linux".
  errs::error validateOSList(const std::vector<std::string>& names);
  // Every name passes validateOS.
  errs::error validateOSListV2(const std::vector<std::string>& names);
  // A fixed name, or one in the service's list.
  bool validateOS(const std::string& name);
  // Membership in the service's list, without regard to case; a failed fetch
  // warns and answers false.
  bool isValidOsGiven(const std::string& name);
  // Logs and returns the refusal "Invalid os passed in <where>".
  errs::error logAndReturnError(const std::string& where, const std::string& name);

 private:
  lumber::Logger* logger_;
  OSListFetcher fetch_;
  std::optional<errs::Result<std::vector<std::string>>> list_;
};

// Runtime entries: add-ons, language and version, duplicates by canonical language.
errs::error ValidateRuntime(const std::vector<models::Runtime>& runtimes);
// (has add-ons, refusal)
std::pair<bool, errs::error> validateRuntimeAddons(const models::Runtime& rt);
errs::error validateLanguageAndVersion(const models::Runtime& rt, bool hasAddons, std::vector<std::string>& seen);
// appium written as a matrix reference: the matrix key must hold "true"/"false" values.
errs::error ValidateAppium(const models::BriselYamlConfig& cfg);
// tunnel must be a boolean (or absent).
errs::error ValidateTunnel(const yaml::ReferenceBool& tunnel);

// A runtime entry in the form messages print it: "{language version [{name version} ...] map[k:v ...]}".
std::string FormatRuntime(const models::Runtime& rt);

}  // namespace cindral::yamlconfigmanager
