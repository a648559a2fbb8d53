/*
 * Sets up Cypress projects on the shared engine framework. A fixed engine kind names the
 * JavaScript engine asset, its folder, its download-link lookup and its scan name. validate only
 * checks that some Cypress version can be detected.
 */
#include "pkg/frameworks/javascript/cypress/cypress.h"

#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/lumber/logger.h"

namespace cindral::cypress {
namespace {

// Passed to engineFramework, which fetches and runs the engine by these values.
const frameworks::EngineKind kJavaScriptEngine{
    .asset = "taskwell-javascript",
    .folder = "javascript",
    .links = &global::JavaScriptRunnerDownloadLink,
    .linksLabel = "JavaScriptRunnerDownloadLink",
    .assetVersionAtInfo = false,
    .setupDone = "",
    .scanName = "Cypress",
};

}  // namespace

std::string DetectCypressVersion(const core::Context& ctx, lumber::Logger* logger) {
  execute::ExecOptions options;
  options.WriteToBuffer = true;
  // Runs "npm cypress --version" and returns its stdout unchanged, including any trailing line
  // end.
  const execute::ExecResult run = execute::RunProgram(ctx, "npm", {"cypress", "--version"}, options);
  // Only a run error is treated as failure; a nonzero exit with no error still returns stdout.
  if (run.Error) {
    if (logger) logger->Errorf("error occurred while detecting cypress version, err %v", run.Error.Text());
    return "";
  }
  return run.Stdout;
}

cypressFramework::cypressFramework(models::BriselYamlConfig& yaml_config,
                                   std::shared_ptr<core::AssetVersionManager> asset_manager, config::Config* cfg,
                                   lumber::Logger* logger, std::string code_dir)
    : engineFramework(kJavaScriptEngine, yaml_config, std::move(asset_manager), cfg, logger, std::move(code_dir)) {}

errs::error cypressFramework::validate(const core::Context& ctx) {
  const std::string version = DetectCypressVersion(ctx, logger);
  // Only an empty result fails. kMinCypressVersion is passed to the error, but no comparison is
  // made.
  if (version.empty()) return errs::ErrInvalidCypressVersion(kMinCypressVersion, version);
  return nullptr;
}

std::shared_ptr<cypressFramework> NewCypressFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                             std::shared_ptr<core::AssetVersionManager> asset_manager,
                                                             config::Config* cfg, lumber::Logger* logger,
                                                             terminal::TerminalHelper*,
                                                             const std::string& code_dir) {
  // The TerminalHelper argument is accepted and not used.
  return std::make_shared<cypressFramework>(yaml_config, std::move(asset_manager), cfg, logger, code_dir);
}

}  // namespace cindral::cypress
