// The ecosystem analyser of C# projects: NuGet as the package manager, the
// .NET tool's runtime and NuGet versions, and the test frameworks and
// reporters among the packages of the project file found in the folder tree.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/core/core.h"
#include "depparser/types/types.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::analyzer::dependencies::csharp {

// What one project file gives.
struct csProjectDetails {
  std::vector<depparser::types::Library> libs;
  std::vector<std::string> testFrameworks;  // "key -> package"
  std::vector<std::string> privateRepos;    // never filled: NuGet feeds are not looked at
  std::vector<std::string> testReporters;   // "key -> package"
  std::vector<std::string> rootArtifacts;   // every library's name, in the reader's order
};

// "NuGet Command Line" followed by the version on the next line.
inline constexpr const char* kNuGetVersionExpression = R"(NuGet Command Line\n(\d+\.\d+\.\d+.\d+))";

class csharpAnalyzer : public core::LanguageSpecificAnalyzer {
 public:
  // Each "dotnet" run is stopped after probe_limit.
  csharpAnalyzer(lumber::Logger* logger, core::CommandRunner& runner,
                 core::RunLimit probe_limit = core::kVersionProbeLimit);

  // An empty project file path reads the frameworks from the analysed folder.
  core::Result<core::AnalysisResult> Analyze(const core::Context& ctx, const std::string& directory,
                                             const std::string& project_file) override;
  core::Result<std::string> DetectRuntimeVersion(const core::Context& ctx, const std::string& directory) override;
  core::Result<std::string> DetectPackageManager(const core::Context& ctx, const std::string& directory) override;
  core::Result<std::string> DetectPackageManagerVersion(const core::Context& ctx, const std::string& package_manager,
                                                        const std::string& directory) override;
  // The frameworks of the project file found in the folder of
  // project_file_path ("." when it has none).
  core::Result<std::vector<std::string>> DetectTestFramework(const core::Context& ctx,
                                                             const std::string& package_manager,
                                                             const std::string& project_file_path) override;
  core::Result<std::vector<std::string>> DetectPrivateRegistry(const core::Context& ctx,
                                                               const std::string& package_manager,
                                                               const std::string& directory) override;
  core::Result<std::vector<std::string>> DetectTestReporters(const core::Context& ctx,
                                                             const std::string& package_manager,
                                                             const std::string& directory) override;

  // FindCSConfigFile of folder, walked once per analyser.
  core::Result<std::string> configFile(const std::string& folder);

 private:
  core::Result<const csProjectDetails*> parseCSProject(const std::string& folder);
  // parseCSProject for "nuget", with its failure logged.
  core::Result<const csProjectDetails*> details(const std::string& package_manager, const std::string& folder);
  using Lines = std::vector<std::string>;
  // One list of the details of the project file found under folder.
  core::Result<Lines> listIn(const std::string& package_manager, const std::string& folder,
                             Lines csProjectDetails::*list);

  lumber::Logger* logger_;
  core::CommandRunner& cmdRunner_;
  core::RunLimit probeLimit_;
  std::map<std::string, csProjectDetails> resultCache_;
  std::map<std::string, core::Result<std::string>> configFiles_;
};

// The analyser with the shared command runner and an empty cache.
std::unique_ptr<csharpAnalyzer> NewCSharpAnalyzer(lumber::Logger* logger);

// The path (folder joined with the names below it) of the last ".csproj"
// entry or "Directory.Packages.props" met when walking folder in lexical
// order, "" when there is none. A walk failure gives the error.
core::Result<std::string> FindCSConfigFile(const std::string& folder);

// The framework and reporter lines of libs: the first library that yields a
// table key gives that key's line.
std::pair<std::vector<std::string>, std::vector<std::string>> parseCSProjectDeps(
    const std::vector<depparser::types::Library>& libs);

}  // namespace cindral::analyzer::dependencies::csharp
