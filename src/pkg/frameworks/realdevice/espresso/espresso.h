// The builder of "android/espresso" jobs: an Espresso test-suite app run
// against an Android app on the service's devices. The test names stay on
// the service; the client only works out the job's filters, has the service
// extract the tests and lowers the job's concurrency to their number.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/frameworks/realdevice/realdevice.h"

namespace cindral::espresso {

class espressoFramework : public realdevice::DeviceBuilder {
 public:
  using DeviceBuilder::DeviceBuilder;

  // The command is always empty: the work is the job's filters and concurrency.
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context& ctx) override;
  // Marks the job, uploads the app and the test suite at once unless their ids
  // are given, and waits for the app's network-capture patch when asked.
  errs::error Setup(const core::Context& ctx, const std::string& working_dir) override;
  errs::error Validate(const core::Context& ctx) override;
  // What Setup writes as the job's trigger mode.
  bool GetTriggerMode();

 private:
  errs::error uploadEspressoFrameworkPayload(const core::Context& ctx);
  errs::Result<models::StringListMap> applyYamlFilters();
  errs::Result<std::vector<std::string>> getTestCases(const core::Context& ctx);
  errs::Result<std::vector<std::string>> pollForDiscoveryResult(const core::Context& ctx, const std::string& job_id);
  // The tests and the reply's status (204: not ready yet).
  errs::Result<std::pair<std::vector<std::string>, int>> getTestCasesFromOrchestrator(const core::Context& ctx,
                                                                                    const std::string& job_id);
};

std::shared_ptr<core::FrameworkBuilder> NewEspressoFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                                    config::Config* cfg, lumber::Logger* logger,
                                                                    terminal::TerminalHelper* th);

}  // namespace cindral::espresso
