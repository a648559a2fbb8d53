// Test discovery on the user's machine for job-file versions "0.1" and "0.2":
// the job file's discovery command (command mode), the CITS file walk, and the
// framework mode, where the builder's discovery command runs the framework's
// runner, which posts what it finds to the local test-list API.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/interfaces.h"
#include "pkg/errs/error.h"
#include "pkg/execute/execute.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::testdiscoverer {

// How long the drain of the runner's test lists waits for the next one. A
// window of the protocol with the runners, so not scaled in tests.
inline constexpr std::chrono::milliseconds kDrainWindow{500};

// The discovery command with the target-OS option put right after the first
// call of the discovery tool ("vantler" and the executable suffix, followed by
// a blank, a quote or the end): " --targetOs=", runson and a blank follow the
// character after the tool's name. A command that starts with the tool, or
// does not call it, comes back unchanged.
std::string AddTargetOS(std::string_view command, std::string_view runson);

class testDiscoverer : public core::TestDiscover {
 public:
  // cwd: where discovery commands run (the absolute target directory); empty
  // means the process's working directory.
  testDiscoverer(config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th, std::string cwd);

  // Command mode: runs the job file's testDiscovery "command" and takes one
  // test per non-blank output line; lists what was found under the heading
  // "Test Discovery Result: N".
  errs::Result<std::vector<std::string>> Discover(const core::Context& ctx, models::BriselYamlConfig& cfg) override;
  // Framework mode: picks the source of the tests by framework name; for a
  // runner, drains the test lists it posted once it has ended.
  core::DiscoveryOutcome DiscoverWithFramework(const core::Context& ctx, models::BriselYamlConfig& cfg,
                                               const execute::CmdWithArgs& command,
                                               std::shared_ptr<core::DiscoveryChannel> requests) override;
  // Uploads "cucumber_context.json" of cwd to the storage account of
  // "AZ_STORAGE_ACCOUNT_URL" under "reports/<path>/".
  errs::error Upload(const core::Context& ctx, const std::string& path, core::Storage& storage) override;

  // Runs command from a script file of its own in the temporary folder,
  // created exclusively (mode 0600) and removed afterwards; shell picks the
  // script's kind ("powershell", else the system shell).
  execute::ExecResult executeCommandInFile(const core::Context& ctx, const std::string& command,
                                           const std::string& shell);
  // The file names without their extension of every file below project_path,
  // in walk order, and the walk's failure (what was found before it stays).
  std::pair<std::vector<std::string>, errs::error> discoverCitsTests(const std::string& project_path);
  // Provar test files listed one a line, as paths relative to cwd starting
  // with "./"; with discoveryLevel "folder" the highest folders that hold them.
  std::vector<std::string> discoveryForProvar(std::string_view output, const models::BriselYamlConfig& cfg);
  // The paths below root (relative to cwd) whose extension is ext exactly,
  // named root-relative ("tests/a.testcase"); walk failures are logged.
  std::vector<std::string> findFileRecursively(const std::string& root, std::string_view ext);
  // Each test once for each browser of the framework's additional_args, as
  // "<test> browserConfig=<name>-<version>"; unchanged without browsers.
  static std::vector<std::string> addBrowserToDiscovery(std::vector<std::string> tests,
                                                        const models::Framework& framework);

  const std::string& Cwd() const { return cwd_; }
  lumber::Logger* Logger() const { return logger_; }

 protected:
  config::Config* cfg_;
  lumber::Logger* logger_;
  terminal::TerminalHelper* th_;
  std::string cwd_;
};

// A discoverer working in the settings' target directory.
std::shared_ptr<testDiscoverer> NewTestDiscoverer(config::Config* cfg, lumber::Logger* logger,
                                                  terminal::TerminalHelper* th);

}  // namespace cindral::testdiscoverer
