/*
 * Helpers the job-file load calls to bring a parsed record into its final form. They take values
 * from the manager's settings (m.Cfg()), the organisation's preferences, the process environment
 * or a test-profile XML file, and write their results into the record. Functions that return
 * errs::error report a bad value as a validation error and return nullptr otherwise. For the
 * tunnel options the flag wins over the job file, which wins over the organisation's preference,
 * which wins over a built-in default. Small helpers in the anonymous namespace handle placeholder
 * replacement, comma splitting and environment lookups.
 */
#include "pkg/yamlconfigmanager/normalize.h"

#include "pkg/utils/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

#include "config/config.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/xml_strict.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "platform/environment.h"

namespace cindral::yamlconfigmanager {
namespace {

using yaml::Any;

// Searching resumes after the inserted text, so a replacement that contains `from` is not replaced
// again.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Example: field "$MV_KEY-x" with setting "k1" becomes "k1-x", and field "abc" becomes "k1"; an
// empty setting leaves the field as written.
void Fill(std::string& field, const std::string& setting, std::string_view placeholder) {
  if (setting.empty()) return;
  if (field.find(placeholder) != std::string::npos) {
    ReplaceAll(field, placeholder, setting);
  } else {
    field = setting;
  }
}

// There is always at least one piece: "" gives {""}, "a,,b" gives {"a","","b"}, and "a," ends in
// an empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// "a,b" becomes "a"; a text without a comma is kept as it is.
void KeepFirstPiece(std::string& s) {
  auto pieces = Split(s, ',');
  if (pieces.size() > 1) s = pieces.front();
}

// Only a non-empty value counts as set.
bool EnvSet(const char* name) {
  return !platform::GetenvOr(name).empty();
}

// Compared with "true" without regard to case: "TRUE" passes, while "1", "yes" or an unset
// variable gives false.
bool EnvTrue(const char* name) {
  auto v = platform::Getenv(name);
  if (!v) return false;
  std::string s = std::move(*v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s == "true";
}

// The "value" of the first "browser" variable of the test profile's targets.
errs::Result<std::optional<std::string>> ProfileBrowser(const std::string& text) {
  pugi::xml_document doc;
  if (auto err = utils::ParseXMLStrict(text, doc)) return errs::Fail(err);
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "TestProfile") {
    return errs::Fail(errs::New(gofmt::Sprintf("expected element type <TestProfile> but have <%s>", root.name())));
  }
  // The walk is in document order, so the first matching variable wins even when a later target
  // sets another browser.
  for (pugi::xml_node targets : root.children("Targets")) {
    for (pugi::xml_node target : targets.children("Target")) {
      for (pugi::xml_node steps : target.children("DeploymentTransformationSteps")) {
        for (pugi::xml_node var : steps.children("EnvironmentVariable")) {
          if (std::string_view(var.attribute("variable").value()) == "browser") {
            // A matching element without a value attribute yields an empty text, since pugixml
            // returns "" for a missing attribute.
            return std::optional<std::string>(var.attribute("value").value());
          }
        }
      }
    }
  }
  // An empty optional means no browser was set, which the caller treats as a warning, not an
  // error.
  return std::optional<std::string>();
}

}  // namespace

// The context is not used.
errs::error Interpolate(YamlConfigManager& m, const core::Context&, models::BriselYamlConfig& cfg) {
  Fill(cfg.User, m.Cfg().User, "$MV_USER");
  Fill(cfg.Key, m.Cfg().Key, "$MV_KEY");
  return nullptr;
}

errs::error handleSprofilePath(YamlConfigManager& m, models::BriselYamlConfig& cfg) {
  // The flag wins over the job file's value.
  if (!m.Cfg().SProfilePath.empty()) cfg.SprofilePath = m.Cfg().SProfilePath;
  if (cfg.SprofilePath.empty()) return nullptr;
  // The record keeps the joined path even when the checks below fail.
  cfg.SprofilePath = JoinPath(m.EffectiveTargetDir(), cfg.SprofilePath);
  const std::string& path = cfg.SprofilePath;
  auto& log = m.Logger();
  struct stat st {};
  // stat only confirms that something exists; ReadRegularFile does the reading and caps the size
  // at kMaxJobFileBytes.
  if (::stat(path.c_str(), &st) != 0) {
    log.Errorf("Sprofile path %s does not exist", path);
    return errs::ErrYmlVal("Sprofile path does not exist");
  }
  auto text = utils::ReadRegularFile(path, kMaxJobFileBytes);
  if (!text) {
    log.Errorf("Error reading sprofile path %s", text.error().Text());
    return errs::ErrYmlVal("Error reading sprofile path");
  }
  auto browser = ProfileBrowser(*text);
  if (!browser) {
    log.Errorf("Error parsing sprofile XML: %v", browser.error());
    return errs::ErrYmlVal("Error parsing sprofile XML");
  }
  if (!*browser) {
    log.Warnf("Browser not found in sprofile path");
    return nullptr;
  }
  // Overwrites any "browser" the job file put in env.
  cfg.Env["browser"] = **browser;
  return nullptr;
}

void ValidateArtefactName(models::BriselYamlConfig& cfg, YamlConfigManager& m) {
  // The counter rises only for unnamed entries: [named, unnamed, unnamed] gives Cindral-Artefact-1
  // and Cindral-Artefact-2.
  int counter = 1;
  const terminal::TerminalHelper* th = m.TerminalHelper();
  for (auto& a : cfg.UploadArtefacts) {
    if (!a.Name.empty()) continue;
    a.Name = gofmt::Sprintf("Cindral-Artefact-%d", counter);
    // Without a terminal helper the warning is uncoloured.
    std::string warn = th ? th->Colored("WARN:", 33) : std::string("WARN:");
    std::string name = th ? th->Colored(a.Name, 36) : a.Name;
    m.Logger().Warnf("%s No Artefact name provided, Assigning a default value of %s", warn, name);
    ++counter;
  }
}

void checkCustomVarsReplacementForYamlKeys(models::BriselYamlConfig& cfg) {
  // A list variable substituted into these single-value keys leaves a comma-joined text, and only
  // its first value is kept.
  KeepFirstPiece(cfg.Runson);
  KeepFirstPiece(cfg.WorkingDirectory);
  // Each matrix value is split and the pieces flattened in order: ["a,b","c"] becomes
  // ["a","b","c"].
  for (auto& [key, values] : cfg.Matrix) {
    std::vector<std::string> split;
    for (const auto& v : values) {
      for (auto& piece : Split(v, ',')) split.push_back(std::move(piece));
    }
    values = std::move(split);
  }
  // Only a one-entry jobLabel is split; a list that already holds several labels keeps any commas
  // in them.
  if (cfg.JobLabel.size() == 1) {
    auto pieces = Split(cfg.JobLabel.front(), ',');
    if (pieces.size() > 1) cfg.JobLabel = std::move(pieces);
  }
}

void addTriggerSource(models::BriselYamlConfig& cfg) {
  // GitHub Actions is checked before Azure Pipelines. Each needs its flag to be "true" and three
  // more variables to be non-empty; otherwise the run counts as CLI.
  if (EnvTrue("GITHUB_ACTIONS") && EnvSet("GITHUB_RUN_ID") && EnvSet("GITHUB_STEP_SUMMARY") && EnvSet("GITHUB_PATH")) {
    cfg.TriggerSource = models::kTriggerGithubActions;
  } else if (EnvTrue("TF_BUILD") && EnvSet("SYSTEM_JOBID") && EnvSet("AGENT_ID") && EnvSet("PIPELINE_WORKSPACE")) {
    cfg.TriggerSource = models::kTriggerAzurePipeline;
  } else {
    cfg.TriggerSource = models::kTriggerCLI;
  }
}

errs::error overrideDiffUploadConfig(models::BriselYamlConfig& cfg, const configmanager::OrgPreferences& prefs) {
  // The organisation's preference applies only when the job file has no differentialUpload
  // section; an explicit section is used whole.
  if (!cfg.DifferentialUpload) {
    models::DifferentialUpload du;
    if (prefs.DifferentialUpload) {
      du.Enabled = prefs.DifferentialUpload->Enabled;
      du.ForcedDisabled = prefs.DifferentialUpload->ForcedDisabled;
      if (auto ttl = prefs.DifferentialUpload->TTLHours) {
        du.TTLHours = *ttl;
      }
    }
    // Without preferences the default-constructed DifferentialUpload is stored.
    cfg.DifferentialUpload = du;
  }
  auto& du = *cfg.DifferentialUpload;
  // ttlHours is checked only when the upload is enabled.
  if (!du.Enabled) return nullptr;
  if (!du.TTLHours) {
    // Example: enabled with no ttlHours gets 60; ttlHours of 0 or 361 is refused, while 1 and 360
    // pass.
    du.TTLHours = 60;
  } else if (*du.TTLHours <= 0 || *du.TTLHours > 360) {
    return errs::ErrYmlVal("valid range for ttl for differential upload is [1, 360]");
  }
  return nullptr;
}

errs::error setTestsPerTunnel(YamlConfigManager& m, models::BriselYamlConfig& cfg,
                              const configmanager::OrgPreferences& prefs) {
  auto& opts = cfg.TunnelOpts;
  // A positive flag value wins and replaces whatever the job file set.
  if (m.Cfg().TestsPerTunnel > 0) {
    opts["testsPerTunnel"] = Any(m.Cfg().TestsPerTunnel);
    return nullptr;
  }
  if (auto it = opts.find("testsPerTunnel"); it != opts.end()) {
    const std::int64_t* v = it->second.AsInt();
    // A value that is not an integer, or is not positive, is refused rather than replaced by a
    // default.
    if (!v) return errs::ErrYmlVal("Invalid value for testsPerTunnel, Please pass an integer value.");
    if (*v <= 0) return errs::ErrYmlVal("Invalid value for testsPerTunnel, Please pass a positive integer value.");
    return nullptr;
  }
  // The organisation's value is used only when positive; otherwise 10.
  opts["testsPerTunnel"] = Any(prefs.TestsPerTunnel > 0 ? prefs.TestsPerTunnel : std::int64_t{10});
  return nullptr;
}

errs::error setTunnelMaxSSHConnections(models::BriselYamlConfig& cfg, const configmanager::OrgPreferences& prefs) {
  // Without a positive preference, the args are left untouched.
  if (prefs.TunnelMaxSSHConnections <= 0) return nullptr;
  auto& opts = cfg.TunnelOpts;
  Any::Array args;
  if (auto it = opts.find("args"); it != opts.end()) {
    const Any::Array* list = it->second.AsArray();
    if (!list) return errs::New("invalid type for tunnel args, please pass an array");
    // Existing args are copied and kept ahead of the appended flag.
    args = *list;
  }
  // Example: a preference of 20 appends "--maxSSHConnections=20"; each call appends one more.
  args.emplace_back(gofmt::Sprintf("--maxSSHConnections=%d", prefs.TunnelMaxSSHConnections));
  opts["args"] = Any(std::move(args));
  return nullptr;
}

errs::error SetTunnelOpts(YamlConfigManager& m, models::BriselYamlConfig& cfg,
                          const configmanager::OrgPreferences& prefs) {
  // An error in testsPerTunnel stops before the args are touched.
  if (auto err = setTestsPerTunnel(m, cfg, prefs)) return err;
  return setTunnelMaxSSHConnections(cfg, prefs);
}

errs::error validateGlobalPrePostMode(const models::BriselYamlConfig& cfg, std::string& mode) {
  const std::string& fw = cfg.Framework.Name;
  bool device = fw == "android/espresso" || fw == "ios/xcui";
  // The device check comes first, so "remote" on Espresso or XCUI reports this message rather than
  // the generic one.
  if (device && mode == models::kModeRemote) {
    return errs::ErrYmlVal(gofmt::Sprintf("global-pre/post in remote mode is not supported for %v framework", fw));
  }
  if (!mode.empty() && mode != models::kModeLocal && mode != models::kModeRemote) {
    return errs::ErrYmlVal("Invalid mode for global-pre/post, allowed: remote, local");
  }
  // Example: "ios/xcui" with an empty mode gets "local", and any other framework gets "remote".
  if (mode.empty()) mode = device ? models::kModeLocal : models::kModeRemote;
  return nullptr;
}

}  // namespace cindral::yamlconfigmanager
