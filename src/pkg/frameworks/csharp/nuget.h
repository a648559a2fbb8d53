// The builder of .NET projects ("nuget") for job files of version "0.3": it
// checks that the .NET tool answers with a NuGet version and runs the maker's
// .NET discovery engine, kept in the code directory's ".cindral/csharp".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/frameworks/engine.h"

namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::csharp {

inline constexpr std::string_view kMinNugetVersion = "3.3.1";

// The project the builder works on.
struct Assembly {
  lumber::Logger* logger = nullptr;
  std::string codeDir;
};

// The first four-part version in output when it holds "NuGet Command Line";
// empty otherwise.
std::string extractVersion(std::string_view output);
// Runs "dotnet nuget --version" directly (no shell); empty when it cannot run,
// fails or names no version.
std::string DetectNugetVersion(const core::Context& ctx, lumber::Logger* logger);

class nugetFramework : public frameworks::engineFramework {
 public:
  nugetFramework(models::BriselYamlConfig& yaml_config, std::shared_ptr<core::AssetVersionManager> asset_manager,
                 config::Config* cfg, lumber::Logger* logger, std::string code_dir);

  const Assembly& assembly() const { return assembly_; }

 protected:
  // "ERR::INV::NUG" without a NuGet version.
  errs::error validate(const core::Context& ctx) override;

 private:
  Assembly assembly_;
};

std::shared_ptr<nugetFramework> NewNugetFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                         std::shared_ptr<core::AssetVersionManager> asset_manager,
                                                         config::Config* cfg, lumber::Logger* logger,
                                                         terminal::TerminalHelper* th, const std::string& code_dir);

}  // namespace cindral::csharp
