// The value of "framework" with its arguments, and the Cypress options of "cypressOps".
#pragma once

#include "pkg/core/models/nested_records.h"

namespace cindral::models {

// One entry of the "mappings" list under framework.args "shards". The record keeps Strategy as
// plain text and does not restrict its value itself.
struct ShardMap {
  std::string Name;
  std::string Strategy;  // "only-testing" or "skip-testing"
  StringList Values;
  // Every record here lists its keys the same way: each v call passes a key spec (the document
  // key, then any flags such as kOmit) and a pointer to the member it fills. A member left out of
  // Fields is never handed to the visitor, so adding a member needs a matching v call.
  template <class V> static void Fields(V&& v) {
    v({"name"}, &ShardMap::Name);
    v({"strategy"}, &ShardMap::Strategy);
    v({"values"}, &ShardMap::Values);
  }
  // Defaulted equality compares members in declaration order, so every member type, nested records
  // included, must itself support ==.
  bool operator==(const ShardMap&) const = default;
};

// Wraps the list so its document shape is an object with a "mappings" key rather than a bare list.
struct Sharding {
  std::vector<ShardMap> Mappings;
  template <class V> static void Fields(V&& v) { v({"mappings"}, &Sharding::Mappings); }
  bool operator==(const Sharding&) const = default;
};

// One filter condition. Type, Values and Conjunction are held as text and text lists, and nothing
// in this record checks them.
struct Attribute {
  std::string Type;
  StringList Values;
  std::string Conjunction;
  template <class V> static void Fields(V&& v) {
    v({"type"}, &Attribute::Type);
    v({"values"}, &Attribute::Values);
    v({"conjunction"}, &Attribute::Conjunction);
  }
  bool operator==(const Attribute&) const = default;
};

struct Filter {
  std::vector<Attribute> Attributes;
  template <class V> static void Fields(V&& v) { v({"attributes"}, &Filter::Attributes); }
  bool operator==(const Filter&) const = default;
};

// Options under framework.args "networkLogsOptions". CaptureContent starts false, and both host
// lists start empty.
struct NetworkLogsOptions {
  bool CaptureContent = false;
  StringList ExcludeHosts;
  StringList IncludeHosts;
  template <class V> static void Fields(V&& v) {
    v({"captureContent"}, &NetworkLogsOptions::CaptureContent);
    v({"excludeHosts"}, &NetworkLogsOptions::ExcludeHosts);
    v({"includeHosts"}, &NetworkLogsOptions::IncludeHosts);
  }
  bool operator==(const NetworkLogsOptions&) const = default;
};

// Visual-testing options; "cropStatusBar" is true when a job file leaves it out.
struct GlimraFrameworkArgs {
  std::string Project;
  std::string Build;
  // std::optional lets the record tell a missing key from an explicit false, which a plain bool
  // like CropNavigationBar cannot.
  std::optional<bool> CropStatusBar;
  bool CropNavigationBar = false;
  bool Baseline = false;
  template <class V> static void Fields(V&& v) {
    v({"project"}, &GlimraFrameworkArgs::Project);
    v({"build"}, &GlimraFrameworkArgs::Build);
    v({"cropStatusBar"}, &GlimraFrameworkArgs::CropStatusBar);
    v({"cropNavigationBar"}, &GlimraFrameworkArgs::CropNavigationBar);
    // Baseline is the only key of this record flagged kOmit.
    v({"baseline", kOmit}, &GlimraFrameworkArgs::Baseline);
  }
  bool operator==(const GlimraFrameworkArgs&) const = default;
};

// Everything under framework.args. Framework holds it as std::optional under the key "args", so
// readers must check has_value before touching any field.
struct FrameworkArgs {
  std::string AppPath;
  std::string TestSuitePath;
  std::string XcTestPlanPath;
  Sharding Shards;
  Filter Filters;
  StringList Devices;
  std::string DeviceSelectionStrategy;
  std::string AppID;
  std::string TestSuiteAppID;
  std::string XcTestPlanID;
  // The std::optional<bool> members have three states (absent, true, false). The plain bools start
  // false and cannot show absence.
  std::optional<bool> Video;
  std::optional<bool> DeviceLog;
  bool NetworkLog = false;
  bool Network = false;
  std::string BuildName;
  std::string Build;
  bool PrivateCloud = false;
  bool DedicatedProxy = false;
  std::string GeoLocation;
  std::string CustomID;
  std::string AppURL;
  std::string TestSuiteURL;
  std::string AppName;
  std::string TestSuiteAppName;
  std::string Region;
  StringListMap ReducedFilters;
  std::optional<bool> Reservation;
  bool DisableAnimation = false;
  bool ClearPackageData = false;
  bool SingleRunnerInvocation = false;
  std::optional<bool> GlobalHTTPProxy;
  bool SkipXMLOnRun = false;
  bool SkipInstall = false;
  bool DisableReleaseDevice = false;
  std::string PlatformName;
  std::optional<bool> IsRealMobile;
  bool AvoidAppLaunch = false;
  // Held as a 64-bit integer that starts at 0.
  std::int64_t QueueTimeout = 0;
  bool UninstallPreviousBuild = false;
  std::string Language;
  std::string Locale;
  bool PreservedDevice = false;
  std::string FixedIP;
  std::optional<bool> ResignApp;
  bool MinorOsVersion = false;
  bool PlaywrightRD = false;
  std::optional<bool> MobileDC;
  bool SkipUninstallPreviousBuild = false;
  bool IsVirtualDevice = false;
  bool MitmProxy = false;
  bool NetworkHar = false;
  bool Artifacts = false;
  StringList OtherApps;
  AnyMap CustomData;
  std::optional<GlimraFrameworkArgs> GlimraCaps;
  bool DarkMode = false;
  bool TestRemarks = false;
  bool AutoGrantPermissions = false;
  // The models:: prefix is needed because the member shares its type's name. An unqualified type
  // name here would change meaning once the member is declared, which the language does not allow.
  // The same holds for other records below that name a member after its type.
  models::NetworkLogsOptions NetworkLogsOptions;
  bool EnableResultBundle = false;
  bool EnableBluetooth = false;
  std::string NetworkProfile;
  StringList UploadMedia;
  bool Visual = false;
  StringMap Location;
  bool EnableWifi = false;

  // Key names do not always match member names: "appId" fills AppID, and "glimra" fills
  // GlimraCaps. Trace a document field by its key string, not by member name.
  template <class V> static void Fields(V&& v) {
    using S = FrameworkArgs;
    // appPath, testSuitePath and devices are the only keys of this record marked kRequiredJson.
    v({"appPath", kRequiredJson}, &S::AppPath);
    v({"testSuitePath", kRequiredJson}, &S::TestSuitePath);
    v({"xcTestPlanPath"}, &S::XcTestPlanPath);
    v({"shards"}, &S::Shards);
    v({"filters"}, &S::Filters);
    v({"devices", kRequiredJson}, &S::Devices);
    v({"deviceSelectionStrategy"}, &S::DeviceSelectionStrategy);
    v({"appId"}, &S::AppID);
    v({"testSuiteAppId"}, &S::TestSuiteAppID);
    v({"xcTestPlanId"}, &S::XcTestPlanID);
    // Every key from video through globalHttpProxy carries kOmit. Later keys mix no flag, kOmit
    // and kOmitJson, so pick the flag deliberately when adding one.
    v({"video", kOmit}, &S::Video);
    v({"deviceLog", kOmit}, &S::DeviceLog);
    v({"networkLog", kOmit}, &S::NetworkLog);
    v({"network", kOmit}, &S::Network);
    v({"buildName", kOmit}, &S::BuildName);
    v({"build", kOmit}, &S::Build);
    v({"privateCloud", kOmit}, &S::PrivateCloud);
    v({"dedicatedProxy", kOmit}, &S::DedicatedProxy);
    v({"geoLocation", kOmit}, &S::GeoLocation);
    v({"customId", kOmit}, &S::CustomID);
    v({"appUrl", kOmit}, &S::AppURL);
    v({"testSuiteUrl", kOmit}, &S::TestSuiteURL);
    v({"appName", kOmit}, &S::AppName);
    v({"testSuiteAppName", kOmit}, &S::TestSuiteAppName);
    v({"region", kOmit}, &S::Region);
    v({"reducedFilters", kOmit}, &S::ReducedFilters);
    v({"reservation", kOmit}, &S::Reservation);
    v({"disableAnimation", kOmit}, &S::DisableAnimation);
    v({"clearPackageData", kOmit}, &S::ClearPackageData);
    v({"singleRunnerInvocation", kOmit}, &S::SingleRunnerInvocation);
    v({"globalHttpProxy", kOmit}, &S::GlobalHTTPProxy);
    v({"skipXMLOnRun"}, &S::SkipXMLOnRun);
    v({"skipInstall"}, &S::SkipInstall);
    v({"disableReleaseDevice"}, &S::DisableReleaseDevice);
    v({"platformName"}, &S::PlatformName);
    v({"isRealMobile"}, &S::IsRealMobile);
    v({"avoidAppLaunch"}, &S::AvoidAppLaunch);
    v({"queueTimeout"}, &S::QueueTimeout);
    v({"uninstallPreviousBuild", kOmitJson}, &S::UninstallPreviousBuild);
    v({"language", kOmitJson}, &S::Language);
    v({"locale", kOmitJson}, &S::Locale);
    v({"preservedDevice", kOmitJson}, &S::PreservedDevice);
    v({"fixedIP", kOmitJson}, &S::FixedIP);
    v({"resignApp", kOmit}, &S::ResignApp);
    v({"minorOsVersion", kOmitJson}, &S::MinorOsVersion);
    v({"playwrightRD"}, &S::PlaywrightRD);
    v({"mobileDC"}, &S::MobileDC);
    v({"skipUninstallPreviousBuild", kOmitJson}, &S::SkipUninstallPreviousBuild);
    v({"isVirtualDevice"}, &S::IsVirtualDevice);
    v({"mitmProxy"}, &S::MitmProxy);
    v({"networkHar"}, &S::NetworkHar);
    v({"artifacts"}, &S::Artifacts);
    v({"otherApps"}, &S::OtherApps);
    v({"customData"}, &S::CustomData);
    // The key is "glimra" and the type is GlimraFrameworkArgs. The CypressOps member of the same
    // name uses the key "glimraCaps" and the separate GlimraCaps record.
    v({"glimra"}, &S::GlimraCaps);
    v({"darkMode"}, &S::DarkMode);
    v({"testRemarks"}, &S::TestRemarks);
    v({"autoGrantPermissions"}, &S::AutoGrantPermissions);
    v({"networkLogsOptions"}, &S::NetworkLogsOptions);
    v({"enableResultBundle", kOmitJson}, &S::EnableResultBundle);
    v({"enableBluetooth"}, &S::EnableBluetooth);
    v({"networkProfile", kOmit}, &S::NetworkProfile);
    v({"uploadMedia", kOmit}, &S::UploadMedia);
    v({"visual", kOmit}, &S::Visual);
    v({"location", kOmit}, &S::Location);
    v({"enableWifi", kOmit}, &S::EnableWifi);
  }
  bool operator==(const FrameworkArgs&) const = default;
};

// One browser entry of additional_args "browsers". DesiredCapability maps capability names to text
// values only.
struct Browser {
  std::string Name;
  std::string Version;
  StringMap DesiredCapability;
  StringList Os;
  template <class V> static void Fields(V&& v) {
    v({"name"}, &Browser::Name);
    v({"version"}, &Browser::Version);
    v({"desiredCapability"}, &Browser::DesiredCapability);
    v({"os"}, &Browser::Os);
  }
  bool operator==(const Browser&) const = default;
};

// All four plan switches are held as strings, not booleans.
struct PlanFeatures {
  std::string Pdf;
  std::string PieChart;
  std::string Email;
  std::string ProvarManager;
  template <class V> static void Fields(V&& v) {
    v({"pdf"}, &PlanFeatures::Pdf);
    v({"pieChart"}, &PlanFeatures::PieChart);
    v({"email"}, &PlanFeatures::Email);
    v({"provarManager"}, &PlanFeatures::ProvarManager);
  }
  bool operator==(const PlanFeatures&) const = default;
};

// Build settings under additional_args "build". StopTestRunOnError and ExcludeCallableTestCases
// are strings, so their values stay as text rather than flags.
struct Build {
  std::string SecretsPassword;
  std::string TestEnvironment;
  std::string SalesforceMetadataCache;
  std::string TestOutputlevel;
  std::string StopTestRunOnError;
  std::optional<models::PlanFeatures> PlanFeatures;
  std::string ExcludeCallableTestCases;
  template <class V> static void Fields(V&& v) {
    v({"secretsPassword"}, &Build::SecretsPassword);
    v({"testEnvironment"}, &Build::TestEnvironment);
    v({"salesforceMetadataCache"}, &Build::SalesforceMetadataCache);
    v({"testOutputlevel"}, &Build::TestOutputlevel);
    v({"stopTestRunOnError"}, &Build::StopTestRunOnError);
    v({"planFeatures"}, &Build::PlanFeatures);
    v({"excludeCallableTestCases"}, &Build::ExcludeCallableTestCases);
  }
  bool operator==(const Build&) const = default;
};

// Extra framework settings. Build and MapCloudOptionToMVOption are std::optional and must be
// checked before use.
struct AdditionalArgs {
  bool GenerateBuild = false;
  std::string BuildFilePath;
  std::string DiscoveryLevel;
  std::string LicenseKeyName;
  std::string DiscoveryCommand;
  std::vector<Browser> Browsers;
  StringList Discovery;
  std::optional<models::Build> Build;
  bool ShardTests = false;
  std::string AntVersion;
  StringMap GlobalCapability;
  std::string RunnerCommand;
  std::string ProjectPath;
  std::optional<bool> MapCloudOptionToMVOption;
  template <class V> static void Fields(V&& v) {
    using S = AdditionalArgs;
    v({"generateBuild"}, &S::GenerateBuild);
    // The key is "buildFile" even though the member is BuildFilePath.
    v({"buildFile"}, &S::BuildFilePath);
    v({"discoveryLevel"}, &S::DiscoveryLevel);
    v({"licenseKeyName"}, &S::LicenseKeyName);
    v({"discoveryCommand"}, &S::DiscoveryCommand);
    v({"browsers"}, &S::Browsers);
    v({"discovery"}, &S::Discovery);
    v({"build"}, &S::Build);
    v({"shardTests"}, &S::ShardTests);
    v({"antVersion"}, &S::AntVersion);
    v({"globalCapability"}, &S::GlobalCapability);
    v({"runnerCommand"}, &S::RunnerCommand);
    v({"projectPath"}, &S::ProjectPath);
    // The only key of this record flagged kOmit.
    v({"mapCloudOptionToMVOption", kOmit}, &S::MapCloudOptionToMVOption);
  }
  bool operator==(const AdditionalArgs&) const = default;
};

// Tosca licence credentials; the key "user" fills UserName. Passwords in both Tosca records are
// held as plain strings.
struct ToscaLicense {
  std::string UserName;
  std::string Password;
  std::string CloudServerID;
  template <class V> static void Fields(V&& v) {
    v({"user"}, &ToscaLicense::UserName);
    v({"password"}, &ToscaLicense::Password);
    v({"cloudServerID"}, &ToscaLicense::CloudServerID);
  }
  bool operator==(const ToscaLicense&) const = default;
};

struct ToscaProject {
  std::string Type;
  std::string DB;
  std::string User;
  std::string Password;
  std::string BranchPrefix;
  std::string ConnectionString;
  template <class V> static void Fields(V&& v) {
    v({"type"}, &ToscaProject::Type);
    v({"db"}, &ToscaProject::DB);
    v({"user"}, &ToscaProject::User);
    v({"password"}, &ToscaProject::Password);
    v({"branchPrefix"}, &ToscaProject::BranchPrefix);
    v({"connectionString"}, &ToscaProject::ConnectionString);
  }
  bool operator==(const ToscaProject&) const = default;
};

// Tosca settings under framework "toscaArgs". License and Project are plain members, so they are
// present with default values even when the document has no such keys.
struct ToscaArgs {
  ToscaLicense License;
  ToscaProject Project;
  StringList Pre;
  StringMap ExecutionEntriesToList;
  std::string DiscoveryObject;
  std::string SplitOn;  // "executionList" or "executionEntry"
  std::string ProjectID;
  template <class V> static void Fields(V&& v) {
    v({"license"}, &ToscaArgs::License);
    v({"project"}, &ToscaArgs::Project);
    v({"pre"}, &ToscaArgs::Pre);
    // The key "executionEntryToList" fills ExecutionEntriesToList. The spellings differ, so
    // renaming the member leaves the document key unchanged.
    v({"executionEntryToList"}, &ToscaArgs::ExecutionEntriesToList);
    v({"discoveryObject"}, &ToscaArgs::DiscoveryObject);
    v({"splitOn"}, &ToscaArgs::SplitOn);
    v({"projectID"}, &ToscaArgs::ProjectID);
  }
  bool operator==(const ToscaArgs&) const = default;
};

// The value of the job's "framework" key: a name and flag lists, plus three std::optional argument
// blocks (args, additional_args, toscaArgs).
struct Framework {
  std::string Name;
  StringList Flags;
  StringList DiscoveryFlags;
  std::string DiscoveryMode;
  // Qualified with models:: for the same member-shares-type-name reason as NetworkLogsOptions
  // above.
  models::DiscoveryType DiscoveryType;
  StringList RunnerFlags;
  std::string WorkingDirectory;
  bool IsTestNGXMLSuite = false;
  bool DefaultReports = false;
  std::optional<FrameworkArgs> Args;
  std::optional<models::AdditionalArgs> AdditionalArgs;
  std::string LicenseKey;
  bool UserDefineDiscovery = false;
  std::optional<models::ToscaArgs> ToscaArgs;
  std::string Version;
  std::string DownloadURL;
  std::string BaseCommand;
  template <class V> static void Fields(V&& v) {
    using S = Framework;
    v({"name"}, &S::Name);
    v({"flags"}, &S::Flags);
    v({"discoveryFlags"}, &S::DiscoveryFlags);
    v({"discoveryMode"}, &S::DiscoveryMode);
    v({"discoveryType"}, &S::DiscoveryType);
    v({"runnerFlags"}, &S::RunnerFlags);
    v({"workingDirectory"}, &S::WorkingDirectory);
    v({"isTestNGXMLSuite"}, &S::IsTestNGXMLSuite);
    v({"defaultReports"}, &S::DefaultReports);
    v({"args", kOmit}, &S::Args);
    // "additional_args" is written with an underscore, unlike the camelCase keys around it.
    v({"additional_args"}, &S::AdditionalArgs);
    v({"licenseKey"}, &S::LicenseKey);
    // Two key spellings are listed for this one member.
    v({"userdefinediscovery", "UserDefineDiscovery"}, &S::UserDefineDiscovery);
    v({"toscaArgs"}, &S::ToscaArgs);
    v({"version"}, &S::Version);
    v({"downloadURL"}, &S::DownloadURL);
    v({"baseCommand"}, &S::BaseCommand);
  }
  bool operator==(const Framework&) const = default;
};

// Visual options nested inside CypressOps. Unlike GlimraFrameworkArgs, it keeps extra settings in
// the free-form GlimraOptions map.
struct GlimraCaps {
  std::string GlimraProjectName;
  std::string GlimraProjectKey;
  std::string GlimraBuildName;
  SafeBool GlimraBaseline;
  std::string GlimraCompare;
  AnyMap GlimraOptions;
  template <class V> static void Fields(V&& v) {
    v({"glimraProjectName"}, &GlimraCaps::GlimraProjectName);
    v({"glimraProjectKey"}, &GlimraCaps::GlimraProjectKey);
    v({"glimraBuildName"}, &GlimraCaps::GlimraBuildName);
    v({"glimraBaseline"}, &GlimraCaps::GlimraBaseline);
    v({"glimraCompare"}, &GlimraCaps::GlimraCompare);
    v({"glimraOptions"}, &GlimraCaps::GlimraOptions);
  }
  bool operator==(const GlimraCaps&) const = default;
};

// Cypress options; keys the record does not know are kept in AdditionalCapabilities.
struct CypressOps {
  std::string Build;
  StringList Tags;
  SafeBool Network;
  StringList BuildTags;
  std::string GeoLocation;
  std::string Name;
  SafeBool Performance;
  SafeBool DedicatedProxy;
  std::string GeoLocationVendor;
  SafeBool RunOnNx;
  // Not std::optional, so every CypressOps carries a GlimraCaps, holding default values when the
  // document gives none.
  models::GlimraCaps GlimraCaps;
  SafeBool Har;
  SafeBool FullHar;
  SafeBool Accessibility;
  std::string AccessibilityWcagVersion;
  SafeBool AccessibilityBestPractice;
  SafeBool AccessibilityNeedsReview;
  std::string ProjectName;
  std::string ProjectKey;
  SafeBool ProjectAutoCreate;
  std::string ReporterConfigFile;
  AnyMap AdditionalCapabilities;
  template <class V> static void Fields(V&& v) {
    using S = CypressOps;
    v({"build"}, &S::Build);
    v({"tags"}, &S::Tags);
    v({"network"}, &S::Network);
    v({"buildTags"}, &S::BuildTags);
    v({"geoLocation"}, &S::GeoLocation);
    v({"name"}, &S::Name);
    v({"performance"}, &S::Performance);
    v({"dedicatedProxy"}, &S::DedicatedProxy);
    v({"geoLocationVendor"}, &S::GeoLocationVendor);
    v({"runOnNx"}, &S::RunOnNx);
    v({"glimraCaps"}, &S::GlimraCaps);
    v({"har"}, &S::Har);
    v({"fullHar"}, &S::FullHar);
    v({"accessibility"}, &S::Accessibility);
    v({"accessibilityWcagVersion"}, &S::AccessibilityWcagVersion);
    v({"accessibilityBestPractice"}, &S::AccessibilityBestPractice);
    v({"accessibilityNeedsReview"}, &S::AccessibilityNeedsReview);
    v({"projectName"}, &S::ProjectName);
    v({"projectKey"}, &S::ProjectKey);
    v({"projectAutoCreate"}, &S::ProjectAutoCreate);
    v({"reporterConfigFile"}, &S::ReporterConfigFile);
    // Two spellings are listed for this member, the all-lower-case one first.
    v({"additionalcapabilities", "additionalCapabilities"}, &S::AdditionalCapabilities);
  }
  bool operator==(const CypressOps&) const = default;
};

}  // namespace cindral::models
