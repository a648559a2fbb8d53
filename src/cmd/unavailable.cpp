/*
 * Wraps a framework selector so that the names listed as pending for the job file's version fail
 * with a not-available error instead of reaching it, and supplies an environment scan that fails
 * the same way on every call.
 */
#include "cmd/unavailable.h"

#include <algorithm>

#include "config/config.h"

namespace cindral::cmd {
namespace {

using core::Context;
using core::NotAvailable;
using models::BriselYamlConfig;

class PendingBuilders : public core::Framework {
 public:
  explicit PendingBuilders(std::shared_ptr<core::Framework> selector) : selector_(std::move(selector)) {}
  errs::Result<std::shared_ptr<core::FrameworkBuilder>> GetFrameworkBuilder(BriselYamlConfig& cfg,
                                                                           terminal::TerminalHelper* th,
                                                                           const std::string& dir) override {
    // The rows of the selector's two tables whose builders are still to come.
    static const std::vector<std::string> kVersionTwo = {};
    static const std::vector<std::string> kVersionThree = {"maven/junit4", "maven/junit5", "maven/testng",
                                                           "maven/cucumber"};
    // Version "0.3" picks the version-three list; any other version picks the version-two list,
    // which is empty, so every such name reaches the selector.
    const auto& pending = cfg.Version == "0.3" ? kVersionThree : kVersionTwo;
    if (std::find(pending.begin(), pending.end(), cfg.Framework.Name) != pending.end()) {
      return std::unexpected(NotAvailable("the " + cfg.Framework.Name + " framework builder"));
    }
    // Names not listed pass through unchanged, with the same cfg, th and dir.
    return selector_->GetFrameworkBuilder(cfg, th, dir);
  }

 private:
  std::shared_ptr<core::Framework> selector_;
};

}  // namespace


std::shared_ptr<core::Framework> UnavailableBuilders(std::shared_ptr<core::Framework> selector) {
  return std::make_shared<PendingBuilders>(std::move(selector));
}

server::Components::FindEnvFunc UnavailableEnvScan() {
  return [](const Context&, const std::string&) -> errs::Result<std::string> {
    // Each call fails, whatever the context or directory.
    return std::unexpected(NotAvailable("the Java engine's environment scan"));
  };
}

}  // namespace cindral::cmd
