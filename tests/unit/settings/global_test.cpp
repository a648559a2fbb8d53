#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <set>

#include "pkg/global/global.h"
#include "platform/platform_info.h"

namespace cindral::global {
namespace {

const std::vector<std::string> kEnvs = {"dev", "stage", "preprod", "prod"};

// Every URL table with its name, for checks that hold for all of them.
std::vector<std::pair<std::string, EnvTable*>> EnvTables() {
  return {{"Reception", &ReceptionBaseURL()},         {"Dispatcher", &DispatcherBaseURL()},
          {"Tovald", &TovaldBaseURL()},               {"Logistics", &LogisticsBaseURL()},
          {"Orchestrator", &OrchestratorBaseURL()},   {"Kelvo", &KelvoBaseURL()},
          {"Qarn", &QarnBaseURL()},                   {"QarnEU", &QarnEUBaseURL()},
          {"Frontend", &FrontendBaseURL()},           {"DashboardFallback", &DashboardFallbackURL()},
          {"Storage", &StorageBaseURL()},             {"TunnelServer", &TunnelServerBaseURL()},
          {"Zorith", &ZorithBaseURL()},               {"API", &APIBaseURL()},
          {"MobileAPI", &MobileAPIBaseURL()},         {"MobileFramework", &MobileFrameworkBaseURL()},
          {"XcuiTests", &XcuiTestsURL()},             {"XcuiTestsV2", &XcuiTestsV2URL()},
          {"DownloadHost", &DownloadHost()},          {"SecondaryDownloadHost", &SecondaryDownloadHost()},
          {"AppAutomationBuild", &AppAutomationBuildURL()}, {"AccessibilityBuild", &AccessibilityBuildURL()},
          {"AutomationBuild", &AutomationBuildURL()}, {"SessionLog", &SessionLogURL()},
          {"FrameworkReport", &FrameworkReportURL()}, {"MvnJar", &MvnJarDownloadHost()},
          {"JavaRunnerV2", &JavaRunnerV2DownloadLink()}, {"CSharpRunner", &CSharpRunnerDownloadLink()},
          {"JavaScriptRunner", &JavaScriptRunnerDownloadLink()}};
}
std::vector<std::pair<std::string, PlatformTable*>> PlatformTables() {
  return {{"Binary", &BinaryDownloadLink()},           {"Vantler", &VantlerBinaryDownloadLink()},
          {"Vantler2", &VantlerSecondaryDownloadLink()}, {"Vantler3", &VantlerTertiaryDownloadLink()},
          {"Azcopy", &AzcopyBinaryDownloadLink()},     {"Azcopy2", &AzcopySecondaryDownloadLink()},
          {"Azcopy3", &AzcopyTertiaryDownloadLink()},  {"Tunnel", &TunnelDownloadLink()}};
}

class GlobalTest : public ::testing::Test {
 protected:
  void SetUp() override { RebuildTables(); }
  void TearDown() override { RebuildTables(); }
};

TEST_F(GlobalTest, EveryEntryIsAnHttpsURLUnderTheProductDomain) {
  const std::regex host(R"(^https://(%s:%s@)?[a-z0-9.%-]+\.cindral\.example(/.*)?$)");
  for (const auto& [name, table] : EnvTables()) {
    for (const auto& [env, url] : *table) EXPECT_TRUE(std::regex_match(url, host)) << name << " " << env << " " << url;
  }
  for (const auto& [name, table] : PlatformTables()) {
    for (const auto& [env, row] : *table) {
      for (const auto& [key, url] : row) EXPECT_TRUE(std::regex_match(url, host)) << name << " " << key << " " << url;
    }
  }
}

TEST_F(GlobalTest, TableShapes) {
  for (const auto& [name, table] : EnvTables()) {
    std::set<std::string> keys;
    for (const auto& [env, url] : *table) keys.insert(env);
    bool no_preprod = name == "Storage" || name == "DownloadHost" || name == "SecondaryDownloadHost";
    EXPECT_EQ(keys.count("preprod"), no_preprod ? 0u : 1u) << name;
    EXPECT_EQ(keys.size(), no_preprod ? 3u : 4u) << name;
  }
  EXPECT_EQ(Lookup(StorageBaseURL(), "preprod"), "");
  EXPECT_EQ(Lookup(TovaldBaseURL(), "qa"), "");
  EXPECT_EQ(Lookup(TovaldBaseURL(), "preprod"), Lookup(LogisticsBaseURL(), "preprod"));
  EXPECT_EQ(TunnelEnvName(), (EnvTable{{"dev", "br-stage"}, {"stage", "br-stage"}, {"preprod", "br-preprod"},
                                       {"prod", "br-prod"}}));

  // Fixed paths.
  EXPECT_TRUE(Lookup(ReceptionBaseURL(), "prod").ends_with("/reception"));
  EXPECT_TRUE(Lookup(XcuiTestsURL(), "prod").ends_with("/v1.0/xcui/tests"));
  EXPECT_NE(Lookup(XcuiTestsURL(), "prod"), Lookup(XcuiTestsV2URL(), "prod"));
  EXPECT_EQ(Lookup(XcuiTestsURL(), "stage"), Lookup(XcuiTestsV2URL(), "stage"));
  EXPECT_TRUE(Lookup(AutomationBuildURL(), "prod").ends_with("/build?pageType=test&build="));
  EXPECT_EQ(Lookup(AutomationBuildURL(), "preprod"), Lookup(AutomationBuildURL(), "prod"));
  EXPECT_EQ(Lookup(SessionLogURL(), "preprod"), Lookup(SessionLogURL(), "stage"));
  EXPECT_TRUE(Lookup(SessionLogURL(), "prod").ends_with("/mobile-automation/api/v1/sessions/%s/log"));
  EXPECT_TRUE(Lookup(BinaryDownloadLink(), "prod", "windows").ends_with("/cindral/cli/%s/windows/cindral.exe"));

  // Tunnel downloads: 11 keys, "mac" for darwin, "MV.exe" on windows.
  for (const auto& env : kEnvs) EXPECT_EQ(TunnelDownloadLink()[env].size(), 11u) << env;
  EXPECT_TRUE(Lookup(TunnelDownloadLink(), "prod", "darwin/arm64").ends_with("/tunnel/v3/mac/arm64/MV"));
  EXPECT_TRUE(Lookup(TunnelDownloadLink(), "prod", "windows/amd64").ends_with("/tunnel/v3/windows/amd64/MV.exe"));
  EXPECT_NE(Lookup(TunnelDownloadLink(), "preprod", "linux/amd64"), Lookup(TunnelDownloadLink(), "stage", "linux/amd64"));
  // The discovery and blob-copy tools have no linux/arm64 build.
  EXPECT_EQ(Lookup(VantlerBinaryDownloadLink(), "prod", "linux/arm64"), "");
  EXPECT_TRUE(Lookup(AzcopyBinaryDownloadLink(), "prod", "darwin/arm64").ends_with("/cindral/darwin/arm64/azcopy"));
  EXPECT_EQ(Lookup(VantlerBinaryDownloadLink(), "preprod", "linux/amd64"),
            Lookup(VantlerBinaryDownloadLink(), "stage", "linux/amd64"));
}

TEST_F(GlobalTest, DownloadsFollowTheRunningPlatform) {
  EXPECT_EQ(platform::PlatformKey(), "linux/amd64");
  EXPECT_TRUE(PlatformLink(VantlerBinaryDownloadLink(), "prod").ends_with("/cindral/linux/vantler"));
  EXPECT_TRUE(OSLink(BinaryDownloadLink(), "prod").ends_with("/cindral/cli/%s/linux/cindral"));
  EXPECT_EQ(PlatformLink(VantlerBinaryDownloadLink(), "qa"), "");
}

TEST_F(GlobalTest, DeveloperFillIn) {
  for (auto* t : {&ReceptionBaseURL(), &DispatcherBaseURL(), &TovaldBaseURL(), &LogisticsBaseURL(),
                  &OrchestratorBaseURL(), &FrontendBaseURL(), &DashboardFallbackURL()}) {
    EXPECT_NE(Lookup(*t, "dev").find("%s"), std::string::npos);
  }
  const std::string fallback = Lookup(DashboardFallbackURL(), "dev");
  FillDevEnvironment("alice");
  for (auto* t : {&ReceptionBaseURL(), &DispatcherBaseURL(), &TovaldBaseURL(), &LogisticsBaseURL(),
                  &OrchestratorBaseURL(), &FrontendBaseURL()}) {
    EXPECT_NE(Lookup(*t, "dev").find("alice"), std::string::npos) << Lookup(*t, "dev");
    EXPECT_EQ(Lookup(*t, "dev").find("%s"), std::string::npos);
  }
  EXPECT_EQ(Lookup(DashboardFallbackURL(), "dev"), fallback);
  EXPECT_TRUE(Lookup(TovaldBaseURL(), "dev").ends_with("/tovald"));

  // An entry already pointed elsewhere (on-premises) has no placeholder and stays.
  RebuildTables();
  ReceptionBaseURL()["dev"] = "https://onprem.corp.example/reception";
  FillDevEnvironment("alice");
  EXPECT_EQ(Lookup(ReceptionBaseURL(), "dev"), "https://onprem.corp.example/reception");
}

TEST_F(GlobalTest, EnableVornCopiesTheGeneralAPI) {
  ZorithBaseURL()["qa"] = "https://keep.cindral.example";
  CopyAPIBaseURLToZorith();
  for (const auto& env : kEnvs) EXPECT_EQ(Lookup(ZorithBaseURL(), env), Lookup(APIBaseURL(), env));
  EXPECT_EQ(Lookup(ZorithBaseURL(), "qa"), "https://keep.cindral.example");
}

TEST_F(GlobalTest, StartupSwitches) {
  struct Case {
    std::set<std::string_view> features;
    bool onprem;
    bool exclude;
    bool azure, lock, accessibility, app_error, resign;
  };
  const Case cases[] = {
      {{}, false, false, false, false, false, false, false},
      {{"enable-azure-sdk"}, false, false, true, false, false, false, false},
      {{}, true, false, true, false, false, false, false},
      {{}, false, true, true, false, false, false, false},
      {{"enable-cli-file-lock", "accessibility-build-level-report", "application-error-message",
        "mobile_ios_resign_infra_v2"},
       false, false, false, true, true, true, true},
  };
  for (const auto& tc : cases) {
    UseAzureSDK = UseCLIFileLock = AccessibilityBuildReport = ShowApplicationErrorMessage = UseIOSResignV2 = false;
    ApplyStartupSwitches([&](std::string_view f) { return tc.features.count(f) > 0; }, tc.onprem, tc.exclude);
    EXPECT_EQ(UseAzureSDK, tc.azure);
    EXPECT_EQ(UseCLIFileLock, tc.lock);
    EXPECT_EQ(AccessibilityBuildReport, tc.accessibility);
    EXPECT_EQ(ShowApplicationErrorMessage, tc.app_error);
    EXPECT_EQ(UseIOSResignV2, tc.resign);
  }
  // Never turned back off.
  ApplyStartupSwitches([](std::string_view) { return false; }, false, false);
  EXPECT_TRUE(UseCLIFileLock);
  UseAzureSDK = UseCLIFileLock = AccessibilityBuildReport = ShowApplicationErrorMessage = UseIOSResignV2 = false;
  EXPECT_TRUE(UseSSETracking);
}

TEST(RebaseURL, KeepsPathsAndUserPart) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://api.cindral.example/tovald", "http://127.0.0.1:8080", "http://127.0.0.1:8080/tovald"},
      {"https://api.cindral.example", "http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://%s.dev.cindral.example/reception", "http://127.0.0.1:1", "http://127.0.0.1:1/reception"},
      {"https://%s:%s@m.cindral.example/s/%s/log", "http://127.0.0.1:1", "http://%s:%s@127.0.0.1:1/s/%s/log"},
      {"https://a.cindral.example/build?pageType=test&build=", "http://h:2/base",
       "http://h:2/base/build?pageType=test&build="},
  };
  for (const auto& [url, base, want] : cases) EXPECT_EQ(RebaseURL(url, base), want) << url;
}

TEST(ServiceOverride, PointsEveryTableAtTheBaseURL) {
  ::setenv(kServiceOverrideVariable, "http://127.0.0.1:4567", 1);
  RebuildTables();
  ::unsetenv(kServiceOverrideVariable);
  std::size_t checked = 0;
  for (const auto& [name, table] : EnvTables()) {
    for (const auto& [env, url] : *table) {
      ++checked;
      EXPECT_TRUE(url.starts_with("http://127.0.0.1:4567") || url.starts_with("http://%s:%s@127.0.0.1:4567"))
          << name << " " << url;
    }
  }
  for (const auto& [name, table] : PlatformTables()) {
    for (const auto& [env, row] : *table) {
      for (const auto& [key, url] : row) {
        ++checked;
        EXPECT_TRUE(url.starts_with("http://127.0.0.1:4567/")) << name << " " << url;
      }
    }
  }
  EXPECT_GT(checked, 200u);
  ASSERT_EQ(ServiceProbeURLs().size(), 25u);
  for (const auto& url : ServiceProbeURLs()) EXPECT_EQ(url, "http://127.0.0.1:4567");
  EXPECT_EQ(Lookup(TovaldBaseURL(), "prod"), "http://127.0.0.1:4567/tovald");
  EXPECT_EQ(Lookup(TunnelDownloadLink(), "prod", "linux/amd64"), "http://127.0.0.1:4567/tunnel/v3/linux/amd64/MV");
  EXPECT_EQ(Lookup(TunnelEnvName(), "prod"), "br-prod");
  RebuildTables();
  EXPECT_TRUE(Lookup(TovaldBaseURL(), "prod").starts_with("https://"));
  // Built in: 25 distinct bare HTTPS hosts.
  std::set<std::string> probes(ServiceProbeURLs().begin(), ServiceProbeURLs().end());
  EXPECT_EQ(probes.size(), 25u);
  for (const auto& url : probes) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_EQ(url.find('/', 8), std::string::npos) << url;
  }
}

// The seam moves credentials along with every call: only loopback addresses
// are taken, and anything else is refused rather than ignored.
TEST(ServiceOverride, OnlyLoopbackBaseURLsAreTaken) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true},
      {"https://127.4.5.6", true},
      {"http://localhost:1/base", true},
      {"HTTP://LocalHost:65535", true},
      {"http://[::1]:9000", true},
      {"http://stand-in.example:8080", false},
      {"https://10.0.0.7", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.256", false},
      {"http://localhost.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://u:p@127.0.0.1", false},
      {"http://[::2]", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:8080", false},
  };
  for (const auto& [value, taken] : cases) {
    ::setenv(kServiceOverrideVariable, value, 1);
    EXPECT_EQ(ServiceOverride(), taken ? value : "") << value;
    EXPECT_EQ(ServiceOverrideRefusal().empty(), taken) << value;
    RebuildTables();
    EXPECT_EQ(Lookup(TovaldBaseURL(), "prod").starts_with(value), taken) << value;
  }
  ::unsetenv(kServiceOverrideVariable);
  EXPECT_EQ(ServiceOverrideRefusal(), "");
  RebuildTables();
}

TEST(UsageTemplate, LayoutAndSections) {
  ::setenv("CI", "true", 1);  // no colours
  UsageView v;
  v.command_path = "Cindral";
  v.has_subcommands = true;
  v.commands = {{"analyze", "Analyze it"}, {"help", "Help about any command"}};
  v.local_flags = "  -h, --help   help for Cindral";
  EXPECT_EQ(UsageTemplate(v),
            "Example usage:\n> cindral --user <username> --key <accesskey>\n\nCindral [command]\n\n"
            "Available Commands:\n  analyze     Analyze it\n  help        Help about any command\n\n"
            "All flags:\n  -h, --help   help for Cindral\n\n"
            "Use \"Cindral [command] --help\" for more information about a command.\n");

  UsageView leaf;
  leaf.command_path = "Cindral web";
  leaf.local_flags = "  -h, --help   help for web";
  leaf.inherited_flags = "  -u, --user string   Morvane user name";
  EXPECT_EQ(UsageTemplate(leaf),
            "Example usage:\n> cindral --user <username> --key <accesskey>\n\n"
            "All flags:\n  -h, --help   help for web\n\nGlobal Flags:\n  -u, --user string   Morvane user name\n");
  ::unsetenv("CI");
}

TEST(Lookups, LanguageAliasesAndFrameworks) {
  EXPECT_EQ(LanguageAliases().size(), 9u);
  EXPECT_EQ(LanguageAliases().at("node"), "nodejs");
  EXPECT_EQ(LanguageAliases().at("javascript"), "nodejs");
  EXPECT_EQ(LanguageAliases().count("NodeJS"), 0u);
  EXPECT_EQ(NoLocalDiscoveryFrameworks(), (std::vector<std::string>{"tosca", "android/espresso", "ttaforsap"}));
}

}  // namespace
}  // namespace cindral::global
