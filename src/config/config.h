// The run's settings record and its loading: command-line flags first, then
// "BRS_" environment variables, then an optional settings file, then defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/errs/error.h"
#include "pkg/lumber/logging_config.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::config {

// One "vars" entry: a job-file variable and the values given for it.
struct Var {
  std::string Key;
  std::vector<std::string> Values;
  friend bool operator==(const Var&, const Var&) = default;
};

using LoggingConfig = lumber::LoggingConfig;

// Answers whether a host name has at least one address; no error means it does.
using Resolver = std::function<errs::error(const std::string& host)>;
// The system's name resolution.
errs::error SystemResolver(const std::string& host);

// The dashboard that an on-premises host names ("https://" and the host's
// first label with "-dashboard." and the rest), without asking whether it
// resolves: with the host's port when it has one, and also without it. None
// for an empty or unreadable host, or one of fewer than three labels.
std::vector<std::string> OnPremDashboardURLs(const std::string& onprem_host);

struct Config {
  std::string Config;
  std::string User;
  std::string Key;
  std::string YamlConfigFile;
  std::string TargetDirectory;
  std::string LogFile;
  int64_t APIServerPort = 0;
  LoggingConfig LogConfig;
  std::string Env;
  std::string DataJsonIdentifier;
  std::vector<Var> Vars;
  bool Verbose = false;
  std::string UseZip;
  bool NoTrackJob = false;
  bool PreserveJobPayload = false;
  bool DownloadArtifacts = false;
  bool DownloadStageLogs = false;
  bool DownloadReports = false;
  std::string JobLabel;
  std::string DownloadArtifactsPath;
  bool ForceCleanArtifacts = false;
  bool Scan = false;
  std::string FeatureFlags;
  std::string EnvName;
  int64_t Concurrency = 0;
  std::string RunsOn;
  std::string DiscoveryFile;
  bool DownloadArtifactsZip = false;
  bool HideFileTree = false;
  std::vector<std::string> TestFilesMatch;
  std::vector<std::string> TestFilesIgnore;
  bool Remote = false;
  int64_t TestsPerTunnel = 0;
  std::vector<std::string> TargetPath;
  bool LocalResolver = false;
  std::string OnPremHost;
  bool Insecure = false;
  std::string SecretsFile;
  std::string OrgID;
  std::string OrgRole;
  bool ExcludeExternalBinaries = false;
  std::string CliServerPort;
  std::string WebServerPort;
  std::string CallbackURL;
  bool AddTestIds = false;
  bool DisableAutoUpdate = false;
  std::string ProjectFilePath;
  bool AutoProxy = false;
  bool Validate = false;
  std::string SProfilePath;
  bool EnableFileCommandExecution = false;
  // The iOS test-extraction service's account: the user name defaults to
  // "mvuser"; the password has no built-in value and comes from the settings
  // (BRS_XCUI_PASSWORD or the settings file's "XCUI_PASSWORD").
  std::string XcuiUser;
  std::string XcuiPassword;
  // The network scan's probe account on the tunnel host ("TUNNEL_PROBE_USER",
  // default "testssh"; "TUNNEL_PROBE_PASSWORD", no built-in value) and the
  // tunnel host's expected SSH host key ("TUNNEL_HOST_KEY": an "SHA256:..."
  // fingerprint or an OpenSSH public-key line). Without a key the probe sends
  // no password.
  std::string TunnelProbeUser;
  std::string TunnelProbePassword;
  std::string TunnelHostKey;

  // The absolute target directory; a relative or empty one is resolved against
  // the working directory and stored back.
  errs::Result<std::string> GetTargetDirectory();

  // Points env's service entries at the on-premises host OnPremHost. No error:
  // no host was given (nothing changed) or the host resolved and the tables and
  // switches were rewritten. An error: nothing changed, and the caller must not
  // go on against the cloud hosts.
  errs::error UpdateDomains(const std::string& env, lumber::Logger* logger,
                            const Resolver& resolve = SystemResolver);
};

// What the command line said about one flag of the command being run.
enum class FlagKind { kText, kSwitch, kInt, kTextList, kTextArray };
struct Flag {
  std::string name;
  FlagKind kind = FlagKind::kText;
  bool changed = false;             // given on the command line
  std::vector<std::string> values;  // as given; list flags already split at commas
  std::string default_value;        // the flag's own default, as text
};
// The flags of the command being run: its own and the ones it inherits.
using Flags = std::vector<Flag>;

// The name of the flag that names the settings file.
inline constexpr const char* kSettingsFileFlag = "cindral-config";

// A new settings record for the command whose flags are given.
errs::Result<Config> Load(const Flags& flags);

// The environment of the job run, written once by the job-run handler.
inline std::string CurrentEnv;

// Hands the record's secrets (access key, service passwords) to the process's
// secret masker so no log line or file shows them. Load calls it; callers that
// fill a secret later call it again.
void RegisterSecrets(const Config& cfg);
// Registers the key and passwords that the command line (args without the
// program name: "-k", "--key"), "BRS_KEY", "MV_ACCESS_KEY",
// "BRS_XCUI_PASSWORD" and "BRS_TUNNEL_PROBE_PASSWORD" carry, before the settings are loaded, so nothing the
// program prints from its first line on shows them.
void RegisterStartupSecrets(const std::vector<std::string>& args);
// Registers the non-empty values as secrets.
void RegisterValues(const std::vector<std::string>& values);

}  // namespace cindral::config
