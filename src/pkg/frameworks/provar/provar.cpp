/*
 * Prepares Ant projects for the Provar test tool. Setup checks the framework record and fills in
 * its defaults. It then appends to the job's pre-directives the shell steps that download the tool
 * into ProvarHome and Ant into ant_latest. Outside quick-run mode it also rewrites the project's
 * build file into a copy beside it and sets a default discovery command. The execution command
 * later runs Ant on that copy with unit.test naming one test, and GetDiscoveryCommandAndArgs
 * returns the command that Setup stored. Setup mutates the shared framework and job records, so it
 * must run before the command getters.
 */
#include "pkg/frameworks/provar/provar.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <pugixml.hpp>
#include <sstream>

#include "pkg/core/leftovers.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"
#include "pkg/utils/xml_strict.h"
#include "platform/process.h"

namespace cindral::provar {
namespace {

constexpr std::string_view kDefaultAntVersion = "1.9.16";
constexpr std::string_view kDefaultBuildFile = "ANT/build.xml";
constexpr std::string_view kDefaultLicenseKeyName = "provarLicense";
constexpr std::string_view kLicensePropertyName = "license.path";
constexpr std::string_view kLicensePropertyValue = "../licenseCindral";
constexpr std::string_view kUnitTestPropertyName = "unit.test";
// An XPath for Run-Test-Case elements at any depth under a target element that lies anywhere below
// the root project element.
constexpr std::string_view kRunTestCasePath = "project//target//Run-Test-Case";

// Ant version to the path of its archive on the Apache download server.
const std::map<std::string, std::string, std::less<>>& AntVersions() {
  // Keys must match the job's Ant version exactly; validateFrameWork rejects any other version,
  // and getPreCommand appends the value to the Apache host.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"1.9.16", "//ant/binaries/apache-ant-1.9.16-bin.zip"},
      {"1.10.13", "//ant/binaries/apache-ant-1.10.13-bin.zip"},
  };
  return table;
}

// Provar versions whose archive carries two libraries that clash on the cloud machines.
bool NeedsLibraryCleanup(std::string_view version) { return version == "2.9.2.04" || version == "2.10.1.05"; }

// The file extension of a discovery type, or "" for an unknown one.
std::string_view TypeExtension(std::string_view type) {
  // These extensions are used both in the unit.test pattern and in the default discovery command.
  if (type == "plan") return "testinstance";
  if (type == "test") return "testcase";
  return {};
}

// A part of a version: a decimal integer (with an optional sign), else 0.
long long VersionPart(std::string_view part) {
  // "04" gives 4, while "1a", "-" and "" give 0; more than 18 digits also gives 0, which keeps the
  // value inside long long.
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 18) return 0;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The folder part of a job file's path, either separator counting: "ANT" for
// "ANT/build.xml", "." for a bare name.
std::string FolderOf(std::string_view path) {
  // "ANT\\build.xml" gives "ANT", and "/build.xml" gives "/".
  const std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return ".";
  if (sep == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, sep));
}

// Overwrites an existing attribute rather than adding a second one. The copy into a std::string is
// needed because a string_view need not be NUL-terminated.
void SetAttribute(pugi::xml_node node, const char* name, std::string_view value) {
  pugi::xml_attribute attr = node.attribute(name);
  if (!attr) attr = node.append_attribute(name);
  attr.set_value(std::string(value).c_str());
}

// Always appends a new element, even when a property with that name already exists.
void AppendProperty(pugi::xml_node project, std::string_view name, std::string_view value) {
  pugi::xml_node property = project.append_child("property");
  property.append_attribute("name").set_value(std::string(name).c_str());
  property.append_attribute("value").set_value(std::string(value).c_str());
}

}  // namespace

int compareVersion(std::string_view a, std::string_view b) {
  const std::vector<std::string> left = utils::Split(a, '.');
  const std::vector<std::string> right = utils::Split(b, '.');
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const long long x = VersionPart(left[i]);
    const long long y = VersionPart(right[i]);
    if (x != y) return x > y ? 1 : -1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() > right.size() ? 1 : -1;
}

std::string getBaseProvarVersion(std::string_view version) {
  if (utils::EqualFold(version, "latest") || utils::EqualFold(version, "latest_V3")) return std::string(version);
  const std::size_t last = version.rfind('.');
  return last == std::string_view::npos ? std::string() : std::string(version.substr(0, last));
}

provarFrameWork::provarFrameWork(models::Framework* framework, lumber::Logger* logger, config::Config* cfg,
                                 models::BriselYamlConfig* ymlCfg)
    : framework(framework), logger(logger), cfg(cfg), ymlCfg(ymlCfg) {}

errs::error provarFrameWork::Validate(const core::Context&) {
  if (ymlCfg->Appium.GetBoolValue()) return errs::New("appium framework not supported for provar framework");
  return nullptr;
}

errs::error provarFrameWork::DownloadAssets(const core::Context&, const std::map<std::string, std::string>&) {
  if (logger) logger->Debugf("Skipping download assets");
  return nullptr;
}

errs::Result<execute::CmdWithArgs> provarFrameWork::GetDiscoveryCommandAndArgs(const core::Context&) {
  execute::CmdWithArgs command;
  // Empty when there are no additional args; Setup fills in the command otherwise.
  if (framework->AdditionalArgs) command.Cmd = framework->AdditionalArgs->DiscoveryCommand;
  return command;
}

std::string provarFrameWork::GetExecutionCommand(const std::string&, bool) {
  const std::string buildFile = framework->AdditionalArgs ? framework->AdditionalArgs->BuildFilePath : std::string();
  // The test argument is ignored, and "$test" is left for the shell to expand. For the build file
  // "ANT/build.xml" the line changes into "ANT" and runs Ant on the copy that writeXMLtoFile
  // leaves there.
  return gofmt::Sprintf("cd %s ; ./ant_latest/apache-ant-1.9.16/bin/ant -f %s -Dunit.test=\"$test\"",
                        FolderOf(buildFile), kBuildCopyName);
}

errs::error provarFrameWork::Setup(const core::Context&, const std::string& target_dir) {
  // validateFrameWork defaults Version and AntVersion and proves that AdditionalArgs exists;
  // setDefaultValues, getPreCommand and the dereference below all depend on that.
  if (auto err = validateFrameWork()) return err;
  setDefaultValues();
  auto& commands = ymlCfg->PreDirectives.Commands;
  for (auto& command : getPreCommand()) commands.push_back(std::move(command));
  // Quick-run mode still gets the download steps but skips the build-file rewrite and the
  // discovery command.
  if (ymlCfg->QuickRunMode) return nullptr;

  models::AdditionalArgs& extra = *framework->AdditionalArgs;
  std::string relative = extra.BuildFilePath;
  // Backslashes are turned into slashes so a Windows-style job path splits into folders here.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  // Joined like a path of the job file: an absolute build file stays below the target.
  const std::string path = std::filesystem::path(target_dir + "/" + relative).lexically_normal().string();
  if (auto err = updateBuildXMLFile(path, extra.DiscoveryLevel, framework->DiscoveryType)) return err;

  // A discovery command from the job file is kept and marked as user-defined.
  if (!extra.DiscoveryCommand.empty()) {
    framework->UserDefineDiscovery = true;
    return nullptr;
  }
  const std::string_view ext = TypeExtension(framework->DiscoveryType);
  if (ext.empty()) return errs::ErrYmlVal("invalid discovery type mentioned for provar framework");
  // Runs on the cloud machines; locally the project's files are searched instead.
  extra.DiscoveryCommand = gofmt::Sprintf("FORFILES /S /P . /M *.%s /C \"cmd /c echo @relpath\"", ext);
  return nullptr;
}

errs::error provarFrameWork::validateFrameWork() {
  // AutoSplit is set before any check, so it stays on even when validation fails.
  ymlCfg->AutoSplit = true;
  if (framework->Name != "provar") return errs::ErrYmlVal("Invalid framework name");
  if (!framework->AdditionalArgs) return errs::ErrYmlVal("additional_args not defined");
  models::AdditionalArgs& extra = *framework->AdditionalArgs;
  if (extra.DiscoveryLevel == "file") {
    if (logger) logger->Debugf("file level is selected for test discovery");
  } else if (extra.DiscoveryLevel == "folder") {
    if (logger) logger->Debugf("folder level is selected for test discovery");
  } else {
    // An empty level logs its own error before the general one; both cases return the same error.
    if (extra.DiscoveryLevel.empty() && logger) logger->Errorf("no discovery level mentioned for provar framework");
    constexpr std::string_view invalid = "invalid discovery level mentioned for provar framework";
    if (logger) logger->Errorf("%s", invalid);
    return errs::ErrYmlVal(invalid);
  }
  if (framework->Version.empty()) framework->Version = "latest";
  if (extra.AntVersion.empty()) extra.AntVersion = kDefaultAntVersion;
  // Checked after the default is filled in, so an omitted Ant version always passes.
  if (!AntVersions().contains(extra.AntVersion)) {
    return errs::ErrYmlVal("ant version " + extra.AntVersion + " is not supported");
  }
  return nullptr;
}

void provarFrameWork::setDefaultValues() {
  models::AdditionalArgs& extra = *framework->AdditionalArgs;
  if (extra.BuildFilePath.empty()) extra.BuildFilePath = kDefaultBuildFile;
  if (extra.LicenseKeyName.empty()) extra.LicenseKeyName = kDefaultLicenseKeyName;
  if (framework->Version == "latest" || compareVersion(framework->Version, "2.12.2") >= 0) {
    extra.MapCloudOptionToMVOption = true;
  }
}

std::string provarFrameWork::buildDownloadURL(const std::string& version) {
  const bool fullVersion = version == "latest" || compareVersion(version, "2.11.3.11") == 1;
  const std::string folder = fullVersion ? version : getBaseProvarVersion(version);
  return global::ProvarDownloadHost() + gofmt::Sprintf("/%s/Provar_ANT_%s.zip", folder, version);
}

std::vector<std::string> provarFrameWork::getPreCommand() const {
  const std::string& version = framework->Version;
  const std::string& antVersion = framework->AdditionalArgs->AntVersion;
  // A download URL given in the job file takes the place of the built one.
  const std::string provarLink = framework->DownloadURL.empty() ? buildDownloadURL(version) : framework->DownloadURL;
  auto ant = AntVersions().find(antVersion);
  // An unknown Ant version would leave only the host, but validateFrameWork rejects such versions
  // before this runs.
  const std::string antLink = global::ApacheDownloadHost() + (ant == AntVersions().end() ? "" : ant->second);
  // Run in order: the tool's archive is unzipped into ProvarHome and Ant is moved to ant_latest.
  // The rewritten build file refers to ProvarHome as "../ProvarHome", and the execution command
  // runs Ant from ant_latest.
  std::vector<std::string> commands = {
      "mkdir ProvarHome",
      gofmt::Sprintf("curl -o Provar_ANT.zip %s", provarLink),
      "unzip -o Provar_ANT.zip -d ProvarHome",
      "rm Provar_ANT.zip",
      gofmt::Sprintf("curl  %s -o ant.zip", antLink),
      "mkdir ant_temp",
      "unzip -o ant.zip -d ant_temp",
      gofmt::Sprintf("mv ant_temp/apache-ant-%s/ ant_latest", antVersion),
  };
  if (NeedsLibraryCleanup(version)) {
    commands.push_back("rm -f ProvarHome/lib/com.sun.jna.platform_5.8.0.jar");
    commands.push_back("rm -f ProvarHome/lib/com.sun.jna_5.8.0.jar");
  }
  return commands;
}

// Reads the build file at path and writes the result to the copy beside it, leaving path itself
// unchanged. An unknown type returns an error before anything is written.
errs::error provarFrameWork::updateBuildXMLFile(const std::string& path, const std::string& level,
                                                const std::string& type) {
  pugi::xml_document doc;
  if (auto err = getXMLNode(path, doc)) return err;
  pugi::xml_node project = doc.select_node("project").node();
  if (!project) return errs::New(gofmt::Sprintf("failed to find <project> element in %s", path));

  // Existing properties are rewritten in place because Ant keeps the first definition of a
  // property; the same license value is appended again below in case the project lacks it.
  for (const pugi::xpath_node& found : doc.select_nodes("project//property")) {
    pugi::xml_node property = found.node();
    const std::string_view name = property.attribute("name").value();
    if (name == "provar.home") {
      SetAttribute(property, "value", "../ProvarHome");
    } else if (name == kLicensePropertyName) {
      SetAttribute(property, "value", kLicensePropertyValue);
    } else if (name == "testproject.results") {
      SetAttribute(property, "value", "../ProvarReport/Junit");
    }
  }
  AppendProperty(project, kLicensePropertyName, kLicensePropertyValue);
  const std::string_view ext = TypeExtension(type);
  if (ext.empty()) return errs::ErrYmlVal("invalid discovery type mentioned for provar framework");
  // For "plan" the default pattern is "*.testinstance"; the value given with -Dunit.test on the
  // command line takes precedence over it.
  AppendProperty(project, kUnitTestPropertyName, "*." + std::string(ext));
  if (auto err = updateFileSet(doc, level)) return err;
  if (framework->AdditionalArgs && !framework->AdditionalArgs->Browsers.empty()) addMultiBrowserSupport(doc);
  return writeXMLtoFile(path, doc);
}

// Points every test run's file set at the one test file or folder that each
// cloud Ant call names in the unit.test property.
errs::error provarFrameWork::updateFileSet(pugi::xml_document& doc, const std::string& level) {
  // Any level other than "file" or "folder" fails at the first fileset found; a document without
  // one passes.
  for (const pugi::xpath_node& found : doc.select_nodes(std::string(kRunTestCasePath).c_str())) {
    pugi::xml_node run = found.node();
    // The attribute refers to the license.path property set by updateBuildXMLFile.
    SetAttribute(run, "licensePath", "${license.path}");
    for (pugi::xml_node fileset : run.children("fileset")) {
      if (level == "file") {
        fileset.remove_attribute("dir");
        SetAttribute(fileset, "file", "../${unit.test}");
      } else if (level == "folder") {
        fileset.remove_attribute("file");
        SetAttribute(fileset, "dir", "../${unit.test}");
      } else {
        return errs::New(gofmt::Sprintf("invalid discovery type [%s] for provar", level));
      }
    }
  }
  return nullptr;
}

void provarFrameWork::addMultiBrowserSupport(pugi::xml_document& doc) {
  // The property is appended with an empty value, and each Run-Test-Case reads it through
  // ${browserDevice}.
  AppendProperty(doc.select_node("project").node(), "browserDevice", "");
  for (const pugi::xpath_node& found : doc.select_nodes(std::string(kRunTestCasePath).c_str())) {
    pugi::xml_node run = found.node();
    SetAttribute(run, "webBrowserDeviceName", "${browserDevice}");
    SetAttribute(run, "webBrowserProviderName", "CindralInternal");
    SetAttribute(run, "webBrowserConfiguration", "${browserDevice}");
  }
}

// Reads and parses the build file. Only the document itself is read: no DTD
// is processed and no entity is expanded.
errs::error provarFrameWork::getXMLNode(const std::string& path, pugi::xml_document& doc) {
  auto text = utils::ReadRegularFile(path);
  if (!text) {
    if (logger) logger->Errorf("error occurred while reading xml file %s, %v", path, text.error());
    return text.error();
  }
  return utils::ParseXMLStrict(*text, doc);
}

// Writes the copy through a new file beside it that then replaces it, so a
// link planted at the copy's name is replaced rather than written through,
// and a failed write leaves no half file.
errs::error provarFrameWork::writeXMLtoFile(const std::string& path, const pugi::xml_document& doc) {
  // The copy lives in the build file's own folder, which is the folder the execution command
  // changes into.
  const std::string dest = (std::filesystem::path(path).parent_path() / kBuildCopyName).string();
  // Registered from the moment it exists: a stopped run leaves no part of it.
  const std::string prefix = std::string(kBuildCopyName) + ".";
  // A project file like any other: 0644 under the user's umask.
  auto temp = core::FileBeside::Create(dest, 0644, [&] { return prefix + utils::RandSeq(6); });
  if (!temp) {
    auto err = temp.error();
    if (logger) logger->Errorf("error occurred while creating file %s, %v", dest, err);
    return err;
  }
  std::ostringstream out;
  // Saved with tab indentation in UTF-8.
  doc.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  const std::string text = out.str();
  // The first failure wins: a write error is reported over a close error, and a close error over
  // the commit's; the commit runs only when nothing has failed.
  int failure = 0;
  if (!platform::WriteAll(temp->Fd(), text)) failure = errno;
  if (const int e = temp->Close(); e != 0 && !failure) failure = e;
  if (!failure) failure = temp->Commit();
  if (failure) {
    auto err = errs::New(gofmt::Sprintf("write %s: %s", dest, std::strerror(failure)));
    if (logger) logger->Errorf("error occurred while writing xml to file %s, %v", dest, err);
    return err;
  }
  return nullptr;
}

std::shared_ptr<core::FrameworkBuilder> NewProvarFrameworkBuilder(models::BriselYamlConfig& cfg,
                                                                  config::Config* settings, lumber::Logger* logger) {
  // The builder's framework record and ymlCfg both point into the same job config, so changes made
  // through one are seen through the other.
  return std::make_shared<provarFrameWork>(&cfg.Framework, logger, settings, &cfg);
}

}  // namespace cindral::provar
