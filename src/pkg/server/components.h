// What the other subsystems give the local API's handlers. The command layer
// fills it in one place, so the server links none of them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/interfaces.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}
namespace cindral::core {
class JobCell;
}

namespace cindral::server {

// The version-3 discovery of one request: runs the engine with the builder's
// command and gives the four lists ("suites", "classes", "methods", "files")
// as the JSON list that the discover endpoint answers with.
class DiscovererV3 {
 public:
  virtual ~DiscovererV3() = default;
  virtual errs::Result<std::string> DiscoverWithFramework(const core::Context& ctx, models::BriselYamlConfig& record,
                                                          const execute::CmdWithArgs& command) = 0;
};

struct Components {
  // Dashboards known at the server's start besides those the settings name:
  // the environment's dashboard before the organisation's hosts replaced it,
  // and the organisation's own.
  std::vector<std::string> Dashboards;

  // The environment and property variables that the Java engine's scan finds
  // in the project of the target directory: the "envVars"/"propertyVars"
  // record as JSON text.
  using FindEnvFunc = std::function<errs::Result<std::string>(const core::Context& ctx, const std::string& target)>;
  FindEnvFunc FindEnv;

  // The framework selector, the command-mode test discoverer and the local
  // test-list API server, made as a job run makes them.
  std::function<std::shared_ptr<core::Framework>(config::Config* cfg, lumber::Logger* logger)> NewFramework;
  std::function<std::shared_ptr<core::TestDiscover>(config::Config* cfg, lumber::Logger* logger,
                                                    terminal::TerminalHelper* th)>
      NewTestDiscoverer;
  std::function<std::shared_ptr<core::APIServer>(config::Config* cfg, lumber::Logger* logger,
                                                 std::shared_ptr<core::JobCell> job,
                                                 std::shared_ptr<core::StageManager> stages)>
      NewAPIServer;
  // Makes the version-3 discoverer for the project in target. Making it may
  // change the project (it cleans up what version-2 runs left), so it is
  // made before the builder's set-up.
  std::function<errs::Result<std::shared_ptr<DiscovererV3>>(config::Config* cfg, lumber::Logger* logger,
                                                            terminal::TerminalHelper* th, const std::string& target)>
      DiscoverV3;
  // The prerequisite analysis of directory: the result record as JSON text,
  // which also comes with a failure.
  using AnalyzePrerequisiteFunc = std::function<std::pair<std::string, errs::error>(
      const config::Config& cfg, lumber::Logger& logger, const core::Context& ctx, const std::string& directory)>;
  AnalyzePrerequisiteFunc AnalyzePrerequisite;
};

}  // namespace cindral::server
