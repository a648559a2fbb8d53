/*
 * Prepares WebdriverIO projects and builds the shell lines that start the runner for discovery or
 * execution. Validate fills or checks the discovery type. Setup then detects the package manager
 * and stores it, installs any runner packages that are missing through DownloadAssets, creates the
 * dummy spec under the target directory, and finally hands over to the embedded Appium builder if
 * there is one. Both command builders go through buildBaseCommand, which reads the stored package
 * manager and the framework record. Setup should therefore run first; with an empty package
 * manager, getBaseTestCommand falls back to the local node_modules binary.
 */
#include "pkg/frameworks/javascript/wdio/wdio.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "depparser/nodejs/packagejson/packagejson.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/frameworks/embedded_appium.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/text.h"
#include "platform/process.h"

namespace cindral::wdio {
namespace {

namespace fs = std::filesystem;

// The project's own spec selection, renamed out of the runner's way.
const std::vector<std::pair<std::string, std::string>>& RenamedFlags() {
  // The pairs are matched by whole flag or by the flag followed by "=", so "--suite" never catches
  // "--suites": "--specs=a.js" skips the "--spec" pair and becomes "--ospecs=a.js".
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"--suite", "--osuite"}, {"--suites", "--osuites"}, {"--spec", "--ospec"}, {"--specs", "--ospecs"}};
  return table;
}

// Adds no quoting, so any part that holds blanks must already be quoted; an empty vector gives "".
std::string JoinWithBlanks(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// Only "wdio/jasmine" gets the jasmine runner package; every other name, "wdio/cucumber" included,
// installs the mocha one.
std::string RunnerPackage(std::string_view framework_name) {
  return framework_name == "wdio/jasmine" ? "@morvane/cindral-jasmine-runner" : "@morvane/cindral-mocha-runner";
}

// Gives the value passed after "--cdr-runner"; any name not listed maps to "mocha".
std::string RunnerName(std::string_view framework_name) {
  if (framework_name == "wdio/jasmine") return "jasmine";
  if (framework_name == "wdio/cucumber") return "cucumber";
  return "mocha";
}

}  // namespace

const std::string& dummyTestFile() {
  // Built once and joined with the platform's separator; callers join it onto the target
  // directory.
  static const std::string path = (fs::path(".cindral") / "test.js").string();
  return path;
}

// Keeps the order and count of the input and applies at most one rename per element, so "
// --spec=a.js " becomes "--ospec=a.js". A flag and its value in one element, as in "--spec a.js",
// matches neither form and passes through unchanged.
std::vector<std::string> replaceFlags(const std::vector<std::string>& flags) {
  std::vector<std::string> out;
  out.reserve(flags.size());
  for (const auto& flag : flags) {
    std::string item(utils::TrimSpace(flag));
    for (const auto& [from, to] : RenamedFlags()) {
      if (item == from) {
        item = to;
        break;
      }
      if (item.starts_with(from + "=")) {
        item.replace(0, from.size(), to);
        break;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

wdioFramework::wdioFramework(models::BriselYamlConfig& yaml_config,
                             std::shared_ptr<core::AssetVersionManager> asset_manager, config::Config* cfg,
                             lumber::Logger* logger, terminal::TerminalHelper* th)
    : framework(&yaml_config.Framework),
      cfg(cfg),
      logger(logger),
      assetManager(std::move(asset_manager)),
      yamlConfig(&yaml_config),
      nodejsAnalyzer(analyzer::dependencies::nodejs::NewNodeJsAnalyzer(logger)),
      appium(frameworks::NewEmbeddedAppium(yaml_config, cfg, logger, th)) {
  // Without a configured target directory, targetDir stays empty and every path joined onto it
  // stays relative to the working directory.
  if (auto dir = cfg->GetTargetDirectory()) targetDir = *dir;
  const char* foreman = std::getenv("CINDRAL_FOREMAN");
  // An empty CINDRAL_FOREMAN counts as unset; when it is set, DownloadAssets installs nothing.
  isForeman = foreman != nullptr && *foreman != '\0';
}

std::shared_ptr<wdioFramework> newWdioFramework(models::BriselYamlConfig& yaml_config,
                                                std::shared_ptr<core::AssetVersionManager> asset_manager,
                                                config::Config* cfg, lumber::Logger* logger,
                                                terminal::TerminalHelper* th) {
  return std::make_shared<wdioFramework>(yaml_config, std::move(asset_manager), cfg, logger, th);
}

std::shared_ptr<core::FrameworkBuilder> NewWdioFrameworkBuilder(
    models::BriselYamlConfig& yaml_config, std::shared_ptr<core::AssetVersionManager> asset_manager,
    config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th) {
  return newWdioFramework(yaml_config, std::move(asset_manager), cfg, logger, th);
}

// The empty type is replaced in the shared framework record, so getTestCommand and
// buildBaseCommand later see "spec". Any other value must match a listed one exactly, case
// included.
errs::error wdioFramework::Validate(const core::Context&) {
  std::string& type = framework->DiscoveryType;
  if (type.empty()) {
    type = "spec";
    return nullptr;
  }
  static const std::vector<std::string> kAccepted = {"method", "test", "file", "spec", "suite", "wdiosuite"};
  if (std::find(kAccepted.begin(), kAccepted.end(), type) != kAccepted.end()) return nullptr;
  return errs::ErrYmlVal(gofmt::Sprintf("Invalid value provided for discovery type for framework %s", framework->Name));
}

errs::error wdioFramework::Setup(const core::Context& ctx, const std::string& directory) {
  // The package manager has to be known before DownloadAssets, which picks the install command
  // from it, and it is kept for every later base command.
  auto manager = nodejsAnalyzer->DetectPackageManager(ctx, directory);
  if (!manager) {
    logger->Errorf("failed to detect nodejs repository %s package manager %v", directory, manager.error());
    return manager.error();
  }
  packageManager = *manager;

  // A failed install ends Setup before the dummy file or Appium is prepared.
  if (auto err = DownloadAssets(ctx, {{"package_manager", packageManager}})) return err;

  const std::string dummy = (fs::path(targetDir) / dummyTestFile()).string();
  if (auto err = fileutils::CreateIfNotExists(dummy, false)) {
    logger->Errorf("failed to create dummy file in path %s, error %v", dummy, err);
    return err;
  }

  // A null appium member means there is nothing more to prepare.
  if (!appium) return nullptr;
  errs::error err = appium->Setup(ctx, targetDir);
  if (err) logger->Errorf("failed to setup appium - %v", err);
  return err;
}

errs::error wdioFramework::DownloadAssets(const core::Context& ctx, const std::map<std::string, std::string>& options) {
  if (isForeman || (framework->Args && framework->Args->SkipInstall)) return nullptr;
  auto manager = options.find("package_manager");
  if (manager == options.end()) {
    logger->Debugf("skipping downloading of assets, package manager not found!");
    return nullptr;
  }
  // Only the version's Max is used below, both to pin the packages and to write their install
  // spec.
  auto version = assetManager->GetAssetVersion(ctx, std::string(kWdioRunnerAsset));
  if (!version) {
    logger->Errorf("failed to get wdio runner version %v", version.error());
    return version.error();
  }
  // Max goes into the install command line.
  if (auto err = assetmanager::CheckPlainVersion(version->Max)) {
    logger->Errorf("failed to get wdio runner version %v", err);
    return err;
  }

  // Even when package.json cannot be read, both packages come back to be installed, so an empty
  // map means that package.json lists both of them at valid versions.
  auto [install, read_err] = findDepsToInstall(targetDir, *version);
  if (install.empty()) {
    logger->Debugf("All runner dependencies up to date");
    return nullptr;
  }
  if (read_err) logger->Errorf("failed to detect install dependencies install all deps %v", read_err);
  // std::map keeps its names in ascending byte order.
  std::string list;
  for (const auto& [name, at] : install) list += name + "@" + at + " ";
  logger->Debugf("Trying to install missing deps %s", list);

  std::string command;
  // Any manager other than "pnpm" or "yarn", unknown names included, installs with npm.
  if (manager->second == "pnpm") {
    command = "pnpm add --save-dev --save-exact " + list;
  } else if (manager->second == "yarn") {
    command = "yarn add --dev --exact " + list;
  } else {
    command = "npm install --save-dev --save-exact " + list;
  }
  execute::ExecOptions exec_options;
  // The output is buffered so that Stderr can be logged when the install fails.
  exec_options.WriteToBuffer = true;
  exec_options.Cwd = targetDir;
  execute::ExecTask task = execute::NewExecTask(ctx, command, logger, {}, exec_options);
  execute::ExecResult run = task.Run();
  if (run.Error) {
    logger->Errorf("failed to install runners as dev dependencies, error: %v, stderr %s ", run.Error, run.Stderr);
    logger->Infof("Please try manually installing the following dev dependencies %v", list);
    return run.Error;
  }
  return nullptr;
}

std::pair<std::map<std::string, std::string>, errs::error> wdioFramework::findDepsToInstall(
    const std::string& dir, const core::Version& version) {
  // Both packages start pinned to Max; findDeps removes the ones the project already satisfies.
  std::map<std::string, std::string> install = {{RunnerPackage(framework->Name), version.Max},
                                                {std::string(kFrameworkPackage), version.Max}};
  const std::string path = (fs::path(dir) / "package.json").string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return {install, errs::New(gofmt::Sprintf("open %s: no such file or not readable", path))};
  auto package = depparser::nodejs::packagejson::Parser().Parse(in);
  if (!package) return {install, package.error()};
  std::map<std::string, std::string> merged;
  if (package->Dependencies) merged = *package->Dependencies;
  if (package->DevDependencies) {
    // When a name appears in both sections, the devDependencies entry wins.
    for (const auto& [name, at] : *package->DevDependencies) merged[name] = at;
  }
  findDeps(merged, install, version);
  return {install, nullptr};
}

void wdioFramework::findDeps(const std::map<std::string, std::string>& deps,
                             std::map<std::string, std::string>& install, const core::Version& version) {
  // Only the two runner packages are looked at. A package stays in the install map when the check
  // returns an error or false.
  for (const auto& [name, listed] : deps) {
    if (!install.contains(name)) continue;
    auto valid = assetManager->IsVersionValid(version, listed, global::IsOnPremHost);
    if (valid && *valid) install.erase(name);
  }
}

std::string wdioFramework::getBaseTestCommand(const std::string& package_manager) {
  // A base command from the job file, or one stored by an earlier call, is returned as it stands.
  if (!framework->BaseCommand.empty()) return framework->BaseCommand;
  const std::string local = (fs::path("node_modules") / ".bin" / "wdio").string();
  std::string choice = local;
  // npm uses npx only when it is found on PATH; otherwise npm, like an unknown manager, falls back
  // to the local binary.
  if (package_manager == "npm" && platform::LookPath("npx")) {
    choice = "npx wdio run";
  } else if (package_manager == "pnpm") {
    choice = "pnpm exec wdio run";
  } else if (package_manager == "yarn") {
    choice = "yarn exec wdio run";
  }
  framework->BaseCommand = choice;
  if (choice == local) return (fs::path(targetDir) / local).string();
  return choice;
}

std::vector<std::string> wdioFramework::buildBaseCommand() {
  // The base command may itself contain blanks, such as "npx wdio run"; the job's Flags come after
  // the runner options and are not renamed here.
  std::vector<std::string> parts = {getBaseTestCommand(packageManager),
                                    "--cdr-runner",
                                    RunnerName(framework->Name),
                                    "--framework",
                                    "cindral",
                                    "--discovery-type",
                                    framework->DiscoveryType};
  parts.insert(parts.end(), framework->Flags.begin(), framework->Flags.end());
  return parts;
}

errs::Result<execute::CmdWithArgs> wdioFramework::GetDiscoveryCommandAndArgs(const core::Context&) {
  std::vector<std::string> parts = buildBaseCommand();
  parts.insert(parts.end(), framework->DiscoveryFlags.begin(), framework->DiscoveryFlags.end());
  // The rename runs before the runner's own tail is appended, so only the project's "--spec" and
  // "--suite" flags become "--ospec" and "--osuite", while the runner's trailing "--spec" stays.
  parts = replaceFlags(parts);
  for (const char* tail : {"--mode", "discovery", "--maxInstances", "1", "--spec"}) parts.emplace_back(tail);
  // Discovery always runs against the empty dummy file, with a single instance.
  parts.push_back((fs::path(targetDir) / dummyTestFile()).string());
  // The arguments stay empty because the whole line, already joined with blanks, is in Cmd.
  return execute::CmdWithArgs{JoinWithBlanks(parts), {}};
}

// The bool argument is ignored, and RunnerFlags are appended without being renamed.
std::string wdioFramework::GetExecutionCommand(const std::string& test, bool) {
  std::vector<std::string> parts = buildBaseCommand();
  parts.insert(parts.end(), framework->RunnerFlags.begin(), framework->RunnerFlags.end());
  parts.emplace_back("--mode");
  parts.emplace_back("execution");
  for (auto& part : getTestCommand(test)) parts.push_back(std::move(part));
  return JoinWithBlanks(parts);
}

std::vector<std::string> wdioFramework::getTestCommand(const std::string& test) const {
  const std::string& type = framework->DiscoveryType;
  // With "file" or "spec" the test id is a spec path; with "wdiosuite" it is a WebdriverIO suite
  // name.
  if (type == "file" || type == "spec") return {"--spec", gofmt::Quote(test)};
  if (type == "wdiosuite") return {"--suite", gofmt::Quote(test)};
  std::vector<std::string> out;
  // For the remaining types, the text before "##" names the spec. For "specs/a.js##login" the
  // result is --spec "specs/a.js" --locators "specs/a.js##login". When "##" comes first, as in
  // "##x", only the locator is given.
  if (const auto at = test.find("##"); at != std::string::npos && at > 0) {
    out = {"--spec", gofmt::Quote(test.substr(0, at))};
  }
  out.emplace_back("--locators");
  out.push_back(gofmt::Quote(test));
  return out;
}

}  // namespace cindral::wdio
