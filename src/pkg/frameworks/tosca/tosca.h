// The Tosca builder ("tosca", "ttaforsap"). The job file lists the tests
// itself; the builder completes the Tosca project settings from the user's
// workspace file before the job goes up: the repository database type, its
// connection data and a fresh branch prefix.
#pragma once

#include <memory>
#include <string>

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

namespace cindral::tosca {

// One Setup serves both the selector's builder and the road's own set-up.
class toscaFrameWork : public core::FrameworkBuilder, public core::ToscaBuilder {
 public:
  // framework and ymlCfg belong to the caller and are changed in place; cwd is
  // the absolute target directory.
  toscaFrameWork(models::Framework* framework, lumber::Logger* logger, std::string cwd,
                 models::BriselYamlConfig* ymlCfg);

  // Refuses a job whose appium resolves to true.
  errs::error Validate(const core::Context& ctx) override;
  bool RequiresAPIServer() override { return false; }
  // Fills the project's db and connection string from the workspace file when
  // the job file lacks them, and sets a new branch prefix.
  errs::error Setup(const core::Context& ctx, const std::string& target_dir) override;
  errs::error DownloadAssets(const core::Context&, const std::map<std::string, std::string>&) override {
    return nullptr;
  }
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context&) override {
    return execute::CmdWithArgs{};
  }
  std::string GetExecutionCommand(const std::string&, bool) override { return {}; }

  // The workspace file that Setup chose ("" until then).
  const std::string& TwsFilePath() const { return twsFilePath; }

 private:
  errs::error validateYaml();
  errs::error setTWSFile();
  errs::Result<std::string> findTwsFiles();
  errs::error setDBConfigs();
  errs::Result<std::string> findRepoDBType();
  errs::Result<std::string> findConnectionString();
  errs::error getXMLNode(const std::string& path, pugi::xml_document& doc);

  models::Framework* framework;
  std::string twsFilePath;
  lumber::Logger* logger;
  std::string cwd;
  models::BriselYamlConfig* ymlCfg;
};

// The selector's maker: works on cfg's framework record, in the settings'
// target directory (empty when that cannot be told).
std::shared_ptr<core::FrameworkBuilder> NewToscaFrameworkBuilder(models::BriselYamlConfig& cfg,
                                                                 config::Config* settings, lumber::Logger* logger);
// The road's maker: the builder writes through cfg's own framework record.
core::ToscaBuilderFactory NewToscaBuilderFactory();

}  // namespace cindral::tosca
