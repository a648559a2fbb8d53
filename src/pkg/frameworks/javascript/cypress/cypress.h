// The builder of Cypress projects ("cypress") for job files of version "0.3":
// it checks that npm answers for Cypress and runs the maker's JavaScript
// discovery engine, kept in the code directory's ".cindral/javascript".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/frameworks/engine.h"

namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::cypress {

inline constexpr std::string_view kMinCypressVersion = "3.3.1";

// The whole output of "npm cypress --version", run directly (no shell); empty
// when it cannot run or fails.
std::string DetectCypressVersion(const core::Context& ctx, lumber::Logger* logger);

class cypressFramework : public frameworks::engineFramework {
 public:
  cypressFramework(models::BriselYamlConfig& yaml_config, std::shared_ptr<core::AssetVersionManager> asset_manager,
                   config::Config* cfg, lumber::Logger* logger, std::string code_dir);

 protected:
  // "ERR::INV::CYP" when npm says nothing.
  errs::error validate(const core::Context& ctx) override;
};

std::shared_ptr<cypressFramework> NewCypressFrameworkBuilder(models::BriselYamlConfig& yaml_config,
                                                             std::shared_ptr<core::AssetVersionManager> asset_manager,
                                                             config::Config* cfg, lumber::Logger* logger,
                                                             terminal::TerminalHelper* th,
                                                             const std::string& code_dir);

}  // namespace cindral::cypress
