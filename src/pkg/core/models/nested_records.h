// The records that the top-level keys of the job record hold (apart from the
// framework record and the region configuration). Each lists its fields once in
// Fields(); the codecs, emptiness and merge come from that list.
#pragma once

#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "yaml/any.h"
#include "yaml/fields.h"
#include "yaml/reference_bool.h"

namespace cindral::models {

using yaml::Any;
using yaml::AnyMap;
using yaml::FieldKey;
using yaml::kFlow;
using yaml::kInline;
using yaml::kInlineYaml;
using yaml::kOmit;
using yaml::kOmitJson;
using yaml::kOmitYaml;
using yaml::kRequiredJson;
using yaml::ReferenceBool;
using yaml::SafeBool;

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;
using StringListMap = std::map<std::string, std::vector<std::string>>;

// Named value types of the job file.
using Mode = std::string;  // "local", "remote"
using TestType = std::string;
using TriggerSource = std::string;  // "github_actions", "azure_pipeline", "CLI"
using DiscoveryType = std::string;
using PayloadPlatformType = std::string;  // "git", "projectLink", "realDevice"
using PerformanceType = std::string;      // "jmeter", "selenium"
using PerformancePlatform = std::string;
using ProjectType = std::string;  // "custom", "default", "jmeter"

// GlobalPost.Mode is compared with kModeLocal when deciding whether to fill the global e-mail.
inline constexpr const char* kModeLocal = "local";
inline constexpr const char* kModeRemote = "remote";
inline constexpr const char* kTriggerGithubActions = "github_actions";
inline constexpr const char* kTriggerAzurePipeline = "azure_pipeline";
inline constexpr const char* kTriggerCLI = "CLI";

// The archive kind handed to the archive step.
enum class DifferentialUploadType : int { kNone = 0, kDifferential = 1, kFullAfterFailure = 2 };

// Each Fields() calls the visitor once per member, with its key spec and member pointer, in the
// order listed.
struct BaseParams {
  StringList Yamls;
  // The only key, "yamls", is tagged kFlow.
  template <class V> static void Fields(V&& v) { v({"yamls", kFlow}, &BaseParams::Yamls); }
  bool operator==(const BaseParams&) const = default;
};

struct PreFeatures {
  StringList Commands;
  // Starts at 0 when maxRetries is absent.
  std::int64_t MaxRetries = 0;
  std::string Shell;
  std::string WorkingDirectory;
  template <class V> static void Fields(V&& v) {
    v({"commands", kFlow}, &PreFeatures::Commands);
    v({"maxRetries"}, &PreFeatures::MaxRetries);
    v({"shell"}, &PreFeatures::Shell);
    v({"workingDirectory"}, &PreFeatures::WorkingDirectory);
  }
  bool operator==(const PreFeatures&) const = default;
};

struct PostFeatures {
  StringList Commands;
  std::string Shell;
  std::string WorkingDirectory;
  template <class V> static void Fields(V&& v) {
    v({"commands", kFlow}, &PostFeatures::Commands);
    v({"shell"}, &PostFeatures::Shell);
    v({"workingDirectory"}, &PostFeatures::WorkingDirectory);
  }
  bool operator==(const PostFeatures&) const = default;
};

struct CommandWithName {
  std::string Command;
  std::string Name;
  template <class V> static void Fields(V&& v) {
    v({"command"}, &CommandWithName::Command);
    v({"name"}, &CommandWithName::Name);
  }
  bool operator==(const CommandWithName&) const = default;
};

struct BackgroundFeatures {
  // Unlike pre and post commands, each background command carries its own name.
  std::vector<CommandWithName> Commands;
  std::string Shell;
  std::string WorkingDirectory;
  template <class V> static void Fields(V&& v) {
    v({"commands"}, &BackgroundFeatures::Commands);
    v({"shell"}, &BackgroundFeatures::Shell);
    v({"workingDirectory"}, &BackgroundFeatures::WorkingDirectory);
  }
  bool operator==(const BackgroundFeatures&) const = default;
};

// Upload artefacts, partial reports and the global post step all reuse these options.
struct EmailOpts {
  StringList To;
  StringList MetaInfo;
  std::int64_t LinkValidity = 0;
  template <class V> static void Fields(V&& v) {
    v({"to"}, &EmailOpts::To);
    v({"metaInfo"}, &EmailOpts::MetaInfo);
    v({"linkValidity"}, &EmailOpts::LinkValidity);
  }
  // A plain member-wise copy.
  EmailOpts Clone() const { return *this; }
  // Only recipients count, so options with metaInfo or linkValidity but no "to" list are treated
  // as empty.
  bool IsEmpty() const { return To.empty(); }
  bool operator==(const EmailOpts&) const = default;
};

struct GlobalPostEmailOpts {
  EmailOpts Email;  // inline
  std::string TemplatePath;
  template <class V> static void Fields(V&& v) {
    // Tagged kInline under "email"; templatePath sits beside it.
    v({"email", kInline}, &GlobalPostEmailOpts::Email);
    v({"templatePath"}, &GlobalPostEmailOpts::TemplatePath);
  }
  // The inline e-mail options, without templatePath.
  EmailOpts Clone() const { return Email.Clone(); }
  // Empty exactly when the inline options have no recipients; TemplatePath is not considered.
  bool IsEmpty() const { return Email.IsEmpty(); }
  bool operator==(const GlobalPostEmailOpts&) const = default;
};

struct GlobalPre {
  std::string Mode;  // a Mode value
  PreFeatures Pre;  // inline: "commands", "maxRetries", "shell", "workingDirectory"
  bool Completed = false;
  std::string RunsOn;
  bool Cache = false;
  // Optional, so an absent yamlPath stays distinct from an empty one.
  std::optional<std::string> YAMLPath;
  std::string Type;
  std::string Location;
  template <class V> static void Fields(V&& v) {
    v({"mode"}, &GlobalPre::Mode);
    // The pre commands are tagged kInline under "preFeatures".
    v({"preFeatures", kInline}, &GlobalPre::Pre);
    v({"completed"}, &GlobalPre::Completed);
    v({"runson"}, &GlobalPre::RunsOn);
    v({"cache"}, &GlobalPre::Cache);
    v({"yamlPath"}, &GlobalPre::YAMLPath);
    v({"type"}, &GlobalPre::Type);
    v({"location"}, &GlobalPre::Location);
  }
  bool operator==(const GlobalPre&) const = default;
};

struct GlobalPost {
  std::string Mode;  // a Mode value
  PostFeatures Post;  // inline: "commands", "shell", "workingDirectory"
  bool Completed = false;
  std::string RunsOn;
  bool DownloadArtifacts = false;
  // PopulateGlobalPostEmailFromUploadArtifacts fills this field when it has no recipients and
  // DisableEmail is false.
  GlobalPostEmailOpts Email;
  bool DisableEmail = false;
  template <class V> static void Fields(V&& v) {
    v({"mode"}, &GlobalPost::Mode);
    v({"postFeatures", kInline}, &GlobalPost::Post);
    v({"completed"}, &GlobalPost::Completed);
    v({"runson"}, &GlobalPost::RunsOn);
    v({"downloadArtifacts"}, &GlobalPost::DownloadArtifacts);
    v({"email"}, &GlobalPost::Email);
    v({"disableEmail"}, &GlobalPost::DisableEmail);
  }
  bool operator==(const GlobalPost&) const = default;
};

// The value of "beforeAll" and "afterAll": the same fields, decoders of their own
// (they accept a second written form and keep only some keys).
struct GlobalPre_ : GlobalPre {
  // Equality also compares every inherited GlobalPre field.
  bool operator==(const GlobalPre_&) const = default;
};
struct GlobalPost_ : GlobalPost {
  // Equality also compares every inherited GlobalPost field.
  bool operator==(const GlobalPost_&) const = default;
};

// The second written form of beforeAll/afterAll; read by their decoders only.
struct Local {
  StringList Commands;
  // Commands are not tagged kFlow here, unlike PreFeatures.
  template <class V> static void Fields(V&& v) { v({"commands"}, &Local::Commands); }
  bool operator==(const Local&) const = default;
};
// Carries a location and a type next to its commands.
struct BeforeAll {
  std::string Location;
  std::string Type;
  models::Local Local;
  template <class V> static void Fields(V&& v) {
    v({"location"}, &BeforeAll::Location);
    v({"type"}, &BeforeAll::Type);
    v({"local"}, &BeforeAll::Local);
  }
  bool operator==(const BeforeAll&) const = default;
};
// Holds only the commands.
struct AfterAll {
  models::Local Local;
  template <class V> static void Fields(V&& v) { v({"local"}, &AfterAll::Local); }
  bool operator==(const AfterAll&) const = default;
};

struct UploadArtefactsStruct {
  // A '$' here may name a matrix key; HasVariableArtefactName checks this.
  std::string Name;
  // The plan prints a one-item path on the same line as the name, and a longer list one path per
  // line.
  StringList Path;
  EmailOpts Email;
  template <class V> static void Fields(V&& v) {
    v({"name"}, &UploadArtefactsStruct::Name);
    v({"path"}, &UploadArtefactsStruct::Path);
    v({"email"}, &UploadArtefactsStruct::Email);
  }
  bool operator==(const UploadArtefactsStruct&) const = default;
};

struct PartialReportsOpts {
  std::string Type;
  std::string Location;
  std::string FrameWork;
  EmailOpts Email;
  std::string ConfigPath;
  std::string ConfigPathURL;
  template <class V> static void Fields(V&& v) {
    v({"type"}, &PartialReportsOpts::Type);
    v({"location"}, &PartialReportsOpts::Location);
    // The member FrameWork is read and written under "frameworkName".
    v({"frameworkName"}, &PartialReportsOpts::FrameWork);
    v({"email"}, &PartialReportsOpts::Email);
    v({"configPath"}, &PartialReportsOpts::ConfigPath);
    v({"configPathURL"}, &PartialReportsOpts::ConfigPathURL);
  }
  bool operator==(const PartialReportsOpts&) const = default;
};

// A list that a job file may also give as one mapping.
struct PartialReportsArray : std::vector<PartialReportsOpts> {
  using std::vector<PartialReportsOpts>::vector;
};

struct ErrorCategorizedReport {
  bool Enabled = false;
  template <class V> static void Fields(V&& v) { v({"enabled"}, &ErrorCategorizedReport::Enabled); }
  bool operator==(const ErrorCategorizedReport&) const = default;
};

struct RetryOptions {
  StringList ErrorRegexps;
  // The retry patterns are kept as plain texts.
  template <class V> static void Fields(V&& v) { v({"errorRegexps"}, &RetryOptions::ErrorRegexps); }
  bool operator==(const RetryOptions&) const = default;
};

struct Addons {
  std::string Name;
  std::string Version;
  template <class V> static void Fields(V&& v) {
    v({"name"}, &Addons::Name);
    v({"version"}, &Addons::Version);
  }
  bool operator==(const Addons&) const = default;
};

struct Runtime {
  std::string Language;
  std::string Version;
  std::vector<models::Addons> Addons;
  // Free-form options, kept as untyped values.
  AnyMap Opts;
  template <class V> static void Fields(V&& v) {
    v({"language"}, &Runtime::Language);
    v({"version"}, &Runtime::Version);
    v({"addons"}, &Runtime::Addons);
    v({"opts"}, &Runtime::Opts);
  }
  bool operator==(const Runtime&) const = default;
};

// A list that a job file may also give as one mapping.
struct Runtimes : std::vector<Runtime> {
  using std::vector<Runtime>::vector;
};

struct SourcePayload {
  PayloadPlatformType Platform;
  std::string Link;
  std::string Ref;
  std::string AccessToken;
  std::string Commit;
  std::optional<bool> VerifySSL;
  std::string GitProvider;
  bool UseTunnel = false;
  bool UseAuth = false;
  template <class V> static void Fields(V&& v) {
    // Every field here gives a second key spelling and is tagged kOmitYaml.
    v({"platform", "Platform", kOmitYaml}, &SourcePayload::Platform);
    v({"link", "Link", kOmitYaml}, &SourcePayload::Link);
    v({"ref", "Ref", kOmitYaml}, &SourcePayload::Ref);
    v({"accessToken", "AccessToken", kOmitYaml}, &SourcePayload::AccessToken);
    v({"commit", "Commit", kOmitYaml}, &SourcePayload::Commit);
    // Optional; the plan prints an absent value as true.
    v({"verifySSL", "VerifySSL", kOmitYaml}, &SourcePayload::VerifySSL);
    v({"gitProvider", "GitProvider", kOmitYaml}, &SourcePayload::GitProvider);
    v({"useTunnel", "UseTunnel", kOmitYaml}, &SourcePayload::UseTunnel);
    v({"useAuth", "UseAuth", kOmitYaml}, &SourcePayload::UseAuth);
  }
  bool operator==(const SourcePayload&) const = default;
};

struct Project {
  std::string ID;
  std::string Name;
  ProjectType Type;
  template <class V> static void Fields(V&& v) {
    v({"id"}, &Project::ID);
    v({"name"}, &Project::Name);
    v({"type"}, &Project::Type);
  }
  bool operator==(const Project&) const = default;
};

struct DifferentialUpload {
  bool Enabled = false;
  // Optional, so an absent ttlHours stays distinct from 0.
  std::optional<std::int64_t> TTLHours;
  bool ForcedDisabled = false;
  template <class V> static void Fields(V&& v) {
    v({"enabled"}, &DifferentialUpload::Enabled);
    v({"ttlHours"}, &DifferentialUpload::TTLHours);
    v({"forcedDisabled"}, &DifferentialUpload::ForcedDisabled);
  }
  bool operator==(const DifferentialUpload&) const = default;
};

struct DataJSONAttributeFilter {
  std::string Key;
  StringList Values;
  template <class V> static void Fields(V&& v) {
    v({"key"}, &DataJSONAttributeFilter::Key);
    v({"values"}, &DataJSONAttributeFilter::Values);
  }
  bool operator==(const DataJSONAttributeFilter&) const = default;
};

struct DataJSONFilters {
  std::vector<DataJSONAttributeFilter> Attributes;
  std::string Query;
  template <class V> static void Fields(V&& v) {
    v({"attributes"}, &DataJSONFilters::Attributes);
    v({"query"}, &DataJSONFilters::Query);
  }
  bool operator==(const DataJSONFilters&) const = default;
};

struct DataJSONBuilder {
  std::string Path;
  std::string Index;
  // Optional, so a builder without filters stays distinct from one with empty filters.
  std::optional<DataJSONFilters> Filters;
  template <class V> static void Fields(V&& v) {
    v({"path"}, &DataJSONBuilder::Path);
    v({"index"}, &DataJSONBuilder::Index);
    v({"filters"}, &DataJSONBuilder::Filters);
  }
  bool operator==(const DataJSONBuilder&) const = default;
};

struct FailFast {
  // The plan prints the fail-fast section only when this is set; Level is not printed.
  std::optional<std::int64_t> MaxFailFastTests;
  std::string Level;
  template <class V> static void Fields(V&& v) {
    v({"maxNumberOfTests", "MaxFailFastTests"}, &FailFast::MaxFailFastTests);
    v({"level", "Level"}, &FailFast::Level);
  }
  bool operator==(const FailFast&) const = default;
};

struct JMeterConfig {
  std::string Region;
  PerformancePlatform Platform;
  // These settings are optional, so an absent value stays distinct from zero or false.
  std::optional<std::int64_t> Users;
  std::optional<std::int64_t> Duration;
  std::optional<std::int64_t> Iterations;
  std::optional<std::int64_t> RampUp;
  std::optional<std::string> URL;
  std::optional<std::string> JMXFilepath;
  std::optional<bool> SplitCSV;
  template <class V> static void Fields(V&& v) {
    v({"region"}, &JMeterConfig::Region);
    v({"platform"}, &JMeterConfig::Platform);
    v({"users"}, &JMeterConfig::Users);
    v({"duration"}, &JMeterConfig::Duration);
    v({"iterations"}, &JMeterConfig::Iterations);
    v({"rampup"}, &JMeterConfig::RampUp);
    v({"url"}, &JMeterConfig::URL);
    v({"jmx"}, &JMeterConfig::JMXFilepath);
    v({"splitcsv"}, &JMeterConfig::SplitCSV);
  }
  bool operator==(const JMeterConfig&) const = default;
};

struct Performance {
  PerformanceType Type;
  std::optional<std::int64_t> Rate;
  std::optional<std::int64_t> Count;
  std::optional<std::string> TestNamePrefix;
  // Read and written under the key "jmeter".
  std::vector<JMeterConfig> JMeterConfigs;
  template <class V> static void Fields(V&& v) {
    v({"type"}, &Performance::Type);
    v({"rate"}, &Performance::Rate);
    v({"count"}, &Performance::Count);
    v({"testNamePrefix"}, &Performance::TestNamePrefix);
    v({"jmeter"}, &Performance::JMeterConfigs);
  }
  bool operator==(const Performance&) const = default;
};

struct Platform {
  std::string OS;
  std::string BrowserName;
  std::string BrowserVersion;
  std::string DeviceName;
  std::string PlatformOS;
  std::string PlatformVersion;
  bool IsRealDevice = false;
  bool IsAppAutomation = false;
  AnyMap Capabilities;  // every other key of the entry
  template <class V> static void Fields(V&& v) {
    v({"os", "OS"}, &Platform::OS);
    v({"browserName", "BrowserName"}, &Platform::BrowserName);
    v({"browserVersion", "BrowserVersion"}, &Platform::BrowserVersion);
    v({"deviceName", "DeviceName"}, &Platform::DeviceName);
    v({"platformOS", "PlatformOS"}, &Platform::PlatformOS);
    v({"platformVersion", "PlatformVersion"}, &Platform::PlatformVersion);
    v({"isRealDevice", "IsRealDevice"}, &Platform::IsRealDevice);
    v({"isAppAutomation", "IsAppAutomation"}, &Platform::IsAppAutomation);
    // Tagged kInlineYaml, with a second spelling "Capabilities".
    v({"capabilities", "Capabilities", kInlineYaml}, &Platform::Capabilities);
  }
  bool operator==(const Platform&) const = default;
};

// Capabilities common to all platforms (not the settings record).
struct Config {
  AnyMap Capabilities;
  template <class V> static void Fields(V&& v) {
    // Tagged the same way as the per-platform capabilities.
    v({"capabilities", "Capabilities", kInlineYaml}, &Config::Capabilities);
  }
  bool operator==(const Config&) const = default;
};

struct PlatformConfig {
  // Each entry is one target platform; Config holds what all entries share.
  std::vector<models::Platform> Platform;
  models::Config Config;
  template <class V> static void Fields(V&& v) {
    v({"platform", "Platform"}, &PlatformConfig::Platform);
    v({"config", "Config"}, &PlatformConfig::Config);
  }
  bool operator==(const PlatformConfig&) const = default;
};

struct BuildConfig {
  std::string BuildName;
  std::string BuildPrefix;
  template <class V> static void Fields(V&& v) {
    v({"buildName"}, &BuildConfig::BuildName);
    v({"buildPrefix"}, &BuildConfig::BuildPrefix);
  }
  bool operator==(const BuildConfig&) const = default;
};

struct DomainMapping {
  // Pairs a host name with an IP.
  std::string Host;
  std::string IP;
  template <class V> static void Fields(V&& v) {
    v({"host"}, &DomainMapping::Host);
    v({"ip"}, &DomainMapping::IP);
  }
  bool operator==(const DomainMapping&) const = default;
};

struct Execution {
  // Defaults to false when syncStart is absent.
  bool SyncStart = false;
  template <class V> static void Fields(V&& v) { v({"syncStart"}, &Execution::SyncStart); }
  bool operator==(const Execution&) const = default;
};

// The "config_file" of the job-creation reply: a JSON list of texts or one text.
struct ReportConfigArray : std::vector<std::string> {
  using std::vector<std::string>::vector;
};

// The stored project copy used by differential upload.
struct DefaultProjectConfig {
  std::string BasePath;
  std::string DigestPath;
  std::string DigestSASURL;
  template <class V> static void Fields(V&& v) {
    v({"basePath"}, &DefaultProjectConfig::BasePath);
    v({"digestPath"}, &DefaultProjectConfig::DigestPath);
    v({"digestSASURL"}, &DefaultProjectConfig::DigestSASURL);
  }
  // digestSASURL when basePath and digestPath are both set, else "".
  std::string GetDigestSASUrl() const {
    // For example, with basePath set and digestPath empty, the result is "" even when digestSASURL
    // is set.
    return (!BasePath.empty() && !DigestPath.empty()) ? DigestSASURL : std::string();
  }
  bool operator==(const DefaultProjectConfig&) const = default;
};

// The project record of the project service and of the reception reply.
struct ProjectDetails {
  std::string ID;
  std::string Name;
  std::string CreatedBy;
  std::string DexAddress;
  ProjectType Type;
  DefaultProjectConfig Default;  // inline
  template <class V> static void Fields(V&& v) {
    // id, created_by, dexAddress and type are tagged kOmit, but name is not.
    v({"id", kOmit}, &ProjectDetails::ID);
    v({"name"}, &ProjectDetails::Name);
    v({"created_by", kOmit}, &ProjectDetails::CreatedBy);
    v({"dexAddress", kOmit}, &ProjectDetails::DexAddress);
    v({"type", kOmit}, &ProjectDetails::Type);
    // Tagged kInline under "defaultProjectConfig".
    v({"defaultProjectConfig", kInline}, &ProjectDetails::Default);
  }
  std::string GetDigestSASUrl() const { return Default.GetDigestSASUrl(); }
  bool operator==(const ProjectDetails&) const = default;
};

// One host of the network scan.
struct NetworkScanInfo {
  // It has no Fields() list, unlike the other records here.
  std::string URL;
  std::string HostName;
  std::string SuccessMessage;
  std::string ErrorMessage;
  bool operator==(const NetworkScanInfo&) const = default;
};

}  // namespace cindral::models
