// The discovery-tool manager: keeps a current copy of the service's test
// discovery tool in the work folder and builds the tool's command line.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/vantler_interface.h"
#include "pkg/core/version.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}
namespace cindral::models {
struct BriselYamlConfig;
}

namespace cindral::vantlermanager {

inline constexpr const char* kToolName = "vantler";

class VantlerManager : public core::VantlerManager {
 public:
  VantlerManager(config::Config& cfg, lumber::Logger* logger, const terminal::TerminalHelper* th);

  // The version range the service publishes for the tool.
  errs::Result<core::Version> FetchVantlerLatestVersion(const core::Context& ctx) override;
  // Downloads the tool from one mirror table; an empty Code means success.
  errs::Err DownloadVantler(const global::PlatformTable& table, const core::Context& ctx) override;
  // Makes the tool present and current (downloads it when missing, when it
  // reports no version or a version other than the published "max").
  errs::error UpdateVantler(const core::Context& ctx) override;
  // "vantler" with one " --name=value" per testDiscovery.args entry and, when
  // the matrix names OSes, " --targetOs=<last os> ". Never fails.
  errs::Result<std::string> VantlerCommandBuilder(const core::Context& ctx,
                                                 const models::BriselYamlConfig& cfg) override;

  // The tool's file in the work folder.
  std::string BinaryPath() const;

  // ---- Steps, public for tests ----
  // What the tool at path (default: BinaryPath) prints for "--version", line
  // feeds at both ends removed.
  errs::Result<std::string> fetchCurrentVersion(const core::Context& ctx, const std::string& path = "");
  errs::error updateVantlerWithFallback(const core::Context& ctx);
  void printHelpVantlerDownload();

  config::Config* Cfg;
  global::PlatformTable BinaryLink;
  lumber::Logger* logger;
  std::string targetDir;
  const terminal::TerminalHelper* th;
};

std::shared_ptr<VantlerManager> NewVantlerManager(config::Config& cfg, lumber::Logger* logger,
                                                  const terminal::TerminalHelper* th);

}  // namespace cindral::vantlermanager
