/*
 * Fills in and checks a record's testDiscovery block and testType. validateTestDiscovery skips
 * records where IsPointTwo or IsPointThree holds. For the rest, it defaults mode to static, checks
 * mode and type and then the command or args that the type needs. In dynamic mode it hands off to
 * autosubset, which picks between the autosubset flag and a range; validateRange then normalises
 * that range to integer offset and limit. SetTestType fills an empty testType from runson, and
 * validateTestType checks a type against a known list regardless of case.
 */
#include "pkg/yamlconfigmanager/validate_testdiscovery.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"

namespace cindral::yamlconfigmanager {
namespace {

using yaml::Any;

// A value equals a text only when it is a text with exactly those characters.
bool IsText(const yaml::AnyMap& m, const char* key, std::string_view want) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  const std::string* s = it->second.AsString();
  return s && *s == want;
}

// There are four cases. No flag and no range sets autosubset true. No flag or false, together with
// a range, sets false and checks the range. False without a range is refused. Any other value
// passes whatever range is given.
errs::error autosubset(models::BriselYamlConfig& cfg, lumber::Logger* logger) {
  auto& td = cfg.TestDiscovery;
  auto as = td.find("autosubset");
  bool hasRange = td.contains("range");
  bool absent = as == td.end();
  // Only a bool false counts here, so a non-bool value falls to the last case and passes.
  bool isFalse = !absent && as->second.AsBool() && !*as->second.AsBool();
  if (absent && !hasRange) {
    td["autosubset"] = Any(true);
    return nullptr;
  }
  if ((absent || isFalse) && hasRange) {
    td["autosubset"] = Any(false);
    return validateRange(cfg, logger);
  }
  if (isFalse) return errs::ErrYmlVal("Either of autosubset=true or range must be provided");
  return nullptr;
}

}  // namespace

// An existing testType is kept. Linux becomes android/appium only when appium is a true bool or
// the framework is appium; otherwise linux, and every other runson, leaves testType empty.
void SetTestType(models::BriselYamlConfig& cfg) {
  if (!cfg.TestType.empty()) return;
  if (cfg.Runson == "android") {
    cfg.TestType = "android/appium";
  } else if (cfg.Runson == "ios") {
    cfg.TestType = "ios/appium";
  } else if (cfg.Runson == "linux") {
    bool appiumOn = cfg.Appium.Type == "bool" && cfg.Appium.GetBoolValue();
    if (appiumOn || cfg.Framework.Name == "appium") cfg.TestType = "android/appium";
  }
}

// The match ignores case, so "Selenium" passes, but the record keeps its own spelling. The message
// quotes the value as given.
errs::error validateTestType(const std::string& testType) {
  static constexpr std::array<std::string_view, 10> kKnown = {
      "selenium",   "playwright", "cypress",  "taiko",           "puppeteer",
      "android/appium", "ios/appium", "ios/xcui", "android/espresso", "raw"};
  std::string lower = testType;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (std::find(kKnown.begin(), kKnown.end(), lower) != kKnown.end()) return nullptr;
  return errs::ErrYmlVal(gofmt::Sprintf("%s is an invalid value provided for testType.", testType));
}

errs::error validateTestDiscovery(models::BriselYamlConfig& cfg, lumber::Logger* logger) {
  if (cfg.IsPointTwo() || cfg.IsPointThree()) return nullptr;
  auto& td = cfg.TestDiscovery;
  // The default is inserted before the read, so the lookup below never adds a null entry. A
  // non-string mode is refused.
  if (!td.contains("mode")) td["mode"] = Any("static");
  const std::string* mode = td["mode"].AsString();
  if (!mode || (*mode != "static" && *mode != "dynamic" && *mode != "remote")) {
    return errs::ErrYmlVal("Invalid value for mode provided under testDiscovery directive");
  }
  const bool remote = *mode == "remote";
  const bool dynamic = *mode == "dynamic";
  if (!td.contains("type") && !remote) {
    return errs::ErrYmlVal("type key is required under testDiscovery directive in auto split mode for Version: 0.1");
  }
  // A raw type needs a command unless the matrix is non-empty. Only an empty string command is
  // refused; a non-string command passes.
  if (IsText(td, "type", "raw")) {
    auto cmd = td.find("command");
    if (cmd == td.end()) {
      if (cfg.Matrix.empty()) {
        return errs::ErrYmlVal(
            "Command key is required under testDiscovery directive in auto split mode for Version: 0.1");
      }
    } else if (const std::string* s = cmd->second.AsString(); s && s->empty()) {
      return errs::ErrYmlVal("Test discovery command cannot be empty in auto split mode for Version: 0.1");
    }
    if (dynamic) return autosubset(cfg, logger);
    return nullptr;
  }
  if (IsText(td, "type", "automatic")) {
    if (!td.contains("args")) {
      return errs::ErrYmlVal(
          "vantler args are required under testDiscovery directive in auto split mode for Version: 0.1");
    }
    if (dynamic) return autosubset(cfg, logger);
    return nullptr;
  }
  // An unknown or non-string type is refused, except in remote mode, where it passes unchecked.
  if (!remote) return errs::ErrYmlVal("Invalid value for type provided under testDiscovery directive");
  return nullptr;
}

// Called only when range is present. A null range is replaced by a map, and a non-integer offset
// or limit counts as absent. With neither given, the result is offset 0 and limit -1. Other keys
// in the range map are kept.
errs::error validateRange(models::BriselYamlConfig& cfg, lumber::Logger* logger) {
  Any& range = cfg.TestDiscovery["range"];
  if (!range.IsNull() && !range.IsObject()) {
    return errs::ErrYmlVal("range under testDiscovery directive must be a mapping of offset and limit");
  }
  std::optional<std::int64_t> offset, limit;
  if (const auto* m = range.AsObject()) {
    if (auto it = m->find("offset"); it != m->end() && it->second.AsInt()) offset = *it->second.AsInt();
    if (auto it = m->find("limit"); it != m->end() && it->second.AsInt()) limit = *it->second.AsInt();
  }
  if (logger) {
    logger->Debugf("Value of offset is %d", offset.value_or(0));
    logger->Debugf("Value of limit is %d", limit.value_or(0));
  }
  std::int64_t off = 0, lim = -1;
  if (offset && !limit) {
    if (*offset < 0) return errs::ErrYmlVal("Value of offset should be greater than or equal to 0");
    off = *offset;
  } else if (!offset && limit) {
    if (*limit < -1) return errs::ErrYmlVal("Value of limit should be greater than or equal to -1");
    lim = *limit;
  } else if (offset && limit) {
    // Example: offset 5 with limit 3 is refused, and so is offset 2 with limit -1. Offset 0 with
    // limit -1 is let through as "no limit".
    if (*limit < *offset && !(*offset == 0 && *limit == -1)) {
      return errs::ErrYmlVal("Offset cannot be greater than limit in range");
    }
    if (*offset < 0) return errs::ErrYmlVal("Value of offset should be greater than or equal to 0");
    off = *offset;
    lim = *limit;
  }
  if (!range.IsObject()) range = Any(yaml::AnyMap{});
  auto& m = *range.AsObject();
  m["offset"] = Any(off);
  m["limit"] = Any(lim);
  return nullptr;
}

}  // namespace cindral::yamlconfigmanager
