// Process-wide values shared by the whole program: the service and download
// tables keyed by environment, constants, the command line's texts and the
// start-up switches. The tables are built on first use (so commands such as
// --version never pay for them), changed only during start-up, then only read.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/global/version.h"

namespace cindral::global {

// Environment name to URL.
using EnvTable = std::map<std::string, std::string>;
// Environment name to (platform key or OS name) to URL.
using PlatformTable = std::map<std::string, std::map<std::string, std::string>>;

// ---- Service base URLs ----------------------------------------------------
EnvTable& ReceptionBaseURL();
EnvTable& DispatcherBaseURL();
EnvTable& TovaldBaseURL();
EnvTable& LogisticsBaseURL();
EnvTable& OrchestratorBaseURL();
EnvTable& KelvoBaseURL();
EnvTable& QarnBaseURL();
EnvTable& QarnEUBaseURL();
EnvTable& FrontendBaseURL();
EnvTable& DashboardFallbackURL();
EnvTable& StorageBaseURL();
EnvTable& TunnelServerBaseURL();
EnvTable& ZorithBaseURL();
EnvTable& APIBaseURL();
EnvTable& MobileAPIBaseURL();
EnvTable& MobileFrameworkBaseURL();
EnvTable& XcuiTestsURL();
EnvTable& XcuiTestsV2URL();
EnvTable& DownloadHost();
EnvTable& SecondaryDownloadHost();

// ---- Page links and URL templates ----------------------------------------
EnvTable& AppAutomationBuildURL();
EnvTable& AccessibilityBuildURL();
EnvTable& AutomationBuildURL();
EnvTable& SessionLogURL();       // "%s" user, "%s" key, "%s" session id
EnvTable& FrameworkReportURL();  // "%s" user, "%s" key, "%s" job id
EnvTable& TunnelEnvName();       // not URLs: the tunnel program's environment names

// ---- Download links -------------------------------------------------------
PlatformTable& BinaryDownloadLink();  // keyed by OS name; "%s" is the version
EnvTable& MvnJarDownloadHost();
EnvTable& JavaRunnerV2DownloadLink();
EnvTable& CSharpRunnerDownloadLink();
EnvTable& JavaScriptRunnerDownloadLink();
PlatformTable& VantlerBinaryDownloadLink();
PlatformTable& VantlerSecondaryDownloadLink();
PlatformTable& VantlerTertiaryDownloadLink();
PlatformTable& AzcopyBinaryDownloadLink();
PlatformTable& AzcopySecondaryDownloadLink();
PlatformTable& AzcopyTertiaryDownloadLink();
PlatformTable& TunnelDownloadLink();
// The download servers of the Provar archives and of the Ant archives (no
// trailing "/"; the builder appends its paths).
const std::string& ProvarDownloadHost();
const std::string& ApacheDownloadHost();

// The service URLs whose resolution the prerequisite analysis probes (25, in
// a fixed order), rewritten by the test seam like every table.
const std::vector<std::string>& ServiceProbeURLs();

// The entry for env, or "" when the table has none.
std::string Lookup(const EnvTable& table, std::string_view env);
// The entry for env and key, or "".
std::string Lookup(const PlatformTable& table, std::string_view env, std::string_view key);
// The entry for env and the running platform ("linux/amd64" style key).
std::string PlatformLink(const PlatformTable& table, std::string_view env);
// The entry for env and the running OS ("linux" style key), as BinaryDownloadLink is keyed.
std::string OSLink(const PlatformTable& table, std::string_view env);

// The reception entry as built in, before start-up changes and the test seam:
// what proxy detection asks about.
std::string BuiltInReceptionBaseURL(std::string_view env);

// Names that connection errors print for the tables.
inline constexpr std::string_view kReceptionHostLabel = "RECEPTION_HOST";
inline constexpr std::string_view kDispatcherHostLabel = "DISPATCHER_HOST";
inline constexpr std::string_view kTovaldHostLabel = "TOVALD_HOST";
inline constexpr std::string_view kLogisticsHostLabel = "LOGISTICS_HOST";
inline constexpr std::string_view kOrchestratorHostLabel = "ORCHESTRATOR_HOST";
inline constexpr std::string_view kQarnHostLabel = "QARN_HOST";
inline constexpr std::string_view kTunnelServerHostLabel = "TUNNEL_SERVER_HOST";
inline constexpr std::string_view kTunnelHostLabel = "TUNNEL_HOST";
inline constexpr std::string_view kZorithHostLabel = "ZORITH_HOST";
inline constexpr std::string_view kSecondaryDownloadHostLabel = "secondaryDownloadHost";
inline constexpr std::string_view kBinaryDownloadLinkLabel = "BinaryDownloadLink";
inline constexpr std::string_view kMvnJarDownloadHostLabel = "MvnJarDownloadHost";
inline constexpr std::string_view kVantlerBinaryDownloadLinkLabel = "VantlerBinaryDownloadLink";
inline constexpr std::string_view kAzcopyBinaryDownloadLinkLabel = "AzcopyBinaryDownloadLink";
inline constexpr std::string_view kTunnelDownloadLinkLabel = "TunnelDownloadLink";

// ---- Test plumbing --------------------------------------------------------
// When this variable holds an http(s) base URL of a loopback address as the
// tables are built, the scheme and host of every service, page and download
// entry are replaced by it (paths kept), so tests can point the client at a
// local stand-in service. It carries the user's credentials along, so no
// other host is ever taken.
inline constexpr const char* kServiceOverrideVariable = "CINDRAL_TEST_SERVICE_URL";
// The variable's value when it is such a base URL, else "".
std::string ServiceOverride();
// Why the variable's value is refused ("" when it is unset, empty or a
// loopback base URL).
std::string ServiceOverrideRefusal();
// Builds every table afresh from the built-in values and the variable above,
// dropping all start-up changes. For tests.
void RebuildTables();
// url with its scheme and host (and port) replaced by base's, its user part and
// path kept; base's own path, if any, is put in front of url's path.
std::string RebaseURL(std::string_view url, std::string_view base);

// ---- Start-up writers -----------------------------------------------------
// Formats the "dev" entries of the reception, job API, dispatcher, logistics and
// orchestrator tables with envName, and sets the dashboard's "dev" entry from
// the developer dashboard template.
void FillDevEnvironment(std::string_view env_name);
// The "enable_vorn" feature: every general API entry replaces the app upload entry.
void CopyAPIBaseURLToZorith();
// Turns on the feature-driven switches; none is ever turned off.
void ApplyStartupSwitches(const std::function<bool(std::string_view)>& feature_enabled, bool onprem_host_given,
                          bool exclude_external_binaries);

// ---- Start-up switches ------------------------------------------------------
inline bool IsOnPrem = false;
inline bool IsOnPremHost = false;
inline bool IsMobileDC = false;
inline bool UseSSETracking = true;
inline bool UseAzureSDK = false;
inline bool UseIOSResignV2 = false;
inline bool UseCLIFileLock = false;
inline bool AccessibilityBuildReport = false;
inline bool ShowApplicationErrorMessage = false;

// ---- Constants and texts ----------------------------------------------------
inline constexpr std::string_view BinaryVersion = kVersion;
inline constexpr std::string_view BinaryEnv = "prod";
inline constexpr std::string_view ProductName = "Cindral";
inline constexpr std::string_view WorkFolderName = ".cindral";
inline constexpr std::string_view AnalyzeResultFile = ".cindral/analyze_result.json";
inline constexpr std::string_view ArchiveNamePrefix = "cindral-code";
inline constexpr std::string_view TempJobFileName = ".cindral-temp.yaml";
inline constexpr std::string_view UpdateMarkerName = "cindralupdate";

// The documentation page, styled as a link.
const std::string& DocumentationLink();
// The page that shows how to upload Espresso apps by hand.
std::string_view EspressoDocumentationURL();
// The root command's long description.
const std::string& RootDescription();

// What the usage text shows of one command; the command-line layer fills it.
struct UsageEntry {
  std::string name;
  std::string short_help;
};
struct UsageView {
  std::string command_path;
  bool has_subcommands = false;
  std::string name_and_aliases;  // empty: no aliases
  std::string example;
  std::vector<UsageEntry> commands;  // available commands, "help" included
  std::size_t name_padding = 11;
  std::string local_flags;      // rendered flag lines, without trailing blanks
  std::string inherited_flags;  // rendered flag lines, without trailing blanks
  std::vector<UsageEntry> help_topics;
};
// The usage text of a command.
std::string UsageTemplate(const UsageView& view);

// ---- Lookups ----------------------------------------------------------------
const std::map<std::string, std::string>& LanguageAliases();
const std::vector<std::string>& NoLocalDiscoveryFrameworks();

// ---- Types ------------------------------------------------------------------
using ContextKey = std::string;
inline constexpr std::string_view kTraceIDKey = "TraceID";
using JobStatus = std::string;
using TaskStatus = std::string;
using DiscoveryObjectType = std::string;
inline constexpr std::string_view kExecutionList = "executionList";
inline constexpr std::string_view kExecutionEntry = "executionEntry";

struct OSMapping {
  std::map<std::string, std::vector<std::string>> PlatformToOSCompatibility;  // "platformToOSCompatibility"
  std::map<std::string, std::vector<std::string>> PlatformToOSAliases;        // "platformToOSAliases"
};
struct PlatformOSVersions {
  bool HasData = false;  // "data" present
  OSMapping Data;        // "data"
  std::string Status;    // "status"
};

}  // namespace cindral::global
