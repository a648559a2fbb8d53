/*
 * Checks the OS names in runson and matrix, the runtime entries, and the appium and tunnel values
 * that may be references. OSCheck picks its rule by record version. Point-zero records accept only
 * win, mac or linux. Other records accept a fixed name or a name from the service's list, and a
 * runson of the form "${matrix.key}" has that matrix list checked instead. The service list is
 * fetched lazily through fetch_, and the result, failure included, is kept in list_.
 * ValidateRuntime walks the entries in order, carrying the canonical languages already seen from
 * one entry to the next.
 */
#include "pkg/yamlconfigmanager/validate_os.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <re2/re2.h>
#include <strings.h>

#include "config/config.h"
#include "pkg/capabilitiesmanager/capabilitiesmanager.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"

namespace cindral::yamlconfigmanager {
namespace {

// Names here pass for non-point-zero records without any service call. The match is exact and
// case-sensitive.
constexpr std::array<std::string_view, 10> kFixedOS = {"mac",   "mac-latest", "mac-ventura", "mac13", "win10",
                                                       "win11", "win",        "linux",       "ios",   "android"};
constexpr std::array<std::string_view, 3> kPointZeroOS = {"win", "mac", "linux"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, const std::string& name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Compares byte by byte after tolower on unsigned values, so "MAC14" equals "mac14". Strings of
// different lengths never match.
bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

// Flattens every platform's list into one and drops the platform keys. Duplicates are kept.
errs::Result<std::vector<std::string>> getSupportedOsVersions(const core::Context& ctx, const config::Config& cfg) {
  auto reply = capabilitiesmanager::FetchPlatformOSVersions(ctx, cfg);
  if (!reply) return errs::Fail(reply.error());
  std::vector<std::string> names;
  for (const auto& [platform, list] : reply->Data.PlatformToOSCompatibility) {
    names.insert(names.end(), list.begin(), list.end());
  }
  return names;
}

// The default fetcher keeps a pointer to cfg, so cfg must outlive the checker. Its context has no
// deadline.
OSCheck::OSCheck(const config::Config& cfg, lumber::Logger* logger, OSListFetcher fetch)
    : logger_(logger), fetch_(std::move(fetch)) {
  if (!fetch_) {
    const config::Config* c = &cfg;
    fetch_ = [c] { return getSupportedOsVersions(core::Context::Background(), *c); };
  }
}

errs::error OSCheck::fetchOS(const models::BriselYamlConfig& cfg) {
  if (cfg.IsPointZero()) return validatePointZeroConfig(cfg);
  return validateNonPointZeroConfig(cfg);
}

// A non-empty runson is the only thing checked here. matrix.os is read only when runson is empty,
// and a missing os key passes.
errs::error OSCheck::validatePointZeroConfig(const models::BriselYamlConfig& cfg) {
  if (!cfg.Runson.empty()) {
    if (!In(kPointZeroOS, cfg.Runson)) return logAndReturnError("runson", cfg.Runson);
    return nullptr;
  }
  auto it = cfg.Matrix.find("os");
  if (it == cfg.Matrix.end()) return nullptr;
  return validateOSList(it->second);
}

// validateOS runs first, so a fixed or service name passes before the "$" test. Only a runson
// starting with "$" is read as a matrix reference.
errs::error OSCheck::validateNonPointZeroConfig(const models::BriselYamlConfig& cfg) {
  if (cfg.Runson.empty()) return nullptr;
  if (validateOS(cfg.Runson)) return nullptr;
  if (cfg.Runson.starts_with("$")) return validateMatrixReference(cfg, cfg.Runson);
  return logAndReturnError("runson", cfg.Runson);
}

errs::error OSCheck::validateMatrixReference(const models::BriselYamlConfig& cfg, const std::string& runson) {
  // RE2 matches in linear time: the reference comes from the job file and may be long.
  static const re2::RE2 kRef(R"(\$\{\s*matrix\.(.*?)\s*\})");
  // Gathering stops at two matches, which is enough to tell exactly one reference from more. "${
  // matrix.os }" yields "os" because the lazy group leaves the trailing spaces out.
  // "${matrix.os}-${matrix.v}" yields two names and is refused, as is a text with no reference.
  std::vector<std::string> names;
  re2::StringPiece input(runson);
  std::string name;
  while (names.size() < 2 && re2::RE2::FindAndConsume(&input, kRef, &name)) names.push_back(name);
  if (names.size() != 1) return logAndReturnError("runson", runson);
  auto entry = cfg.Matrix.find(names[0]);
  if (entry == cfg.Matrix.end()) return logAndReturnError("runson", runson);
  // Matrix values are checked with the broader rule, not the point-zero list.
  return validateOSListV2(entry->second);
}

errs::error OSCheck::validateOSList(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!In(kPointZeroOS, n)) return logAndReturnError("matrix", n);
  }
  return nullptr;
}

errs::error OSCheck::validateOSListV2(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!validateOS(n)) return logAndReturnError("matrix", n);
  }
  return nullptr;
}

bool OSCheck::validateOS(const std::string& name) { return In(kFixedOS, name) || isValidOsGiven(name); }

bool OSCheck::isValidOsGiven(const std::string& name) {
  // The fetch runs at most once. A stored failure is not retried, so each later name logs the
  // warning again and is refused.
  if (!list_) list_ = fetch_();
  if (!*list_) {
    if (logger_) logger_->Warnf("Error while fetching supported OS versions from KV: %v", list_->error());
    return false;
  }
  const auto& names = **list_;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return EqualFold(n, name); });
}

// Without a logger the refusal is still returned. The log line says "listed in", while the
// returned message says "passed in".
errs::error OSCheck::logAndReturnError(const std::string& where, const std::string& name) {
  if (logger_) {
    logger_->Errorf("%s", errs::ErrYmlVal(gofmt::Sprintf("Invalid os name listed in %s", where)).Text());
    logger_->Debugf("Invalid os: %s", name);
  }
  return errs::ErrYmlVal(gofmt::Sprintf("Invalid os passed in %s", where));
}

// Example: language node, version 18, add-on yarn 1.22 and option a: x give "{node 18 [{yarn
// 1.22}] map[a:x]}". No add-ons or options give "[]" and "map[]".
std::string FormatRuntime(const models::Runtime& rt) {
  std::string addons = "[";
  for (std::size_t i = 0; i < rt.Addons.size(); ++i) {
    if (i) addons += " ";
    addons += "{" + rt.Addons[i].Name + " " + rt.Addons[i].Version + "}";
  }
  addons += "]";
  std::string opts = "map[";
  bool first = true;
  for (const auto& [k, v] : rt.Opts) {
    if (!first) opts += " ";
    first = false;
    opts += k + ":" + v.String();
  }
  opts += "]";
  return "{" + rt.Language + " " + rt.Version + " " + addons + " " + opts + "}";
}

// The first add-on missing a name or a version stops the walk. The flag is true only when there is
// at least one add-on and all of them are complete.
std::pair<bool, errs::error> validateRuntimeAddons(const models::Runtime& rt) {
  for (const auto& a : rt.Addons) {
    if (a.Name.empty()) {
      return {false, errs::ErrYmlVal(gofmt::Sprintf("Addon name is not specified for runtime: %s", FormatRuntime(rt)))};
    }
    if (a.Version.empty()) {
      return {false, errs::ErrYmlVal(gofmt::Sprintf("Addon %s version is not specified for runtime: %s", a.Name,
                                                    FormatRuntime(rt)))};
    }
  }
  return {!rt.Addons.empty(), nullptr};
}

// An empty language passes only with add-ons and no version. A language is looked up in the alias
// table, and duplicates are found by the canonical value, so two entries whose names map to the
// same value are refused. seen grows only when an entry passes.
errs::error validateLanguageAndVersion(const models::Runtime& rt, bool hasAddons, std::vector<std::string>& seen) {
  if (rt.Language.empty()) {
    if (!hasAddons) return errs::ErrYmlVal("runtime language / add-ons is not specified or invalid for runtime");
    if (!rt.Version.empty()) {
      return errs::ErrYmlVal(
          "runtime version is specified but not runtime language.\n"
          "Please provide a valid value for language e.g. \"node\", \"python\", \"java\"");
    }
    return nullptr;
  }
  if (rt.Version.empty()) {
    return errs::ErrYmlVal(
        "runtime version is not specified or invalid. Please provide a valid value e.g. \"8.11\", \"9.0\", \"10.0\"");
  }
  const auto& aliases = global::LanguageAliases();
  auto it = aliases.find(rt.Language);
  if (it == aliases.end()) return errs::ErrYmlVal(gofmt::Sprintf("Invalid runtime language %s specified", rt.Language));
  if (std::find(seen.begin(), seen.end(), it->second) != seen.end()) {
    return errs::ErrYmlVal(gofmt::Sprintf("Duplicate runtime language %s specified", it->second));
  }
  seen.push_back(it->second);
  return nullptr;
}

errs::error ValidateRuntime(const std::vector<models::Runtime>& runtimes) {
  std::vector<std::string> seen;
  for (const auto& rt : runtimes) {
    auto [hasAddons, err] = validateRuntimeAddons(rt);
    if (err) return err;
    if (auto e = validateLanguageAndVersion(rt, hasAddons, seen)) return e;
  }
  return nullptr;
}

// Only a string-typed appium value, meaning a reference, is checked; a bool passes. With
// CombineTasksInMatrixMode set, any reference is refused. The first "$name" in the text picks the
// matrix key, so "$appium_on" reads key appium_on. Its values must be exactly "true" or "false",
// in lower case.
errs::error ValidateAppium(const models::BriselYamlConfig& cfg) {
  if (cfg.Appium.Type != "string") return nullptr;
  if (cfg.CombineTasksInMatrixMode) {
    return errs::ErrYmlVal("$* not supported for non-TestSuites keys when 'CombineTasksInMatrixMode'==true");
  }
  const std::string text = cfg.Appium.Value.String();
  static const re2::RE2 kVar(R"(\$(\w+))");
  std::string name;
  if (!re2::RE2::PartialMatch(text, kVar, &name)) {
    return errs::ErrYmlVal(gofmt::Sprintf("Invalid value '%s' for appium", text));
  }
  auto entry = cfg.Matrix.find(name);
  if (entry == cfg.Matrix.end()) return errs::ErrYmlVal(gofmt::Sprintf("Matrix variable '%s' not found", name));
  if (entry->second.empty()) return errs::ErrYmlVal(gofmt::Sprintf("Matrix variable '%s' is empty", name));
  for (const auto& v : entry->second) {
    if (v != "true" && v != "false") {
      return errs::ErrYmlVal(gofmt::Sprintf("Invalid value '%s' for matrix variable '%s'", v, name));
    }
  }
  return nullptr;
}

// A string-typed tunnel value is always refused, and every other type passes.
errs::error ValidateTunnel(const yaml::ReferenceBool& tunnel) {
  if (tunnel.Type != "string") return nullptr;
  return errs::ErrYmlVal(gofmt::Sprintf(
      "Invalid value for tunnel: '%s' , requires bool value or define env variable", tunnel.Value.String()));
}

}  // namespace cindral::yamlconfigmanager
