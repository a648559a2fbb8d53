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
    static const std::vector<std::string> kVersionTwo = {
        "raw",          "tosca",        "ttaforsap",    "appium",       "provar",         "ios/xcui",
        "wdio/mocha",   "wdio/jasmine", "maven/junit4", "maven/junit5", "maven/testng",   "maven/cucumber",
        "android/espresso"};
    static const std::vector<std::string> kVersionThree = {"nuget",        "cypress",      "maven/junit4",
                                                           "maven/junit5", "maven/testng", "maven/cucumber"};
    const auto& pending = cfg.Version == "0.3" ? kVersionThree : kVersionTwo;
    if (std::find(pending.begin(), pending.end(), cfg.Framework.Name) != pending.end()) {
      return std::unexpected(NotAvailable("the " + cfg.Framework.Name + " framework builder"));
    }
    return selector_->GetFrameworkBuilder(cfg, th, dir);
  }

 private:
  std::shared_ptr<core::Framework> selector_;
};

class Tosca : public core::ToscaBuilder {
 public:
  errs::error Setup(const Context&, const std::string&) override { return NotAvailable("the Tosca builder"); }
};

class PendingDiscoveryV3 : public server::DiscovererV3 {
 public:
  errs::Result<std::string> DiscoverWithFramework(const Context&, BriselYamlConfig&,
                                                  const execute::CmdWithArgs&) override {
    return std::unexpected(NotAvailable("version-3 test discovery"));
  }
};

}  // namespace


std::shared_ptr<core::Framework> UnavailableBuilders(std::shared_ptr<core::Framework> selector) {
  return std::make_shared<PendingBuilders>(std::move(selector));
}

core::ToscaBuilderFactory UnavailableToscaBuilders() {
  return [](const models::Framework&, lumber::Logger*, BriselYamlConfig&, const std::string&) {
    return std::make_shared<Tosca>();
  };
}

server::Components::FindEnvFunc UnavailableEnvScan() {
  return [](const Context&, const std::string&) -> errs::Result<std::string> {
    return std::unexpected(NotAvailable("the Java engine's environment scan"));
  };
}

decltype(server::Components::DiscoverV3) UnavailableDiscoveryV3() {
  return [](config::Config*, lumber::Logger*, terminal::TerminalHelper*,
            const std::string&) -> errs::Result<std::shared_ptr<server::DiscovererV3>> {
    return std::make_shared<PendingDiscoveryV3>();
  };
}

}  // namespace cindral::cmd
