// Every refusal of the job-record sub-validators, the platform configuration and
// the region check, with its exact text, in one table.
#include <gtest/gtest.h>

// Cases leave the trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/capabilitiesmanager/capabilitiesmanager.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/regionmanager/region.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/yamlconfigmanager/validate_framework.h"
#include "pkg/yamlconfigmanager/validate_os.h"
#include "pkg/yamlconfigmanager/validate_testdiscovery.h"

namespace cindral::yamlconfigmanager {
namespace {

using fakeservice::Reply;

// Chooses which single validator Run calls for a case, so every table row exercises exactly one
// check in isolation.
enum class Check { kDiscovery, kTestType, kOS, kRuntime, kAppium, kTunnel, kFramework, kCaps, kRegion };

// A row of the refusal table. Rows fill the leading fields in order and leave the rest at the
// defaults shown, which is why the missing-initializer warning is switched off.
struct RefusalCase {
  const char* name;
  Check check;
  const char* yaml;
  std::string want;    // the text after "Invalid yaml content: " (coded) or the whole text (plain)
  bool coded = true;   // ErrYmlVal, or a plain error that the full validation wraps
  // Copied into global::IsOnPrem before a region check; only the RegionOnPrem row sets it.
  bool onprem = false;
  // HTTP status of the queue-list reply for this case. RegionNot200 uses 404.
  int queueStatus = 200;
  std::string queueBody;  // empty: the standard queue list
};

// Keeps the listed test names short: the case name stands for the case.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Only azure is listed. eastus has win, linux and storage, while centralus has only win. This
// layout drives RegionOS (solaris is not in eastus) and StorageNotInRegion (centralus has no
// storage).
constexpr const char* kQueues =
    R"({"message":"ok","data":{"azure":{"eastus":{"win":"q-win.fifo","linux":"q-linux","storage":"st-east"},)"
    R"("centralus":{"win":"q-central"}}}})";
// The same catalogue as in the job test: linux lists ubuntu-22, win lists win10, and there are no
// aliases. The OS cases rely on it.
constexpr const char* kRefusalOSList =
    R"({"status":"success","data":{"platformToOSCompatibility":{"linux":["ubuntu-22"],"win":["win10"]},)"
    R"("platformToOSAliases":{}}})";

// Root of the fixture files; the framework cases resolve app, suite and plan paths against its
// project subdirectory.
const std::string kFixtures = std::string(CINDRAL_FIXTURES) + "/validate";

const std::vector<RefusalCase>& Cases() {
  // Built once on first call and shared by the parameter generator. The row names become test
  // names, so each must be unique and made only of identifier characters.
  static const std::vector<RefusalCase> cases = {
      // Test discovery and range (version 0.1 auto-split jobs).
      {"NoDiscovery", Check::kDiscovery, "version: '0.1'",
       "type key is required under testDiscovery directive in auto split mode for Version: 0.1"},
      {"ModeCase", Check::kDiscovery, "version: '0.1'\ntestDiscovery: {mode: Static, type: raw, command: x}",
       "Invalid value for mode provided under testDiscovery directive"},
      {"ModeNotText", Check::kDiscovery, "version: '0.1'\ntestDiscovery: {mode: true, type: raw, command: x}",
       "Invalid value for mode provided under testDiscovery directive"},
      {"CustomTypeStatic", Check::kDiscovery, "version: '0.1'\ntestDiscovery: {mode: static, type: custom}",
       "Invalid value for type provided under testDiscovery directive"},
      {"RawWithoutCommand", Check::kDiscovery, "version: '0.1'\ntestDiscovery: {mode: dynamic, type: raw}",
       "Command key is required under testDiscovery directive in auto split mode for Version: 0.1"},
      {"RawEmptyCommand", Check::kDiscovery, "version: '0.1'\ntestDiscovery: {mode: static, type: raw, command: ''}",
       "Test discovery command cannot be empty in auto split mode for Version: 0.1"},
      {"AutomaticWithoutArgs", Check::kDiscovery, "version: '0.1'\ntestDiscovery: {mode: static, type: automatic}",
       "vantler args are required under testDiscovery directive in auto split mode for Version: 0.1"},
      {"AutosubsetFalseNoRange", Check::kDiscovery,
       "version: '0.1'\ntestDiscovery: {mode: dynamic, type: raw, command: x, autosubset: false}",
       "Either of autosubset=true or range must be provided"},
      {"OffsetAboveLimit", Check::kDiscovery,
       "version: '0.1'\ntestDiscovery: {mode: dynamic, type: raw, command: x, range: {offset: 10, limit: 5}}",
       "Offset cannot be greater than limit in range"},
      {"LimitBelowMinusOne", Check::kDiscovery,
       "version: '0.1'\ntestDiscovery: {mode: dynamic, type: automatic, args: {}, range: {limit: -2}}",
       "Value of limit should be greater than or equal to -1"},
      {"NegativeOffset", Check::kDiscovery,
       "version: '0.1'\ntestDiscovery: {mode: dynamic, type: raw, command: x, range: {offset: -1}}",
       "Value of offset should be greater than or equal to 0"},
      {"NegativeOffsetWithLimit", Check::kDiscovery,
       "version: '0.1'\ntestDiscovery: {mode: dynamic, type: raw, command: x, range: {offset: -3, limit: 4}}",
       "Value of offset should be greater than or equal to 0"},
      {"RangeNotAMapping", Check::kDiscovery,
       "version: '0.1'\ntestDiscovery: {mode: dynamic, type: raw, command: x, range: 7}",
       "range under testDiscovery directive must be a mapping of offset and limit"},
      // Test type.
      {"TestType", Check::kTestType, "testType: webdriver", "webdriver is an invalid value provided for testType."},
      {"TestTypeCapitalsKept", Check::kTestType, "testType: WebDriver",
       "WebDriver is an invalid value provided for testType."},
      // OS names (the stand-in lists ubuntu-22 and win10).
      {"PointZeroRunson", Check::kOS, "version: '0.0'\nrunson: win10", "Invalid os passed in runson"},
      {"PointZeroMatrix", Check::kOS, "version: '0.0'\nmatrix: {os: [linux, ubuntu]}", "Invalid os passed in matrix"},
      {"ReferenceToMissingKey", Check::kOS, "version: '0.1'\nrunson: ${matrix.browser}\nmatrix: {os: [win]}",
       "Invalid os passed in runson"},
      {"ReferenceWithoutBraces", Check::kOS, "version: '0.1'\nrunson: $os\nmatrix: {os: [win]}",
       "Invalid os passed in runson"},
      {"TwoReferences", Check::kOS, "version: '0.1'\nrunson: ${matrix.os}${matrix.os}\nmatrix: {os: [win]}",
       "Invalid os passed in runson"},
      {"UnknownMatrixValue", Check::kOS, "version: '0.1'\nrunson: ${matrix.os}\nmatrix: {os: [win, solaris]}",
       "Invalid os passed in matrix"},
      {"UnknownRunson", Check::kOS, "version: '0.3'\nrunson: Solaris", "Invalid os passed in runson"},
      // Runtime entries.
      {"DuplicateLanguage", Check::kRuntime,
       "runtime: [{language: java, version: '11'}, {language: java, version: '17'}]",
       "Duplicate runtime language java specified"},
      {"DuplicateCanonicalLanguage", Check::kRuntime,
       "runtime: [{language: javascript, version: '18'}, {language: node, version: '20'}]",
       "Duplicate runtime language nodejs specified"},
      {"NoVersion", Check::kRuntime, "runtime: [{language: java}]",
       "runtime version is not specified or invalid. Please provide a valid value e.g. \"8.11\", \"9.0\", \"10.0\""},
      {"UnknownLanguage", Check::kRuntime, "runtime: [{language: Java, version: '1'}]",
       "Invalid runtime language Java specified"},
      {"NoLanguageNoAddons", Check::kRuntime, "runtime: [{version: '1'}]",
       "runtime language / add-ons is not specified or invalid for runtime"},
      {"VersionWithoutLanguage", Check::kRuntime, "runtime: [{version: '1', addons: [{name: a, version: '2'}]}]",
       "runtime version is specified but not runtime language.\n"
       "Please provide a valid value for language e.g. \"node\", \"python\", \"java\""},
      {"AddonWithoutVersion", Check::kRuntime,
       "runtime: [{language: java, version: '11', addons: [{name: maven}], opts: {b: 2, a: x}}]",
       "Addon maven version is not specified for runtime: {java 11 [{maven }] map[a:x b:2]}"},
      {"AddonWithoutName", Check::kRuntime, "runtime: [{language: java, version: '11', addons: [{version: '2'}]}]",
       "Addon name is not specified for runtime: {java 11 [{ 2}] map[]}"},
      // Appium and tunnel references.
      {"AppiumBadMatrixValue", Check::kAppium, "appium: $useAppium\nmatrix: {useAppium: ['true', 'yes']}",
       "Invalid value 'yes' for matrix variable 'useAppium'"},
      {"AppiumCombined", Check::kAppium,
       "appium: $useAppium\ncombineTasksInMatrixMode: true\nmatrix: {useAppium: ['true']}",
       "$* not supported for non-TestSuites keys when 'CombineTasksInMatrixMode'==true"},
      {"AppiumMissingKey", Check::kAppium, "appium: $useAppium\nmatrix: {os: [win]}",
       "Matrix variable 'useAppium' not found"},
      {"AppiumEmptyKey", Check::kAppium, "appium: $useAppium\nmatrix: {useAppium: []}",
       "Matrix variable 'useAppium' is empty"},
      {"Tunnel", Check::kTunnel, "tunnel: $tunnelFlag",
       "Invalid value for tunnel: '$tunnelFlag' , requires bool value or define env variable"},
      // Framework arguments (paths relative to tests/fixtures/validate/project).
      {"NoFrameworkName", Check::kFramework, "framework: {discoveryMode: local}",
       "framework name is required under framework directive Version: 0.2"},
      {"DiscoveryModeCase", Check::kFramework, "framework: {name: ios/xcui, discoveryMode: Local}",
       "Invalid discovery mode provided in framework directive"},
      {"XcuiMissingApp", Check::kFramework, "framework: {name: ios/xcui, args: {appPath: missing.ipa}}",
       "Invalid App Path provided"},
      {"XcuiAppMissingBesideTarget", Check::kFramework,
       "framework: {name: ios/xcui, args: {appPath: ../no-such-app.ipa}}",
       "Invalid App Path provided"},
      {"XcuiNoApp", Check::kFramework, "framework: {name: ios/xcui, args: {devices: [d]}}",
       "AppPath or AppId is required in case of real devices"},
      {"XcuiMissingSuite", Check::kFramework,
       "framework: {name: ios/xcui, args: {appPath: app.ipa, testSuitePath: missing.ipa}}",
       "Invalid TestSuite Path provided"},
      {"XcuiSuiteMissingBesideTarget", Check::kFramework,
       "framework: {name: ios/xcui, args: {appId: a1, testSuitePath: sub/../../no-such-suite.ipa}}",
       "Invalid TestSuite Path provided"},
      {"XcuiNoSuite", Check::kFramework, "framework: {name: ios/xcui, args: {appId: a1}}",
       "TestSuiteAppPath or TestSuiteAppId is required in case of real devices"},
      {"XcuiMissingPlan", Check::kFramework,
       "framework: {name: ios/xcui, args: {appId: a1, testSuiteAppId: s1, xcTestPlanPath: none.xctestplan}}",
       "Invalid XcTestPlan Path provided"},
      {"XcuiStrategyCase", Check::kFramework,
       "framework: {name: ios/xcui, args: {appId: a, testSuiteAppId: s, devices: [d],"
       " shards: {mappings: [{strategy: Only-Testing, values: [A/t]}]}}}",
       "Invalid Strategy provided for sharding"},
      {"XcuiEmptyShard", Check::kFramework,
       "framework: {name: ios/xcui, args: {appId: a, testSuiteAppId: s, devices: [d], shards: {mappings: [{name: x}]}}}",
       "Values in shard mappings cannot be empty"},
      {"XcuiNoDevices", Check::kFramework, "framework: {name: ios/xcui, args: {appId: a, testSuiteAppId: s}}",
       "Devices cannot be empty in case of XCUI framework"},
      {"EspressoNoApp", Check::kFramework, "framework: {name: android/espresso, args: {testSuiteAppId: s}}",
       "AppPath or AppId is required in case of real devices"},
      {"EspressoNoSuite", Check::kFramework, "framework: {name: android/espresso, args: {appPath: app.ipa}}",
       "TestSuiteAppPath or TestSuiteAppId is required in case of real devices"},
      {"EspressoNoDevices", Check::kFramework, "framework: {name: android/espresso, args: {appId: a, testSuiteAppId: s}}",
       "Devices cannot be empty in case of Espresso framework"},
      {"AppiumOS", Check::kFramework, "runson: win\nframework: {name: appium}",
       "Invalid OS provided. Valid values - ios, android, linux"},
      {"AppiumOnWithAnyName", Check::kFramework, "runson: mac\nappium: true\nframework: {name: selenium}",
       "Invalid OS provided. Valid values - ios, android, linux"},
      {"AppiumMissingApp", Check::kFramework, "runson: android\nframework: {name: appium, args: {appPath: x.apk}}",
       "Invalid App Path provided"},
      {"AppiumReservation", Check::kFramework,
       "runson: android\nframework: {name: appium, args: {reservation: true, mobileDC: true}}",
       "Reservation is only supported for dynamic allocation"},
      {"AppiumRegionCase", Check::kFramework, "runson: android\nframework: {name: appium, args: {region: US}}",
       "Invalid Region provided. Valid values - us, eu, ap"},
      {"RawNoPlatform", Check::kFramework, "runson: android\nframework: {name: raw}",
       "PlatformName is required in case of raw framework"},
      {"RawOS", Check::kFramework, "runson: mac\nframework: {name: raw, args: {platformName: android}}",
       "Invalid OS provided. Valid values - ios, android or linux"},
      {"RawRegion", Check::kFramework, "runson: ios\nframework: {name: raw, args: {platformName: ios, region: in}}",
       "Invalid Region provided. Valid values - us, eu, ap"},
      // Platform configuration (plain texts; the full validation wraps them).
      {"NoPlatform", Check::kCaps, "platformConfig: {platform: []}", "no platform provided", false},
      {"DeviceWithoutOS", Check::kCaps, "platformConfig: {platform: [{deviceName: Pixel 7}]}",
       "os is required for web app automation", false},
      {"AndroidWithoutDevice", Check::kCaps, "platformConfig: {platform: [{os: android}]}",
       "deviceName is required for mobile app automation", false},
      {"DeviceOnDesktopOS", Check::kCaps, "platformConfig: {platform: [{os: win, deviceName: X}]}",
       "deviceName is only supported for android and ios", false},
      {"DeviceBrowser", Check::kCaps,
       "platformConfig: {platform: [{os: ios, deviceName: iPhone 14, browserName: Safari}]}",
       "web app automation is only supported for chrome", false},
      {"DeviceBrowserVersion", Check::kCaps,
       "platformConfig: {platform: [{os: android, deviceName: Pixel 7, browserVersion: '120'}]}",
       "browserVersion is not supported for deviceName", false},
      {"PlatformsWithMatrixOS", Check::kCaps, "matrix: {os: [win]}\nplatformConfig: {platform: [{os: win}]}",
       "matrix.os is not supported with platformConfig", false},
      {"UnknownOSAlias", Check::kCaps, "platformConfig: {platform: [{os: ubuntu}]}",
       "invalid OS provided: ubuntu for platform - {ubuntu      false false map[]}. "
       "Valid OS list - [android ios linux mac mac12 mac13 win win11]",
       false},
      // Region configuration.
      {"RegionEmpty", Check::kRegion, "regionConfig: [{os: win}]",
       "error validating region config: region is empty", false},
      {"RegionOSEmpty", Check::kRegion, "regionConfig: [{region: eastus}]",
       "error validating region config: OS is empty", false},
      {"RegionDuplicateOS", Check::kRegion, "regionConfig: [{region: eastus, os: win}, {region: centralus, os: win}]",
       "error validating region config: duplicate OS win found in region config", false},
      {"RegionOnPrem", Check::kRegion, "regionConfig: {storage: {enabled: true, region: eastus}}",
       "error validating region config: region config is not supported in on-premises environment", false, true},
      {"RegionNot200", Check::kRegion, "regionConfig: [{region: eastus, os: win}]",
       "failed to fetch region queue. Please try again later or remove region config", false, false, 404},
      {"RegionNoData", Check::kRegion, "regionConfig: [{region: eastus, os: win}]",
       "failed to fetch region queue. Please try again later or remove region config", false, false, 200,
       R"({"message":"none"})"},
      {"RegionBadJson", Check::kRegion, "regionConfig: [{region: eastus, os: win}]",
       "failed to fetch region queue. Please try again later or remove region config", false, false, 200, "{oops"},
      {"RegionPlatform", Check::kRegion, "regionConfig: [{region: eastus, os: win, platform: gcp}]",
       "platform gcp is not supported for region config", false},
      {"RegionCaseKept", Check::kRegion, "regionConfig: [{region: EastUS, os: win}]",
       "region EastUS is not supported for platform azure", false},
      {"RegionOS", Check::kRegion, "regionConfig: [{region: eastus, os: solaris}]",
       "os solaris is not supported for region eastus", false},
      {"StorageRegionEmpty", Check::kRegion, "regionConfig: {storage: {enabled: true}}", "storage region is empty",
       false},
      {"StorageRegionUnknown", Check::kRegion, "regionConfig: {storage: {enabled: true, region: WestUS}}",
       "region westus is not supported for platform azure", false},
      {"StorageNotInRegion", Check::kRegion, "regionConfig: {storage: {enabled: true, region: centralus}}",
       "storage is not supported for region centralus", false},
  };
  // Returned by reference to the static, so ValuesIn copies rows out of storage that lives for the
  // whole run.
  return cases;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "u";
    cfg_.Key = "k";
    // Resets the capabilitiesmanager alias state before each case, and again in TearDown, so
    // UnknownOSAlias sees exactly the built-in OS list.
    capabilitiesmanager::ResetOSAliases();
  }
  void TearDown() override {
    seam_.reset();
    capabilitiesmanager::ResetOSAliases();
  }
  // The stand-in's path for a job API route.
  std::string TovaldPath(const std::string& route) {
    // Cutting off the server's base URL leaves the route in the form svc_.Set and the request log
    // use.
    return global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size()) + route;
  }

  // Sends the decoded record, or the right part of it, to the validator chosen by c.check and
  // returns that validator's error unchanged, so GivesTheExactText sees the raw result, not the
  // wrapped one.
  errs::error Run(const RefusalCase& c, models::BriselYamlConfig& rec) {
    switch (c.check) {
      case Check::kDiscovery: return validateTestDiscovery(rec, &log_);
      case Check::kTestType: return validateTestType(rec.TestType);
      // A new OSCheck per case means each OS case fetches the catalogue for itself.
      case Check::kOS: return OSCheck(cfg_, &log_).fetchOS(rec);
      case Check::kRuntime: return ValidateRuntime(rec.Runtime);
      case Check::kAppium: return ValidateAppium(rec);
      case Check::kTunnel: return ValidateTunnel(rec.Tunnel);
      // The framework checks resolve relative paths against the fixture project. For example,
      // "../no-such-app.ipa" points beside that directory, where no such file exists.
      case Check::kFramework: return validateFramework(rec, {kFixtures + "/project", true});
      case Check::kCaps: return capabilitiesmanager::CapabilitiesManager(cfg_, &log_, nullptr).Validate(rec);
      case Check::kRegion:
        // Each region case sets the flag itself, so a value left by an earlier case never carries
        // into a later region check.
        global::IsOnPrem = c.onprem;
        // Region validation gets its own retrying client with a 60-second limit and asks the queue
        // route for the region list.
        return regionmanager::Region(cfg_, &log_, httpclient::GetRetriableClient(std::chrono::seconds(60)))
            .Validate(core::Context::Background(), rec.RegionConfig);
    }
    // Reached only if c.check holds a value outside the enum. Returning no error makes the case
    // fail at the ASSERT_TRUE that follows.
    return nullptr;
  }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
};

TEST_P(Refusal, GivesTheExactText) {
  const RefusalCase& c = GetParam();
  // Both routes are registered for every case, so a validator that asks for either one gets a
  // reply whatever check the case targets.
  svc_.Set("GET", TovaldPath("/v1.0/os-versions-and-platform-config"), Reply(200, kRefusalOSList));
  svc_.Set("GET", TovaldPath("/v1.0/queues/infra"),
           Reply(c.queueStatus, c.queueBody.empty() ? kQueues : c.queueBody));
  models::BriselYamlConfig rec = models::NewBriselYamlConfig();
  // The YAML must decode cleanly, so any error that follows comes from the validator and not from
  // parsing.
  ASSERT_FALSE(models::DecodeYamlInto(c.yaml, rec)) << c.yaml;

  errs::error err = Run(c, rec);
  ASSERT_TRUE(err) << "accepted: " << c.yaml;
  // Coded refusals are compared on Code and on Message, with the "Invalid yaml content: " prefix
  // added back. Plain ones must not be coded at all and are compared on their whole text.
  if (c.coded) {
    const errs::Err* e = errs::AsErr(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->Code, "ERR::YML::VAL");
    EXPECT_EQ(e->Message, "Invalid yaml content: " + c.want);
  } else {
    EXPECT_EQ(errs::AsErr(err), nullptr);
    EXPECT_EQ(err.Text(), c.want);
  }
}

// The lambda names each instance after its case, and PrintTo above makes the case print the same
// way in failure reports.
INSTANTIATE_TEST_SUITE_P(Validators, Refusal, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cindral::yamlconfigmanager
