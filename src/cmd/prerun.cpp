// The pre-run step of the root command and of serve, and the whole of update:
// proxies, credentials, insecure connections, the on-premises and developer
// rewrites, feature flags, the client's version check and the self-update.
#include "cmd/prerun.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "cmd/command_context.h"
#include "cmd/handlers.h"
#include "config/config.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/core/context.h"
#include "pkg/core/version.h"
#include "pkg/errs/errs.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/global/global.h"
#include "pkg/globalconfigvalidator/globalconfigvalidator.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/lumber/stdlog.h"
#include "pkg/updater/updater.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "platform/executable.h"
#include "platform/platform_info.h"
#include "platform/environment.h"


namespace cindral::cmd {
namespace {

std::string JoinDescriptions(const ProxyRes& res) {
  std::string out;
  for (const auto& p : res.Proxies) {
    if (!out.empty()) out += ", ";
    out += p.Description();
  }
  return out;
}

void SetEnv(const char* name, const std::string& value) { platform::Setenv(name, value); }

// "scheme://host[:port]" of a URL template, or "" when it has no host.
std::string SchemeAndHost(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return "";
  auto end = url.find_first_of("/?#", sep + 3);
  std::string authority = url.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return "";
  return url.substr(0, sep) + "://" + authority;
}

// The text a failed child leaves, in the form "exit status 2" or "signal: interrupt".
std::string ChildFailure(const platform::ExitStatus& st) {
  if (st.exited) return gofmt::Sprintf("exit status %d", st.code);
  switch (st.signal) {
    case SIGINT: return "signal: interrupt";
    case SIGTERM: return "signal: terminated";
    case SIGKILL: return "signal: killed";
    default: return std::string("signal: ") + ::strsignal(st.signal);
  }
}

// The environment as it is now, with the restart mark.
std::vector<std::string> RestartEnvironment() {
  std::vector<std::string> env;
  std::string mark = std::string(kRestartedByUpdateVariable) + "=";
  for (auto& e : platform::EnvironmentSnapshot()) {
    if (!e.starts_with(mark)) env.push_back(std::move(e));
  }
  env.push_back(mark + "1");
  return env;
}

bool StartedByUpdate() {
  return !platform::GetenvOr(kRestartedByUpdateVariable).empty();
}

// Installs v.Max in place of this program and runs it with the same arguments,
// streams and environment, then ends with its outcome.
errs::error UpdateAndRestart(const core::Context& ctx, const config::Config& cfg, lumber::Logger& log,
                             const core::Version& v) {
  if (global::IsOnPrem) {
    log.Infof("Current binary version %s is not in range %s-%s,", global::BinaryVersion, v.Min, v.Max);
  } else {
    log.Infof("Current binary version %s is less than max upstream version %s.", global::BinaryVersion, v.Max);
  }
  // Asked before the file is replaced: afterwards the running program's file is gone.
  auto exe = platform::ExecutablePath();
  if (!exe) {
    log.Errorf("Failed to get binary path: %v", exe.error());
    return exe.error();
  }
  auto upd = updater::NewUpdater(&cfg, &log, *exe);
  if (auto err = upd->UpdateApplication(ctx, v.Max)) {
    log.Errorf("Unable to update binary: %v", err);
    if (auto host = SchemeAndHost(global::OSLink(global::BinaryDownloadLink(), cfg.Env)); !host.empty()) {
      log.Warnf("Please ensure %s is reachable from your network.", host);
    }
    return err;
  }
  log.Infof("Update successfully installed. Restarting the binary...");
  log.Sync();

  platform::ProcessOptions opt;
  opt.path = *exe;
  opt.argv = platform::ProcessArguments();
  if (opt.argv.empty()) opt.argv.push_back(*exe);
  opt.env = RestartEnvironment();
  opt.in = opt.out = opt.err = platform::StdioMode::kInherit;
  // The new run reads the terminal like this one did.
  opt.own_group = false;
  auto st = platform::RunForwardingSignals(opt);
  if (!st) {
    log.Errorf("Failed to restart binary: %v", st.error());
    return st.error();
  }
  if (!st->exited || st->code != 0) {
    auto err = errs::New(ChildFailure(*st));
    log.Debugf("Child binary process exited with error: %v", err);
    return err;
  }
  return errs::ErrParentExited;
}

// Where an update is called for but this build cannot check releases: the
// user is told to update by hand and the command goes on, except the update
// command itself and a version outside an on-premises host's range, which
// that host does not serve.
errs::error CannotUpdate(lumber::Logger& log, const core::Version& v, bool update_command) {
  if (global::IsOnPremHost) {
    auto err = errs::New(gofmt::Sprintf("Current binary version %s is not in range %s-%s of the on-premises host. %s",
                                        global::BinaryVersion, v.Min, v.Max, updater::kCannotUpdateItself));
    log.Errorf("%v", err);
    return err;
  }
  log.Warnf("A new version of cindral-cli is available (%s). Please update the binary", v.Max);
  log.Warnf("%s", updater::kCannotUpdateItself);
  if (update_command) return errs::New(updater::kCannotUpdateItself);
  return nullptr;
}

errs::error PreRun(const config::Flags& flags, bool update_command);

}  // namespace

BuildFacts CurrentBuild() { return {global::BinaryVersion, global::BinaryEnv, global::IsOnPremHost}; }

void SetProxies(const ProxyRes& http, const ProxyRes& https, const ProxyRes& socks) {
  auto address = [](const ProxyRes& r) { return r.Proxies.front().URL(); };
  bool has_http = !http.Proxies.empty(), has_https = !https.Proxies.empty(), has_socks = !socks.Proxies.empty();
  if (has_http) {
    for (const char* n : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) SetEnv(n, address(http));
  }
  if (has_https) {
    for (const char* n : {"HTTPS_PROXY", "https_proxy"}) SetEnv(n, address(https));
  }
  if (has_socks) {
    if (!has_http && !has_https) {
      for (const char* n : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) SetEnv(n, address(socks));
    }
    if (!has_http) {
      for (const char* n : {"HTTP_PROXY", "http_proxy"}) SetEnv(n, address(socks));
    }
  }
}

void CheckAndSetProxy(const config::Config& cfg, lumber::Logger& log) {
  if (!cfg.AutoProxy) return;
  std::string target = global::BuiltInReceptionBaseURL(cfg.Env);
  ProxyRes found[4];
  const char* schemes[] = {"http", "https", "ftp", "socks"};
  for (int i = 0; i < 4; ++i) {
    found[i].Type = schemes[i];
    found[i].Proxies = platform::SystemProxies(schemes[i], target);
  }
  for (const auto& res : found) {
    if (!res.Proxies.empty()) log.Infof("Detected %s proxies: %s", res.Type, JoinDescriptions(res));
  }
  SetProxies(found[0], found[1], found[3]);
}

void HandleFeatureFlags(const core::Context& ctx, const config::Config& cfg) {
  if (!cfg.FeatureFlags.empty()) featureflags::AddFlagFeatures(cfg.FeatureFlags);
  if (auto err = featureflags::GetFeatureFlags(ctx, cfg)) {
    lumber::StdLogf("Unable to fetch feature flags from API: %v", err);
  }
  global::ApplyStartupSwitches([](std::string_view name) { return featureflags::IsEnabled(name); },
                               !cfg.OnPremHost.empty(), cfg.ExcludeExternalBinaries);
  if (featureflags::IsEnabled("enable_vorn")) global::CopyAPIBaseURLToZorith();
}

bool ShouldUpdate(const config::Config& cfg, core::AssetVersionManager& versions, const core::Version& v,
                  lumber::Logger* log, const BuildFacts& build) {
  if (cfg.Env == "dev") return false;
  if (build.version.empty()) return false;
  // A version that cannot be read counts as not valid.
  auto checked = versions.IsVersionValid(v, std::string(build.version), build.onprem_host);
  bool valid = checked && *checked;
  if (build.onprem_host) return !valid;
  if (!cfg.DisableAutoUpdate) return !valid || cfg.Env != build.env;
  if (!valid && log) log->Warnf("A new version of cindral-cli is available (%s). Please update the binary", v.Max);
  return false;
}

errs::error RunUpdateBinary(const config::Flags& flags) { return PreRun(flags, false); }

errs::error UpdateCommand(const config::Flags& flags) { return PreRun(flags, true); }

namespace {

errs::error PreRun(const config::Flags& flags, bool update_command) {
  const CommandContext command;
  const core::Context& ctx = command.Ctx();

  auto cfg = LoadCommandSettings(flags);
  if (!cfg) return cfg.error();
  if (!cfg->LogFile.empty()) {
    cfg->LogConfig.FileLocation = yamlconfigmanager::JoinPath(cfg->LogFile, gofmt::Sprintf("%s.log", "cindral"));
  }
  auto logger = NewCommandLogger(*cfg, cfg->Verbose);
  if (!logger) return logger.error();
  lumber::Logger& log = **logger;
  const SyncAtEnd syncAtEnd(log);

  CheckAndSetProxy(*cfg, log);

  auto validator = globalconfigvalidator::NewGlobalConfigValidator(&*cfg, &log);
  // The validator logs each refusal itself.
  if (auto err = validator.ValidateFlags(ctx)) return err;
  globalconfigvalidator::AcceptInsecureConnections(*cfg, &log);
  // A host that cannot be parsed or resolved ends the command: carrying on
  // would send the user's credentials to the cloud hosts instead of their own.
  if (auto err = cfg->UpdateDomains(cfg->Env, &log)) {
    log.Errorf("Unable to update onprem  domains: %v", err);
    return err;
  }
  if (cfg->Env == "dev" && !cfg->EnvName.empty()) global::FillDevEnvironment(cfg->EnvName);

  HandleFeatureFlags(ctx, *cfg);
  log.Debugf("cli os: %s, cli arch: %s", platform::OSName(), platform::ArchName());

  auto versions = assetmanager::NewAssetManager(&*cfg, &log);
  auto version = versions->GetAssetVersion(ctx, "cli");
  if (!version) {
    log.Errorf("%s", errs::ErrUpVer(version.error()).Text());
    return version.error();
  }
  log.Debugf("Upstream version details: %+v ",
             gofmt::Sprintf("{Name:%s Min:%s Max:%s}", version->Name, version->Min, version->Max));

  if (ShouldUpdate(*cfg, *versions, *version, &log)) {
    // A release whose own version still fails the check would otherwise
    // replace and restart itself without end.
    if (StartedByUpdate()) {
      log.Warnf("Not updating to %s again: this process was started by an update", version->Max);
    } else if (!updater::CanUpdateItself()) {
      if (auto err = CannotUpdate(log, *version, update_command)) return err;
    } else {
      return UpdateAndRestart(ctx, *cfg, log, *version);
    }
  }
  log.Infof("Generating TraceID for tracking request: %v \n", ctx.Value(core::kTraceIDKey));
  return nullptr;
}

}  // namespace

}  // namespace cindral::cmd
