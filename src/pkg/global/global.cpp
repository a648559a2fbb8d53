/*
 * Holds the service endpoint tables the program reads. These are per-environment URLs (dev, stage,
 * preprod, prod) and per-environment, per-platform download links, all built once from host
 * constants in a lazily created Tables singleton. The accessors return references into that
 * singleton, so FillDevEnvironment and CopyAPIBaseURLToZorith edit the live tables, and
 * RebuildTables throws such edits away by building fresh ones. An environment variable may
 * redirect every URL to a loopback http(s) base; it is applied only when LoopbackBaseProblem finds
 * nothing wrong, and RebaseURL keeps each URL's user part and path while swapping the scheme and
 * host. Startup feature switches, help text and small static lists sit alongside.
 */
#include "pkg/global/global.h"

#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "platform/platform_info.h"
#include "pkg/global/hosts.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/utils/url.h"
#include "platform/environment.h"

namespace cindral::global {
namespace {

namespace h = hosts;

// Concatenates one or two views into an owned string; the second defaults to empty, so S(x) just
// copies x.
std::string S(std::string_view a, std::string_view b = {}) {
  std::string out(a);
  out += b;
  return out;
}

// The four environments from one value each.
EnvTable Envs(std::string dev, std::string stage, std::string preprod, std::string prod) {
  return {{"dev", std::move(dev)}, {"stage", std::move(stage)}, {"preprod", std::move(preprod)},
          {"prod", std::move(prod)}};
}
// Tables without a "preprod" entry.
EnvTable EnvsNoPreprod(std::string dev, std::string stage, std::string prod) {
  // Lookup of "preprod" in these tables returns an empty string, because Lookup gives "" for
  // absent keys instead of inserting one.
  return {{"dev", std::move(dev)}, {"stage", std::move(stage)}, {"prod", std::move(prod)}};
}

// Platform keys in "os/arch" form, with the folder each tool sits under; linux and windows have
// amd64 rows only, darwin has amd64 and arm64.
const std::initializer_list<std::pair<std::string_view, std::string_view>> kToolPaths = {
    {"darwin/amd64", "/cindral/darwin/"},
    {"darwin/arm64", "/cindral/darwin/arm64/"},
    {"linux/amd64", "/cindral/linux/"},
    {"windows/amd64", "/cindral/windows/"},
};

// A download table of one tool with the stage host for dev, stage and preprod.
PlatformTable ToolTable(std::string_view stage_host, std::string_view prod_host, std::string_view program) {
  // For each environment, every kToolPaths key gets host + folder + program, with ".exe" on
  // windows keys. For example, prod and "azcopy" give windows/amd64 -> prod_host +
  // "/cindral/windows/azcopy.exe"; the three non-prod environments all use stage_host.
  PlatformTable table;
  for (std::string_view env : {"dev", "stage", "preprod", "prod"}) {
    std::string_view host = env == "prod" ? prod_host : stage_host;
    auto& row = table[std::string(env)];
    for (const auto& [key, folder] : kToolPaths) {
      std::string path = S(folder, program);
      if (key.starts_with("windows")) path += ".exe";
      row[std::string(key)] = S(host, path);
    }
  }
  return table;
}

// Builds 4 environments by 11 platform keys (4 systems by 3 architectures, minus windows/arm64).
// darwin appears as "mac" in the path, so for example darwin/arm64 -> host +
// "/tunnel/v3/mac/arm64/MV"; only windows gets "MV.exe".
PlatformTable TunnelTable() {
  PlatformTable table;
  const std::pair<std::string_view, std::string_view> envs[] = {{"dev", h::kStageDownloads},
                                                                 {"stage", h::kStageDownloads},
                                                                 {"preprod", h::kPreprodDownloads},
                                                                 {"prod", h::kProdDownloads}};
  for (const auto& [env, host] : envs) {
    auto& row = table[std::string(env)];
    for (std::string_view os : {"windows", "linux", "darwin", "freebsd"}) {
      for (std::string_view arch : {"amd64", "arm64", "386"}) {
        // Skipping here means a lookup of "windows/arm64" returns an empty string.
        if (os == "windows" && arch == "arm64") continue;  // no such build
        std::string system = os == "darwin" ? "mac" : std::string(os);
        std::string program = os == "windows" ? "MV.exe" : "MV";
        row[S(os, "/") + std::string(arch)] =
            S(host, "/tunnel/v3/") + system + "/" + std::string(arch) + "/" + program;
      }
    }
  }
  return table;
}

// dev, stage and preprod share the stage download host; only prod uses the prod host. path is
// appended as given, so callers supply any leading or trailing slash.
EnvTable ProductDownloads(std::string_view path) {
  return Envs(S(h::kStageDownloads, path), S(h::kStageDownloads, path), S(h::kStageDownloads, path),
              S(h::kProdDownloads, path));
}

// Every endpoint table in one value, so the whole set can be rebuilt or rebased together. Each
// field starts empty except the two single download hosts, which start from their host constants.
struct Tables {
  EnvTable reception, dispatcher, tovald, logistics, orchestrator, kelvo, qarn, qarn_eu, frontend,
      dashboard_fallback, storage, tunnel_server, zorith, api, mobile_api, mobile_framework, xcui, xcui_v2,
      download_host, secondary_download_host;
  EnvTable app_automation_build, accessibility_build, automation_build, session_log, framework_report,
      tunnel_env_name;
  PlatformTable binary_download;
  EnvTable mvn_jar, java_runner_v2, csharp_runner, javascript_runner;
  PlatformTable vantler, vantler_secondary, vantler_tertiary, azcopy, azcopy_secondary, azcopy_tertiary, tunnel;
  std::string provar_download = std::string(h::kProvarDownloads), apache_download = std::string(h::kApacheDownloads);
  std::vector<std::string> service_probe;

  // apply_override false builds the plain built-in tables, as BuiltInReceptionBaseURL needs. The
  // override is applied last, so it sees every table already filled.
  explicit Tables(bool apply_override = true) {
    const std::string dev = std::string(h::kDevTemplate);
    // Dev entries start from kDevTemplate; FillDevEnvironment formats them with an environment
    // name only while they still contain "%s".
    reception = Envs(dev + "/reception", S(h::kStageGateway, "/reception"), S(h::kPreprodReception),
                     S(h::kProdGateway, "/reception"));
    dispatcher = Envs(dev + "/dispatcher", S(h::kStageGateway, "/dispatcher"), S(h::kPreprodDispatcher),
                      S(h::kProdGateway, "/dispatcher"));
    tovald = Envs(dev + "/tovald", S(h::kStageGateway, "/tovald"), S(h::kPreprodTovald),
                  S(h::kProdGateway, "/tovald"));
    // Preprod logistics reuses the preprod tovald host constant, not a logistics-specific one.
    logistics = Envs(dev + "/logistics", S(h::kStageGateway, "/logistics"), S(h::kPreprodTovald),
                     S(h::kProdGateway, "/logistics"));
    orchestrator = Envs(dev + "/orchestrator", S(h::kStageGateway, "/orchestrator"), S(h::kPreprodOrchestrator),
                        S(h::kProdGateway, "/orchestrator"));
    // Preprod and prod share the prod events host here.
    kelvo = Envs(S(h::kDevEvents), S(h::kStageEvents), S(h::kProdEvents), S(h::kProdEvents));
    qarn = Envs(S(h::kStageAuth), S(h::kStageAuth), S(h::kPreprodAuth), S(h::kProdAuth));
    qarn_eu = Envs(S(h::kStageAuth), S(h::kStageAuthEU), S(h::kPreprodAuthEU), S(h::kProdAuthEU));
    frontend = Envs(S(h::kDevDashboardTemplate), S(h::kStageDashboard), S(h::kPreprodDashboard),
                    S(h::kProdDashboard));
    dashboard_fallback = Envs(S(h::kDevDashboardTemplate), S(h::kStageFallbackDashboard),
                              S(h::kPreprodFallbackDashboard), S(h::kProdFallbackDashboard));
    storage = EnvsNoPreprod(S(h::kStageStorage), S(h::kStageStorage), S(h::kProdStorage));
    tunnel_server = Envs(S(h::kStageTunnel), S(h::kStageTunnel), S(h::kPreprodTunnel), S(h::kProdTunnel));
    zorith = Envs(S(h::kStageUpload), S(h::kStageUpload), S(h::kStageUpload), S(h::kProdUpload));
    api = Envs(S(h::kStagePlatform), S(h::kStagePlatform), S(h::kStagePlatform), S(h::kProdPlatform));
    mobile_api = Envs(S(h::kStageMobile), S(h::kStageMobile), S(h::kStageMobileBeta), S(h::kProdMobile));
    mobile_framework =
        Envs(S(h::kStageMobileBeta), S(h::kStageMobileBeta), S(h::kStageMobileBeta), S(h::kProdMobile));
    const std::string xcui_path = "/v1.0/xcui/tests";
    xcui = Envs(S(h::kStageXcui) + xcui_path, S(h::kStageXcui) + xcui_path, S(h::kStageXcui) + xcui_path,
                S(h::kProdXcui) + xcui_path);
    // xcui_v2 is a copy of xcui that differs only in its prod entry.
    xcui_v2 = xcui;
    xcui_v2["prod"] = S(h::kProdXcuiV2) + xcui_path;
    download_host = EnvsNoPreprod(S(h::kStageDownloads), S(h::kStageDownloads), S(h::kProdDownloads));
    secondary_download_host = EnvsNoPreprod(S(h::kStageMirror), S(h::kStageMirror), S(h::kProdMirror));

    app_automation_build = Envs(S(h::kStageAppAutomation, "/build"), S(h::kStageAppAutomation, "/build"),
                                S(h::kPreprodAppAutomation, "/build"), S(h::kProdAppAutomation, "/build"));
    const std::string accessibility_stage = S(h::kStageAccessibility, "/automation/build/");
    const std::string accessibility_prod = S(h::kProdAccessibility, "/automation/build/");
    accessibility_build = Envs(accessibility_stage, accessibility_stage, accessibility_prod, accessibility_prod);
    const std::string automation_stage = S(h::kStageAutomation, "/build?pageType=test&build=");
    const std::string automation_prod = S(h::kProdAutomation, "/build?pageType=test&build=");
    automation_build = Envs(automation_stage, automation_stage, automation_prod, automation_prod);
    // These entries keep printf placeholders, two in the userinfo position and one in the path,
    // for callers to fill. Preprod uses the stage value. RebaseURL keeps the userinfo, so the
    // placeholders survive the override.
    const std::string session_stage =
        S("https://%s:%s@", h::kStageMobileLogsHost) + "/mobile-automation/api/v1/sessions/%s/log";
    const std::string session_prod =
        S("https://%s:%s@", h::kProdMobileLogsHost) + "/mobile-automation/api/v1/sessions/%s/log";
    session_log = Envs(session_stage, session_stage, session_stage, session_prod);
    const std::string report_stage = S("https://%s:%s@", h::kStageMobileLogsHost) +
                                     "/mobile-automation/api/v1/framework/jobs/%s/report/?encoder=false";
    const std::string report_prod = S("https://%s:%s@", h::kProdMobileLogsHost) +
                                    "/mobile-automation/api/v1/framework/jobs/%s/report/?encoder=false";
    framework_report = Envs(report_stage, report_stage, report_stage, report_prod);
    tunnel_env_name = Envs("br-stage", "br-stage", "br-preprod", "br-prod");

    // One row per environment keyed by OS name alone (not os/arch), with a "%s" left in the path
    // for the caller; OSLink is the lookup that matches these keys.
    for (std::string_view env : {"dev", "stage", "preprod", "prod"}) {
      std::string_view host = env == "prod" ? h::kProdDownloads : h::kStageDownloads;
      binary_download[std::string(env)] = {
          {"windows", S(host, "/cindral/cli/%s/windows/cindral.exe")},
          {"linux", S(host, "/cindral/cli/%s/linux/cindral")},
          {"darwin", S(host, "/cindral/cli/%s/darwin/cindral")},
      };
    }
    mvn_jar = ProductDownloads("/cindral/java-runner/");
    java_runner_v2 = ProductDownloads("/cindral/java-runner/v2.0");
    csharp_runner = ProductDownloads("/cindral/csharp-runner");
    javascript_runner = ProductDownloads("/cindral/javascript-runner");
    vantler = ToolTable(h::kStageDownloads, h::kProdDownloads, "vantler");
    vantler_secondary = ToolTable(h::kStageMirror, h::kProdMirror, "vantler");
    vantler_tertiary = ToolTable(h::kStageBucket, h::kProdBucket, "vantler");
    azcopy = ToolTable(h::kStageDownloads, h::kProdDownloads, "azcopy");
    azcopy_secondary = ToolTable(h::kStageMirror, h::kProdMirror, "azcopy");
    azcopy_tertiary = ToolTable(h::kStageBucket, h::kProdBucket, "azcopy");
    tunnel = TunnelTable();
    // Copies the listed host constants, in order, into service_probe, which ServiceProbeURLs
    // returns; Rebase rewrites them too.
    for (std::string_view url :
         {h::kMakerAccounts, h::kMakerProductAPI, h::kMakerAPI, h::kMakerWebApp, h::kMakerAuditLog, h::kMakerAuth,
          h::kMakerBetaAPI, h::kMakerBillingAPI, h::kMakerBilling, h::kMakerIntegrations, h::kMakerTrackerPlugin,
          h::kMakerDomain, h::kMakerServerEvents, h::kMakerTunnel, h::kMakerProductTunnel, h::kProdAccounts,
          h::kProdAnalytics, h::kProdSecondAPI, h::kProdGateway, h::kProdAuth, h::kProdAutomation,
          h::kProdController, h::kProdDashboard, h::kProdTunnel, h::kProdStorage}) {
      service_probe.emplace_back(url);
    }

    // ServiceOverride returns empty for an unset or refused value, in which case the tables stay
    // built-in.
    const std::string base = apply_override ? ServiceOverride() : std::string();
    if (!base.empty()) Rebase(base.c_str());
  }

  // Points every URL entry at the given base (the test seam).
  void Rebase(std::string_view base) {
    for (EnvTable* t : {&reception, &dispatcher, &tovald, &logistics, &orchestrator, &kelvo, &qarn, &qarn_eu,
                        &frontend, &dashboard_fallback, &storage, &tunnel_server, &zorith, &api, &mobile_api,
                        &mobile_framework, &xcui, &xcui_v2, &download_host, &secondary_download_host,
                        &app_automation_build, &accessibility_build, &automation_build, &session_log,
                        &framework_report, &mvn_jar, &java_runner_v2, &csharp_runner, &javascript_runner}) {
      for (auto& [env, url] : *t) url = RebaseURL(url, base);
    }
    for (auto& url : service_probe) url = RebaseURL(url, base);
    // The two single-string download hosts are rebased like the table entries.
    for (std::string* url : {&provar_download, &apache_download}) *url = RebaseURL(*url, base);
    for (PlatformTable* t : {&binary_download, &vantler, &vantler_secondary, &vantler_tertiary, &azcopy,
                             &azcopy_secondary, &azcopy_tertiary, &tunnel}) {
      for (auto& [env, row] : *t) {
        for (auto& [key, url] : row) url = RebaseURL(url, base);
      }
    }
  }
};

// Function-local static, built on the first accessor call with initialization the language makes
// thread-safe; the override variable is read at that moment.
Tables& T() {
  static Tables tables;
  return tables;
}

}  // namespace

// Replaces the singleton's contents with fresh tables, dropping edits made through the accessors
// and reading the override variable again. References handed out earlier stay valid and see the
// new contents.
void RebuildTables() { T() = Tables(); }

EnvTable& ReceptionBaseURL() { return T().reception; }
const std::vector<std::string>& ServiceProbeURLs() { return T().service_probe; }

// Built once without the override and kept apart from the singleton, so the result ignores both
// the override and any runtime edits to ReceptionBaseURL.
std::string BuiltInReceptionBaseURL(std::string_view env) {
  static const EnvTable table = Tables(false).reception;
  return Lookup(table, env);
}
EnvTable& DispatcherBaseURL() { return T().dispatcher; }
EnvTable& TovaldBaseURL() { return T().tovald; }
EnvTable& LogisticsBaseURL() { return T().logistics; }
EnvTable& OrchestratorBaseURL() { return T().orchestrator; }
EnvTable& KelvoBaseURL() { return T().kelvo; }
EnvTable& QarnBaseURL() { return T().qarn; }
EnvTable& QarnEUBaseURL() { return T().qarn_eu; }
EnvTable& FrontendBaseURL() { return T().frontend; }
EnvTable& DashboardFallbackURL() { return T().dashboard_fallback; }
EnvTable& StorageBaseURL() { return T().storage; }
EnvTable& TunnelServerBaseURL() { return T().tunnel_server; }
EnvTable& ZorithBaseURL() { return T().zorith; }
EnvTable& APIBaseURL() { return T().api; }
EnvTable& MobileAPIBaseURL() { return T().mobile_api; }
EnvTable& MobileFrameworkBaseURL() { return T().mobile_framework; }
EnvTable& XcuiTestsURL() { return T().xcui; }
EnvTable& XcuiTestsV2URL() { return T().xcui_v2; }
EnvTable& DownloadHost() { return T().download_host; }
EnvTable& SecondaryDownloadHost() { return T().secondary_download_host; }
EnvTable& AppAutomationBuildURL() { return T().app_automation_build; }
EnvTable& AccessibilityBuildURL() { return T().accessibility_build; }
EnvTable& AutomationBuildURL() { return T().automation_build; }
EnvTable& SessionLogURL() { return T().session_log; }
EnvTable& FrameworkReportURL() { return T().framework_report; }
EnvTable& TunnelEnvName() { return T().tunnel_env_name; }
PlatformTable& BinaryDownloadLink() { return T().binary_download; }
EnvTable& MvnJarDownloadHost() { return T().mvn_jar; }
EnvTable& JavaRunnerV2DownloadLink() { return T().java_runner_v2; }
EnvTable& CSharpRunnerDownloadLink() { return T().csharp_runner; }
EnvTable& JavaScriptRunnerDownloadLink() { return T().javascript_runner; }
PlatformTable& VantlerBinaryDownloadLink() { return T().vantler; }
PlatformTable& VantlerSecondaryDownloadLink() { return T().vantler_secondary; }
PlatformTable& VantlerTertiaryDownloadLink() { return T().vantler_tertiary; }
PlatformTable& AzcopyBinaryDownloadLink() { return T().azcopy; }
PlatformTable& AzcopySecondaryDownloadLink() { return T().azcopy_secondary; }
PlatformTable& AzcopyTertiaryDownloadLink() { return T().azcopy_tertiary; }
PlatformTable& TunnelDownloadLink() { return T().tunnel; }
const std::string& ProvarDownloadHost() { return T().provar_download; }
const std::string& ApacheDownloadHost() { return T().apache_download; }

// An absent environment gives an empty string without inserting a key, unlike operator[] on the
// references the accessors return.
std::string Lookup(const EnvTable& table, std::string_view env) {
  auto it = table.find(std::string(env));
  return it == table.end() ? std::string() : it->second;
}

// Empty when either the environment or the platform key is missing.
std::string Lookup(const PlatformTable& table, std::string_view env, std::string_view key) {
  auto it = table.find(std::string(env));
  if (it == table.end()) return {};
  auto jt = it->second.find(std::string(key));
  return jt == it->second.end() ? std::string() : jt->second;
}

// Uses the running platform's key from platform::PlatformKey; a table without that key for env
// gives "".
std::string PlatformLink(const PlatformTable& table, std::string_view env) {
  return Lookup(table, env, platform::PlatformKey());
}

// Keyed by platform::OSName, which suits tables like binary_download whose rows are keyed by OS
// name only.
std::string OSLink(const PlatformTable& table, std::string_view env) {
  return Lookup(table, env, platform::OSName());
}

namespace {

// Accepts one to three ASCII digits worth at most 255, so stoi cannot overflow; leading zeros
// pass, e.g. "007".
bool IsDecimalByte(std::string_view s) {
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoi(std::string(s)) <= 255;
}

// 127.0.0.0/8 written as four decimal numbers, "localhost" or "[::1]".
bool IsLoopbackHost(std::string_view host) {
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || lower == "[::1]") return true;
  std::string_view rest = lower;
  for (int i = 0; i < 4; ++i) {
    auto dot = rest.find('.');
    std::string_view part = i < 3 ? rest.substr(0, dot) : rest;
    if ((i < 3 && dot == std::string_view::npos) || !IsDecimalByte(part)) return false;
    if (i == 0 && part != "127") return false;
    if (i < 3) rest.remove_prefix(dot + 1);
  }
  return true;
}

// Why value is not an http(s) URL of a loopback host, or "".
std::string LoopbackBaseProblem(std::string_view value) {
  // The scheme is compared case-insensitively; the authority ends at the first '/', '?' or '#'.
  auto sep = value.find("://");
  if (sep == std::string_view::npos) return "it is no URL";
  std::string scheme(value.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return "only http and https are taken";
  std::string_view rest = value.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Any '@' in the authority is refused, so no user part can come in with the base.
  if (authority.find('@') != std::string_view::npos) return "a user part is not taken";
  std::string_view host = authority, port;
  // Bracketed IPv6 host: the brackets stay in host so IsLoopbackHost can compare it with "[::1]";
  // anything after ']' must be ':' followed by the port.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "the host is not a loopback address";
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "the host is not a loopback address";
      port = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!IsLoopbackHost(host)) return "the host is not a loopback address";
  if (authority.size() != host.size() && !utils::ParsePort(port)) {
    return "the port must be a number from 1 to 65535";
  }
  return "";
}

}  // namespace

// Empty when the variable is unset or LoopbackBaseProblem reports any problem, so a refused value
// leaves the real hosts in place.
std::string ServiceOverride() {
  std::string value = platform::GetenvOr(kServiceOverrideVariable);
  return LoopbackBaseProblem(value).empty() ? value : std::string();
}

// Pairs with ServiceOverride: empty when the variable is unset or accepted, else a message naming
// the variable and the reason it was refused.
std::string ServiceOverrideRefusal() {
  std::string value = platform::GetenvOr(kServiceOverrideVariable);
  if (value.empty()) return "";
  std::string why = LoopbackBaseProblem(value);
  if (why.empty()) return "";
  return gofmt::Sprintf(
      "%s is test plumbing and takes only an http(s) base URL of a loopback address (127.0.0.0/8, localhost or "
      "[::1]): %s",
      kServiceOverrideVariable, why);
}

std::string RebaseURL(std::string_view url, std::string_view base) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // rfind picks the last '@', so the user part is everything up to and including it.
  auto at = authority.rfind('@');
  std::string_view user = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);

  auto base_scheme_end = base.find("://");
  std::string_view base_scheme = base.substr(0, base_scheme_end);
  std::string_view base_rest = base.substr(base_scheme_end + 3);
  auto base_authority_end = base_rest.find('/');
  std::string_view base_authority = base_rest.substr(0, base_authority_end);
  std::string_view base_path =
      base_authority_end == std::string_view::npos ? std::string_view() : base_rest.substr(base_authority_end);
  while (base_path.ends_with('/')) base_path.remove_suffix(1);

  std::string out(base_scheme);
  out += "://";
  out += user;
  out += base_authority;
  out += base_path;
  out += tail;
  return out;
}

// Only these five service tables are formatted in place, and only where a "%s" remains. Frontend
// dev is always rebuilt from kDevDashboardTemplate, even if it had been changed.
void FillDevEnvironment(std::string_view env_name) {
  for (EnvTable* t : {&ReceptionBaseURL(), &TovaldBaseURL(), &DispatcherBaseURL(), &LogisticsBaseURL(),
                      &OrchestratorBaseURL()}) {
    auto it = t->find("dev");
    if (it == t->end()) continue;
    // An entry already rewritten for an on-premises host has no placeholder left;
    // formatting it would append the name as garbage.
    if (it->second.find("%s") == std::string::npos) continue;
    it->second = gofmt::Sprintf(it->second, env_name);
  }
  // Assigning through operator[] adds a "dev" key to the frontend table if it is absent.
  FrontendBaseURL()["dev"] = gofmt::Sprintf(hosts::kDevDashboardTemplate, env_name);
}

// Overwrites or adds each APIBaseURL environment in ZorithBaseURL; environments found only in the
// zorith table keep their values.
void CopyAPIBaseURLToZorith() {
  for (const auto& [env, url] : APIBaseURL()) ZorithBaseURL()[env] = url;
}

// Each switch is only ever set true here, so calling again cannot turn one off. UseAzureSDK also
// turns on for an on-premises host or when external binaries are excluded.
void ApplyStartupSwitches(const std::function<bool(std::string_view)>& feature_enabled, bool onprem_host_given,
                          bool exclude_external_binaries) {
  if (feature_enabled("enable-azure-sdk") || onprem_host_given || exclude_external_binaries) UseAzureSDK = true;
  if (feature_enabled("enable-cli-file-lock")) UseCLIFileLock = true;
  if (feature_enabled("accessibility-build-level-report")) AccessibilityBuildReport = true;
  if (feature_enabled("application-error-message")) ShowApplicationErrorMessage = true;
  if (feature_enabled("mobile_ios_resign_infra_v2")) UseIOSResignV2 = true;
}

std::string_view EspressoDocumentationURL() { return hosts::kEspressoDocumentation; }

// Formatted once through a terminal helper built with a null argument, then cached for the life of
// the process.
const std::string& DocumentationLink() {
  static const std::string link = [] {
    return terminal::NewTerminalHelper(nullptr).Link(std::string(hosts::kDocumentation));
  }();
  return link;
}

// Computed once, on first call, from ProductName and DocumentationLink.
const std::string& RootDescription() {
  static const std::string text = gofmt::Sprintf(
      "%s - %s\n\nFor more information, please visit the documentation: %s", ProductName,
      "Cindral CLI is a command line client to interact and run tests on Cindral and provides a host of other "
      "useful features that accelerate test execution",
      DocumentationLink());
  return text;
}

namespace {

// Pads with spaces up to width; longer strings come back whole, never cut.
std::string RightPad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

// A section appears only when its data is non-empty, and each starts after a blank line. The
// command list and the closing hint also need has_subcommands.
std::string UsageTemplate(const UsageView& v) {
  auto th = terminal::NewTerminalHelper(nullptr);
  std::string out = "Example usage:\n" + th.Colored(">", 97) + " cindral --user <username> --key <accesskey>";
  if (v.has_subcommands) out += "\n\n" + v.command_path + " [command]";
  if (!v.name_and_aliases.empty()) out += "\n\nAliases:\n  " + v.name_and_aliases;
  if (!v.example.empty()) out += "\n\nExamples:\n" + v.example;
  if (v.has_subcommands && !v.commands.empty()) {
    out += "\n\nAvailable Commands:";
    // Names are padded to name_padding so the short help texts line up in one column.
    for (const auto& c : v.commands) out += "\n  " + RightPad(c.name, v.name_padding) + " " + c.short_help;
  }
  if (!v.local_flags.empty()) out += "\n\nAll flags:\n" + v.local_flags;
  if (!v.inherited_flags.empty()) out += "\n\nGlobal Flags:\n" + v.inherited_flags;
  if (!v.help_topics.empty()) {
    out += "\n\nAdditional help topics:";
    for (const auto& c : v.help_topics) out += "\n  " + RightPad(c.name, v.name_padding) + " " + c.short_help;
  }
  if (v.has_subcommands) {
    out += "\n\nUse \"" + v.command_path + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

// Maps accepted language names to a canonical one: "javascript" and "node" both resolve to
// "nodejs", and every other entry maps to itself.
const std::map<std::string, std::string>& LanguageAliases() {
  static const std::map<std::string, std::string> aliases = {
      {"java", "java"},     {"ruby", "ruby"},       {"dotnet", "dotnet"},
      {"python", "python"}, {"nodejs", "nodejs"},   {"katalon", "katalon"},
      {"ingenious", "ingenious"}, {"javascript", "nodejs"}, {"node", "nodejs"},
  };
  return aliases;
}

const std::vector<std::string>& NoLocalDiscoveryFrameworks() {
  static const std::vector<std::string> frameworks = {"tosca", "android/espresso", "ttaforsap"};
  return frameworks;
}

}  // namespace cindral::global
