// The manager's substitution steps: the header's variables in and out of their
// list form, the job text, and the settings record field by field.
#include "config/config.h"
#include "pkg/lumber/logger.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "yaml/any.h"

namespace cindral::yamlconfigmanager {

namespace {

// The list form of one header variable. Elements of a list that are not text
// are taken in their printed form; nothing (null) gives no values.
VarScope::Entry ListForm(const yaml::Any& value) {
  VarScope::Entry entry;
  if (const auto* text = value.AsString()) {
    entry.values.push_back(*text);
    entry.emptyText = text->empty();
  } else if (const auto* list = value.AsArray()) {
    for (const auto& item : *list) {
      const auto* s = item.AsString();
      entry.values.push_back(s != nullptr ? *s : item.String());
    }
  } else if (!value.IsNull()) {
    entry.values.push_back(value.String());
  }
  return entry;
}

void StoreVars(const VarScope& scope, models::YamlPreProcessPayload& header) {
  yaml::AnyMap vars;
  for (const auto& [name, entry] : scope.vars) {
    yaml::Any::Array list;
    list.reserve(entry.values.size());
    for (const auto& v : entry.values) list.emplace_back(v);
    vars.emplace(name, yaml::Any(std::move(list)));
  }
  header.Vars = std::move(vars);
}

std::vector<FlagVar> FlagVars(const config::Config& cfg) {
  std::vector<FlagVar> out;
  out.reserve(cfg.Vars.size());
  for (const auto& v : cfg.Vars) out.emplace_back(v.Key, v.Values);
  return out;
}

}  // namespace

VarScope YamlConfigManager::scopeOf(const models::YamlPreProcessPayload& header) const {
  VarScope scope;
  for (const auto& [name, value] : header.Vars) scope.vars.emplace(name, ListForm(value));
  scope.strict = header.Strict;
  scope.logger = logger_;
  return scope;
}

SubstituteResult YamlConfigManager::replaceEnvVariables(std::string_view text,
                                                        models::YamlPreProcessPayload& header) {
  VarScope scope = scopeOf(header);
  if (errs::error err = PrepareVars(scope, FlagVars(Cfg()))) {
    SubstituteResult res;
    res.text = std::string(text);
    res.err = err;
    return res;
  }
  StoreVars(scope, header);
  return SubstituteText(scope, text);
}

errs::Result<config::Config> YamlConfigManager::replaceEnvVarsInConfigObject(models::YamlPreProcessPayload& header) {
  VarScope scope = scopeOf(header);
  if (errs::error err = PrepareVars(scope, FlagVars(Cfg()))) return errs::Fail(err);
  StoreVars(scope, header);

  // Each value is substituted on its own, never through a YAML form of the
  // whole record: a value cannot change the record's structure, and the
  // secrets are substituted without a log line that could show them.
  config::Config out = Cfg();
  errs::error failure;
  auto sub = [&](std::string& field, bool secret = false) {
    if (field.find("${") == std::string::npos) return;
    lumber::Logger* logger = scope.logger;
    if (secret) scope.logger = nullptr;
    SubstituteResult r = SubstituteText(scope, field);
    scope.logger = logger;
    if (r.err) failure = r.err;
    field = std::move(r.text);
  };
  for (std::string* field : {&out.Config, &out.User, &out.YamlConfigFile, &out.TargetDirectory, &out.LogFile,
                             &out.Env, &out.DataJsonIdentifier, &out.UseZip, &out.JobLabel,
                             &out.DownloadArtifactsPath, &out.FeatureFlags, &out.EnvName, &out.RunsOn,
                             &out.DiscoveryFile, &out.OnPremHost, &out.SecretsFile, &out.OrgID, &out.OrgRole,
                             &out.CliServerPort, &out.WebServerPort, &out.CallbackURL, &out.ProjectFilePath,
                             &out.SProfilePath, &out.XcuiUser, &out.TunnelProbeUser, &out.TunnelHostKey,
                             &out.LogConfig.ConsoleLevel,
                             &out.LogConfig.FileLevel, &out.LogConfig.FileLocation}) {
    sub(*field);
  }
  sub(out.Key, true);
  sub(out.XcuiPassword, true);
  sub(out.TunnelProbePassword, true);
  for (auto* list : {&out.TestFilesMatch, &out.TestFilesIgnore, &out.TargetPath}) {
    for (auto& item : *list) sub(item);
  }
  for (auto& var : out.Vars) {
    sub(var.Key);
    for (auto& value : var.Values) sub(value);
  }
  if (failure) return errs::Fail(failure);
  return out;
}

}  // namespace cindral::yamlconfigmanager
