/*
 * Builds the .NET project builder on top of the shared engine base: a fixed engine description
 * chooses the asset, work folder, download table and log texts, and the tool check runs "dotnet
 * nuget --version". The base's Setup calls validate first, which fails when no NuGet version can
 * be read, so the engine is only fetched once the tool answers. The builder also keeps an Assembly
 * holding the logger and code directory.
 */
#include "pkg/frameworks/csharp/nuget.h"

#include <re2/re2.h>

#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/lumber/logger.h"

namespace cindral::csharp {
namespace {

// The base stores a reference to this description, so it lives at namespace scope for the whole
// program; with runson "win" the asset asked for is "Taskwell-dotnet-8-win".
const frameworks::EngineKind kDotnetEngine{
    .asset = "Taskwell-dotnet-8",
    .folder = "csharp",
    .links = &global::CSharpRunnerDownloadLink,
    .linksLabel = "CSharpRunnerDownloadLink",
    .assetVersionAtInfo = true,
    .setupDone = "Nuget framework setup completed",
    .scanName = "Nuget",
};

}  // namespace

std::string extractVersion(std::string_view output) {
  // Output without the NuGet banner yields empty even when it holds a version.
  if (output.find("NuGet Command Line") == std::string_view::npos) return "";
  static const RE2 kFourParts(R"((\d+\.\d+\.\d+\.\d+))");
  std::string version;
  if (!RE2::PartialMatch(output, kFourParts, &version)) return "";
  return version;
}

std::string DetectNugetVersion(const core::Context& ctx, lumber::Logger* logger) {
  execute::ExecOptions options;
  options.WriteToBuffer = true;
  const execute::ExecResult run = execute::RunProgram(ctx, "dotnet", {"nuget", "--version"}, options);
  // A failed run is logged when a logger exists and turns into the empty version that validate
  // rejects.
  if (run.Error) {
    if (logger) logger->Errorf("error occurred while detecting nuget version, err %v", run.Error.Text());
    return "";
  }
  return extractVersion(run.Stdout);
}

nugetFramework::nugetFramework(models::BriselYamlConfig& yaml_config,
                               std::shared_ptr<core::AssetVersionManager> asset_manager, config::Config* cfg,
                               lumber::Logger* logger, std::string code_dir)
    : engineFramework(kDotnetEngine, yaml_config, std::move(asset_manager), cfg, logger, code_dir),
      assembly_{logger, std::move(code_dir)} {}

errs::error nugetFramework::validate(const core::Context& ctx) {
  const std::string version = DetectNugetVersion(ctx, logger);
  // Only emptiness is checked; kMinNugetVersion appears only in the error text.
  if (version.empty()) return errs::ErrInvalidNugetVersion(kMinNugetVersion, version);
  return nullptr;
}

std::shared_ptr<nugetFramework> NewNugetFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                         std::shared_ptr<core::AssetVersionManager> asset_manager,
                                                         config::Config* cfg, lumber::Logger* logger,
                                                         terminal::TerminalHelper*, const std::string& code_dir) {
  return std::make_shared<nugetFramework>(yaml_config, std::move(asset_manager), cfg, logger, code_dir);
}

}  // namespace cindral::csharp
