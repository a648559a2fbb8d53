// The Provar builder ("provar"). Provar projects run on the cloud machines
// through Ant, one test file or folder per Ant call. Before the job goes up
// the builder checks and completes the job file's Provar settings, turns
// automatic splitting on, appends the cloud pre-steps that fetch Provar and
// Ant, writes a rewritten copy of the project's Ant build file beside it
// (".morvaneBuild.xml") and sets the discovery command.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/interfaces.h"

namespace pugi {
class xml_document;
}
namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::provar {

// The copy of the build file that the cloud's Ant calls use.
inline constexpr std::string_view kBuildCopyName = ".morvaneBuild.xml";

class provarFrameWork : public core::FrameworkBuilder {
 public:
  provarFrameWork(models::Framework* framework, lumber::Logger* logger, config::Config* cfg,
                  models::BriselYamlConfig* ymlCfg);

  // Refuses a job whose appium is the boolean true.
  errs::error Validate(const core::Context& ctx) override;
  bool RequiresAPIServer() override { return false; }
  // The whole preparation; target_dir is the absolute target directory.
  errs::error Setup(const core::Context& ctx, const std::string& target_dir) override;
  errs::error DownloadAssets(const core::Context& ctx, const std::map<std::string, std::string>& assets) override;
  // additional_args' discoveryCommand as Setup left it, without arguments.
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context& ctx) override;
  // The cloud's Ant call on the build file's copy; both arguments are ignored.
  std::string GetExecutionCommand(const std::string& test, bool flag) override;

  // ---- Steps, public for tests ----
  // The cloud pre-commands for the job's version, links and Ant version.
  std::vector<std::string> getPreCommand() const;
  // The Provar archive's link on the vendor's server for version.
  static std::string buildDownloadURL(const std::string& version);
  // Rewrites the build file at path into its copy beside it.
  errs::error updateBuildXMLFile(const std::string& path, const std::string& level, const std::string& type);

 private:
  errs::error validateFrameWork();
  void setDefaultValues();
  errs::error updateFileSet(pugi::xml_document& doc, const std::string& level);
  void addMultiBrowserSupport(pugi::xml_document& doc);
  errs::error getXMLNode(const std::string& path, pugi::xml_document& doc);
  errs::error writeXMLtoFile(const std::string& path, const pugi::xml_document& doc);

  models::Framework* framework;
  lumber::Logger* logger;
  config::Config* cfg;
  models::BriselYamlConfig* ymlCfg;
};

// a compared with b part by part ("." separated, a part that is not a decimal
// integer counts as 0): 1, -1, or 0; with equal common parts the one with more
// parts is greater.
int compareVersion(std::string_view a, std::string_view b);
// The version without its last "." part ("2.9.2.04" gives "2.9.2"); "latest"
// and "latest_V3" (any letter case) come back unchanged.
std::string getBaseProvarVersion(std::string_view version);

// The selector's maker: works on cfg and its framework record in place.
std::shared_ptr<core::FrameworkBuilder> NewProvarFrameworkBuilder(models::BriselYamlConfig& cfg,
                                                                  config::Config* settings, lumber::Logger* logger);

}  // namespace cindral::provar
