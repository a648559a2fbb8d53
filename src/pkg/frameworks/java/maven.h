// The builder of Maven projects ("maven/junit4", "maven/junit5",
// "maven/testng", "maven/cucumber") for job files below version "0.3". It
// checks the Maven on the search path, installs the maker's Maven extension
// (group "com.morvane", artifact "ext") into the user's local repository from
// the "java-runner" archive, names it in the project's ".mvn/extensions.xml",
// and gives the Maven command lines that run the extension in discovery or
// execution mode. Discovered tests come back through the local test-list API.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/interfaces.h"
#include "pkg/testdiscoverer/model/extensions.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::java {

// The oldest Maven that loads core extensions from ".mvn/extensions.xml".
inline constexpr std::string_view kMinMavenVersion = "3.3.1";
inline constexpr std::string_view kJavaRunnerAsset = "java-runner";
inline constexpr std::string_view kExtensionGroup = "com.morvane";
inline constexpr std::string_view kExtensionArtifact = "ext";

// The part of name after its first "/" ("maven/testng" gives "testng"); empty
// when name has no "/" or begins with one.
std::string frameworkShortName(std::string_view name);

// The version that "mvn -v" printed: the third field of the first line that
// begins with "Apache Maven" and has more than two blank-separated fields;
// the minimum when there is none.
std::string mavenVersionFromOutput(std::string_view output);
// Whether version is at least minimum: the "."-separated parts compared in
// turn as numbers (their leading digits, none counting as 0); with all
// shared parts equal, the version needs at least as many parts.
bool isMavenVersionCompatible(std::string_view version, std::string_view minimum);
// Runs "mvn -v" directly (no shell). A Maven that cannot be run or says
// nothing usable passes; an older one fails with "ERR::INV::MVN".
errs::error validateMavenVersion(const core::Context& ctx, lumber::Logger* logger);

// The repository root that a flags entry names with "-Dmaven.repo.local=",
// or "" when none does.
std::string repositoryFromFlags(const std::vector<std::string>& flags);

class mavenFramework : public core::FrameworkBuilder {
 public:
  mavenFramework(models::BriselYamlConfig& yaml_config, std::shared_ptr<core::AssetVersionManager> asset_manager,
                 config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th);

  // Installs the "java-runner" archive: assets holds "extVersion" (the version
  // to fetch) and "m2Dir" (the local repository root it is unpacked into).
  errs::error DownloadAssets(const core::Context& ctx, const std::map<std::string, std::string>& assets) override;
  // The whole "mvn test" discovery line in Cmd; never fails.
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context& ctx) override;
  // The "mvn test" line that runs tests; flag picks TestNG's own selection.
  std::string GetExecutionCommand(const std::string& tests, bool flag) override;
  bool RequiresAPIServer() override { return true; }
  // Maven check, runner installation, extension file, then the Appium
  // preparation. The directory is not read: the project comes from the
  // settings and the job file.
  errs::error Setup(const core::Context& ctx, const std::string& working_dir) override;
  // Fills the default discovery type "method"; "xmltest" only for TestNG.
  errs::error Validate(const core::Context& ctx) override;

  // The project's extension record at path, with the maker's entry at the
  // range's maximum, and whether the file already named a valid version (then
  // it is left as it is).
  struct ExtensionFile {
    model::ExtensionUnmarshal record;
    bool upToDate = false;
  };
  errs::Result<ExtensionFile> getExtensionFile(const std::string& path, const core::Version& range);
  // Writes record to path (its folder made when missing), under the umask.
  errs::error createExtensionXMLFile(const std::string& path, const model::ExtensionUnmarshal& record);
  // Whether the runner version recorded below root is valid for range.
  bool getJarVersion(const std::string& root, const core::Version& range);
  // The local repository root: the flags' "-Dmaven.repo.local=", else the one
  // Maven's effective settings name (when it exists), else home/.m2/repository.
  std::string getLocalRepository(const core::Context& ctx, const std::string& home);

 protected:
  std::vector<std::string> buildBaseCommand(const std::string& short_name) const;
  errs::error downloadLatestJar(const core::Context& ctx, const std::string& version, const std::string& dest);

  models::Framework* framework;
  config::Config* cfg;
  lumber::Logger* logger;
  httpclient::HTTPClientPtr httpClient;
  std::shared_ptr<core::AssetVersionManager> assetManager;
  models::BriselYamlConfig* yamlConfig;
  std::shared_ptr<core::FrameworkBuilder> appium;
};

std::shared_ptr<core::FrameworkBuilder> NewMavenFrameworkBuilder(
    models::BriselYamlConfig& yaml_config, std::shared_ptr<core::AssetVersionManager> asset_manager,
    config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th);

}  // namespace cindral::java
