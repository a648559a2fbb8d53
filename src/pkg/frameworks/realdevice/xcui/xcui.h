// The builder of "ios/xcui" jobs: an XCUITest test-suite app run against an
// iOS app on the service's devices. The service's test-extraction endpoint
// lists the suite's tests; the job file's filters or shards are applied to
// that list, which becomes the job's discovered tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/frameworks/realdevice/realdevice.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::xcui {

class xcuiFramework : public realdevice::DeviceBuilder {
 public:
  xcuiFramework(models::BriselYamlConfig& yaml_config, config::Config* cfg, lumber::Logger* logger,
                terminal::TerminalHelper* th);

  // The command is always empty: the work is the job's discovered tests and
  // the shards that name some of them.
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const core::Context& ctx) override;
  // Marks the job and uploads the app, the test suite and the test plan at
  // once, each unless its id is given.
  errs::error Setup(const core::Context& ctx, const std::string& working_dir) override;
  errs::error Validate(const core::Context& ctx) override;

 private:
  errs::error uploadXcuiFrameworkPayload(const core::Context& ctx);
  // The download link of an uploaded file.
  errs::Result<std::string> getAppURL(const std::string& id);
  errs::Result<std::vector<std::string>> getTestCases(const core::Context& ctx);
  // The tests the filters select, or all of them with the shard check's error.
  std::pair<std::vector<std::string>, errs::error> applyYamlFilters(std::vector<std::string> tests);
  errs::error validateShardTests(const std::vector<std::string>& tests);

  httpclient::HTTPClientPtr httpClient;
};

std::shared_ptr<core::FrameworkBuilder> NewXcuiFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                                config::Config* cfg, lumber::Logger* logger,
                                                                terminal::TerminalHelper* th);

}  // namespace cindral::xcui
