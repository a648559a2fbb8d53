// The builder of WebdriverIO projects ("wdio/mocha", "wdio/jasmine"): it adds
// the service's runner packages to the project at the published version,
// prepares an empty test file for discovery, and gives the command lines with
// which the project's own WebdriverIO starts the runner to discover tests
// (they come back through the local test-list API) or to run them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/dependencies/nodejs/nodejs.h"
#include "pkg/core/interfaces.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::wdio {

inline constexpr std::string_view kWdioRunnerAsset = "wdio-runner";
inline constexpr std::string_view kFrameworkPackage = "wdio-cindral-framework";

// The empty file that discovery hands to WebdriverIO as its spec, relative to
// the target directory.
const std::string& dummyTestFile();

// Each element trimmed; "--suite", "--suites", "--spec" and "--specs" (alone,
// or before "=") renamed to "--osuite", "--osuites", "--ospec", "--ospecs", so
// the project's own selection does not compete with the runner's.
std::vector<std::string> replaceFlags(const std::vector<std::string>& flags);

class wdioFramework : public core::FrameworkBuilder {
 public:
  wdioFramework(models::BriselYamlConfig& yaml_config, std::shared_ptr<core::AssetVersionManager> asset_manager,
                config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th);

  // Adds the runner packages missing at the published version, with the
  // package manager that options names under "package_manager".
  errs::error DownloadAssets(const core::Context& ctx, const std::map<std::string, std::string>& options) override;
  // The whole discovery line in Cmd; never fails.
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context& ctx) override;
  std::string GetExecutionCommand(const std::string& test, bool flag) override;
  bool RequiresAPIServer() override { return true; }
  // Package manager, runner packages, the dummy test file, then the Appium
  // preparation.
  errs::error Setup(const core::Context& ctx, const std::string& directory) override;
  // Fills the default discovery type "spec".
  errs::error Validate(const core::Context& ctx) override;

  // The runner packages to install (name to version): those that the
  // project's package.json does not list at a valid version. The error tells
  // why package.json could not be read; the map then holds both packages.
  std::pair<std::map<std::string, std::string>, errs::error> findDepsToInstall(const std::string& dir,
                                                                              const core::Version& version);
  // The command's selection of one test, by discovery type.
  std::vector<std::string> getTestCommand(const std::string& test) const;
  // The job file's base command, else the package manager's way to start the
  // project's WebdriverIO (kept in the job record).
  std::string getBaseTestCommand(const std::string& package_manager);

 private:
  std::vector<std::string> buildBaseCommand();
  // Drops from install the runner packages that deps lists at a valid version.
  void findDeps(const std::map<std::string, std::string>& deps, std::map<std::string, std::string>& install,
                const core::Version& version);

  models::Framework* framework;
  config::Config* cfg;
  lumber::Logger* logger;
  std::shared_ptr<core::AssetVersionManager> assetManager;
  models::BriselYamlConfig* yamlConfig;
  std::unique_ptr<analyzer::dependencies::nodejs::nodejsAnalyzer> nodejsAnalyzer;
  std::shared_ptr<core::FrameworkBuilder> appium;
  std::string packageManager;
  std::string targetDir;
  bool isForeman = false;
};

std::shared_ptr<wdioFramework> newWdioFramework(models::BriselYamlConfig& yaml_config,
                                                std::shared_ptr<core::AssetVersionManager> asset_manager,
                                                config::Config* cfg, lumber::Logger* logger,
                                                terminal::TerminalHelper* th);

std::shared_ptr<core::FrameworkBuilder> NewWdioFrameworkBuilder(
    models::BriselYamlConfig& yaml_config, std::shared_ptr<core::AssetVersionManager> asset_manager,
    config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th);

}  // namespace cindral::wdio
