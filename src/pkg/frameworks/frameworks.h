// The framework selector: the job record's version and framework name choose
// the builder that prepares the project and hands out the discovery command.
// Version "0.3" has a table of its own; every other version uses the
// version-2 table. Names match exactly, letter case and blanks included.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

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

namespace cindral::frameworks {

// What a builder is made from. The job record, settings, logger and terminal
// helper belong to the caller; a builder keeps pointers to them, so what it
// writes into the record lands in the caller's record.
struct BuilderInputs {
  models::BriselYamlConfig& cfg;
  config::Config* settings;
  lumber::Logger* logger;
  terminal::TerminalHelper* th;
  std::shared_ptr<core::AssetVersionManager> assets;
  // The project's code directory: where the version-3 builders keep their
  // engine and its files.
  const std::string& codeDir;
};

using BuilderMaker = std::function<std::shared_ptr<core::FrameworkBuilder>(const BuilderInputs&)>;
// Framework name to the maker of its builder.
using BuilderTable = std::map<std::string, BuilderMaker, std::less<>>;

// The builders of this build of the client, by framework name, for job files
// of version "0.3" and of every other version.
const BuilderTable& VersionTwoBuilders();
const BuilderTable& VersionThreeBuilders();

class framework : public core::Framework {
 public:
  framework(config::Config* cfg, lumber::Logger* logger, std::shared_ptr<core::AssetVersionManager> assets,
            BuilderTable version_two, BuilderTable version_three);

  // The builder for cfg's version and framework name, or "ERR::YML::VAL" with
  // "framework <name> currently not supported".
  errs::Result<std::shared_ptr<core::FrameworkBuilder>> GetFrameworkBuilder(models::BriselYamlConfig& cfg,
                                                                           terminal::TerminalHelper* th,
                                                                           const std::string& working_dir) override;

 private:
  errs::Result<std::shared_ptr<core::FrameworkBuilder>> getFrameworkBuilderV3(models::BriselYamlConfig& cfg,
                                                                             terminal::TerminalHelper* th,
                                                                             const std::string& working_dir);
  errs::Result<std::shared_ptr<core::FrameworkBuilder>> Make(const BuilderTable& table, models::BriselYamlConfig& cfg,
                                                             terminal::TerminalHelper* th,
                                                             const std::string& working_dir);

  lumber::Logger* logger_;
  config::Config* cfg_;
  std::shared_ptr<core::AssetVersionManager> assetManager_;
  BuilderTable versionTwo_;
  BuilderTable versionThree_;
};

// The selector over this build's tables.
std::shared_ptr<framework> NewFrameWork(config::Config* cfg, lumber::Logger* logger,
                                        std::shared_ptr<core::AssetVersionManager> assets);

}  // namespace cindral::frameworks
