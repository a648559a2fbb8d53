/*
 * Finds a C# project's config file by walking the analysed folder, parses it with the NuGet reader
 * that its name calls for, and turns its packages into test framework and reporter lines. Analyze
 * calls the detectors in a fixed order. The runtime and NuGet versions come from "dotnet" runs
 * through the command runner. The package manager, frameworks, registries and reporters all go
 * through configFile, parseCSProject and listIn. Two maps on the analyser carry state between
 * calls: configFiles_ keeps each folder's walk result, errors included, and resultCache_ keeps
 * parsed details by file path, so several detectors on one folder read the file once.
 */
#include "analyzer/dependencies/csharp/csharp.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "analyzer/cmdutils/cmdutils.h"
#include "analyzer/errs/errs.h"
#include "depparser/nuget/csproj/csproj.h"
#include "depparser/nuget/packagesprops/packagesprops.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/utils.h"

namespace cindral::analyzer::dependencies::csharp {

namespace fs = std::filesystem;
namespace cerrs = ::cindral::errs;  // analyzer::errs holds the fixed errors

namespace {

constexpr const char* kNuGet = "nuget";
constexpr std::string_view kCentralVersionsFile = "Directory.Packages.props";

// Tables in their fixed order; names are compared exactly.
using Table = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Package names that mark a test framework, grouped under the key that is reported; the match is
// case-sensitive, so "NUnit" matches no entry here.
const Table& CSharpTestFrameworks() {
  static const Table t = {{"nunit", {"nunit.framework", "nunit", "NUnit3TestAdapter"}},
                          {"specflow.nunit", {"SpecFlow.NUnit"}}};
  return t;
}

const Table& CSharpTestReporters() {
  static const Table t = {{"extent", {"ExtentReports", "ExtentReports.Core"}}};
  return t;
}

// Scans the groups in table order and returns the key of the first group listing name, or nullptr
// when no group does. The pointer refers into the static table, so it stays valid after the call.
const char* Find(const Table& table, const std::string& name) {
  for (const auto& [key, names] : table) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return key.c_str();
  }
  return nullptr;
}

// Splits on '/' only, so a path written with backslashes comes back whole.
std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder part of a path; "." when there is none.
std::string DirOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

// The walk keeps overwriting found, so the last match in lexical order wins. For example, with
// "a/A.csproj" and "b/B.csproj" the result is the path under "b". A name that only contains
// ".csproj", such as "x.csproj.bak", is not a match because only the text from the last dot is
// compared.
core::Result<std::string> FindCSConfigFile(const std::string& folder) {
  std::string found;
  auto err = ::cindral::utils::WalkLexical(folder, [&](std::string_view path, std::string_view name, bool) {
    auto dot = name.rfind('.');
    bool csproj = dot != std::string_view::npos && name.substr(dot) == ".csproj";
    if (csproj || name == kCentralVersionsFile) found.assign(path);
  });
  if (err) return cerrs::Fail(err);
  return found;
}

// For example, libs "nunit", "NUnit3TestAdapter" and "ExtentReports" give frameworks ["nunit ->
// nunit"] and reporters ["extent -> ExtentReports"]. "NUnit3TestAdapter" adds nothing because the
// key "nunit" is already kept.
std::pair<std::vector<std::string>, std::vector<std::string>> parseCSProjectDeps(
    const std::vector<depparser::types::Library>& libs) {
  std::vector<std::pair<std::string, core::Dependency>> kept;  // by key, in the order found
  for (const auto& lib : libs) {
    const char* key = Find(CSharpTestFrameworks(), lib.Name);
    const char* type = core::kDependencyFramework;
    if (!key) {
      key = Find(CSharpTestReporters(), lib.Name);
      type = core::kDependencyReporter;
    }
    if (!key) continue;
    // The key is compared by content, not by pointer, so a duplicate is found no matter which
    // table entry produced it.
    bool known = std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == key; });
    if (!known) kept.emplace_back(key, core::Dependency{lib.Name, "", type});
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> lines;
  for (const auto& [key, dep] : kept) {
    std::string line = gofmt::Sprintf("%s -> %s", key, dep.Name);
    if (dep.IsTestFramework()) lines.first.push_back(std::move(line));
    else if (dep.IsTestReport()) lines.second.push_back(std::move(line));
  }
  return lines;
}

csharpAnalyzer::csharpAnalyzer(lumber::Logger* logger, core::CommandRunner& runner, core::RunLimit probe_limit)
    : logger_(logger), cmdRunner_(runner), probeLimit_(probe_limit) {}

std::unique_ptr<csharpAnalyzer> NewCSharpAnalyzer(lumber::Logger* logger) {
  return std::make_unique<csharpAnalyzer>(logger, cmdutils::SharedRunner());
}

core::Result<core::AnalysisResult> csharpAnalyzer::Analyze(const core::Context& ctx, const std::string& directory,
                                                           const std::string& project_file) {
  core::AnalysisResult result;
  // An empty version, from a failed or silent run, is reported as "Unknown" rather than left
  // blank.
  result.RuntimeVersion = *DetectRuntimeVersion(ctx, directory);
  if (result.RuntimeVersion.empty()) result.RuntimeVersion = "Unknown";

  auto manager = DetectPackageManager(ctx, directory);
  // A folder with no project file ends the whole analysis; every later step needs the package
  // manager name.
  if (!manager) {
    if (logger_) logger_->Errorf("error while detecting package manager %v", manager.error());
    return cerrs::Fail(manager.error());
  }
  result.PackageManager = *manager;

  if (auto v = DetectPackageManagerVersion(ctx, result.PackageManager, directory)) {
    result.PackageManagerVersion = *v;
  } else {
    if (logger_) logger_->Errorf("error while detecting package manager version %v", v.error());
    // A failed version probe is logged and does not stop the remaining detectors.
    result.PackageManagerVersion = "Unknown";
  }
  // Without a project file the frameworks come from the analysed folder,
  // whichever folder the process runs in.
  if (auto v = listIn(result.PackageManager, project_file.empty() ? directory : DirOf(project_file),
                      &csProjectDetails::testFrameworks)) {
    // A detector that fails after this point leaves its field unset and only logs the error.
    result.TestFrameworks = core::Found(std::move(*v));
  } else if (logger_) {
    logger_->Errorf("error while detecting test frameworks %v", v.error());
  }
  if (auto v = DetectPrivateRegistry(ctx, result.PackageManager, directory)) {
    result.PrivateRegistry = core::Found(std::move(*v));
  } else if (logger_) {
    logger_->Errorf("error while finding private registry %v", v.error());
  }
  if (auto v = DetectTestReporters(ctx, result.PackageManager, directory)) {
    result.ExternalReporters = core::Found(std::move(*v));
  } else if (logger_) {
    logger_->Errorf("error while finding external test reporters %v", v.error());
  }
  return result;
}

// The directory is ignored, because "dotnet --version" gives the version of the tool found on the
// search path.
core::Result<std::string> csharpAnalyzer::DetectRuntimeVersion(const core::Context& ctx, const std::string&) {
  core::CommandOutput out = cmdRunner_.Run(ctx, "dotnet", {"--version"}, probeLimit_);
  std::string text = out.Stdout;
  // On a failed run the stdout text is still kept, so partial output can become the version.
  // Stderr is used only when a successful run printed nothing to stdout, for example "8.0.100\n"
  // on stderr becomes "8.0.100".
  if (out.Err) {
    if (logger_) logger_->Errorf("not able find runtime version %v, stderr %s", out.Err, out.Stderr);
  } else if (text.empty()) {
    text = out.Stderr;
  }
  // Line feeds go; a carriage return of a CRLF output stays.
  std::erase(text, '\n');
  return text;
}

// The memo is keyed by the exact folder string, so "src" and "src/" each walk once. A failed walk
// is stored as well and is not retried.
core::Result<std::string> csharpAnalyzer::configFile(const std::string& folder) {
  auto it = configFiles_.find(folder);
  if (it == configFiles_.end()) it = configFiles_.emplace(folder, FindCSConfigFile(folder)).first;
  return it->second;
}

// A walk error and a walk that finds nothing both give ErrNoPackageManagerDetected.
core::Result<std::string> csharpAnalyzer::DetectPackageManager(const core::Context&, const std::string& directory) {
  auto file = configFile(directory);
  if (!file || file->empty()) return cerrs::Fail(errs::ErrNoPackageManagerDetected);
  return std::string(kNuGet);
}

core::Result<std::string> csharpAnalyzer::DetectPackageManagerVersion(const core::Context& ctx, const std::string&,
                                                                      const std::string&) {
  static const RE2 expression(kNuGetVersionExpression);
  core::CommandOutput out = cmdRunner_.Run(ctx, "dotnet", {"nuget", "--version"}, probeLimit_);
  if (out.Err) {
    if (logger_) logger_->Errorf("error while finding build tool version %v, stderr %s", out.Err, out.Stderr);
    return cerrs::Fail(out.Err);
  }
  std::string version;
  if (!RE2::PartialMatch(out.Stdout, expression, &version)) version = out.Stdout;
  if (version.empty()) return cerrs::Fail(errs::ErrUnknownDependency);
  return version;
}

// Results are cached by file path, not by folder, so two folders that resolve to one file share
// one entry. Failures are not cached and are tried again on each call. A failed walk becomes the
// path "", whose base name matches neither reader and so gives ErrUnknownDependency.
core::Result<const csProjectDetails*> csharpAnalyzer::parseCSProject(const std::string& folder) {
  auto found = configFile(folder);
  std::string path = found ? *found : "";
  if (auto it = resultCache_.find(path); it != resultCache_.end()) return &it->second;

  // The reader follows from the name alone, so nothing is opened without one.
  std::unique_ptr<depparser::types::Parser> reader;
  std::string_view name = BaseName(path);
  if (name.ends_with(".csproj")) reader = std::make_unique<depparser::nuget::csproj::Parser>();
  else if (name == kCentralVersionsFile) reader = std::make_unique<depparser::nuget::packagesprops::Parser>();
  else return cerrs::Fail(errs::ErrUnknownDependency);

  // A pipe or device named like a project file is refused, not waited on.
  auto text = ::cindral::utils::ReadRegularFile(path);
  if (!text) return cerrs::Fail(text.error());
  std::istringstream in(std::move(*text));
  auto parsed = reader->Parse(in);
  if (!parsed) return cerrs::Fail(parsed.error());

  csProjectDetails details;
  details.libs = std::move(parsed->Libraries);
  // privateRepos is not set here, so registry detection always yields an empty list.
  for (const auto& lib : details.libs) details.rootArtifacts.push_back(lib.Name);
  std::tie(details.testFrameworks, details.testReporters) = parseCSProjectDeps(details.libs);
  // The returned pointer stays valid through later insertions because std::map does not move its
  // nodes.
  return &resultCache_.emplace(path, std::move(details)).first->second;
}

core::Result<const csProjectDetails*> csharpAnalyzer::details(const std::string& package_manager,
                                                              const std::string& folder) {
  // Any other package manager is refused before the folder is walked, and that refusal is not
  // logged.
  if (package_manager != kNuGet) return cerrs::Fail(errs::ErrUnsupportedFeature);
  auto d = parseCSProject(folder);
  if (!d && logger_) logger_->Debugf("failed to parse csproj file %v", d.error());
  return d;
}

core::Result<std::vector<std::string>> csharpAnalyzer::listIn(const std::string& package_manager,
                                                              const std::string& folder, Lines csProjectDetails::*list) {
  auto d = details(package_manager, folder);
  if (!d) return cerrs::Fail(d.error());
  // The pointer to member picks one list, which is returned as a copy. The cached details are not
  // changed.
  return (*d)->*list;
}

// For example, "src/App/App.csproj" searches "src/App", while "App.csproj" and "" both search ".".
core::Result<std::vector<std::string>> csharpAnalyzer::DetectTestFramework(const core::Context&,
                                                                           const std::string& package_manager,
                                                                           const std::string& project_file_path) {
  return listIn(package_manager, DirOf(project_file_path), &csProjectDetails::testFrameworks);
}

core::Result<std::vector<std::string>> csharpAnalyzer::DetectPrivateRegistry(const core::Context&,
                                                                             const std::string& package_manager,
                                                                             const std::string& directory) {
  return listIn(package_manager, directory, &csProjectDetails::privateRepos);
}

core::Result<std::vector<std::string>> csharpAnalyzer::DetectTestReporters(const core::Context&,
                                                                           const std::string& package_manager,
                                                                           const std::string& directory) {
  return listIn(package_manager, directory, &csProjectDetails::testReporters);
}

}  // namespace cindral::analyzer::dependencies::csharp
