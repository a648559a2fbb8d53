#include "cmd/unavailable.h"

#include "config/config.h"

namespace cindral::cmd {
namespace {

using core::Context;
using core::NotAvailable;
using jobmanager::model::Job;
using jobmanager::model::TaskInfo;
using models::BriselYamlConfig;

class APIServer : public core::APIServer {
 public:
  errs::error CheckFreeAPIPort() override { return NotAvailable("the local test-list API"); }
  errs::error StartAPIServer(const Context&, std::shared_ptr<core::DiscoveryChannel>, BriselYamlConfig&) override {
    return NotAvailable("the local test-list API");
  }
};

class Discoverer : public core::TestDiscover {
 public:
  errs::Result<std::vector<std::string>> Discover(const Context&, BriselYamlConfig&) override {
    return std::unexpected(NotAvailable("test discovery"));
  }
  core::DiscoveryOutcome DiscoverWithFramework(const Context&, BriselYamlConfig&, const execute::CmdWithArgs&,
                                               std::shared_ptr<core::DiscoveryChannel>) override {
    return {{}, {}, NotAvailable("test discovery")};
  }
  errs::error Upload(const Context&, const std::string&, core::Storage&) override {
    return NotAvailable("test discovery");
  }
};

class Frameworks : public core::Framework {
 public:
  errs::Result<std::shared_ptr<core::FrameworkBuilder>> GetFrameworkBuilder(BriselYamlConfig&,
                                                                           terminal::TerminalHelper*,
                                                                           const std::string&) override {
    return std::unexpected(NotAvailable("framework selection"));
  }
};

class Tosca : public core::ToscaBuilder {
 public:
  errs::error Setup(const Context&, const std::string&) override { return NotAvailable("the Tosca builder"); }
};

}  // namespace

std::shared_ptr<core::APIServer> UnavailableAPIServer() { return std::make_shared<APIServer>(); }
std::shared_ptr<core::TestDiscover> UnavailableTestDiscover() { return std::make_shared<Discoverer>(); }
std::shared_ptr<core::Framework> UnavailableFramework() { return std::make_shared<Frameworks>(); }

core::ToscaBuilderFactory UnavailableToscaBuilders() {
  return [](const models::Framework&, lumber::Logger*, BriselYamlConfig&, const std::string&) {
    return std::make_shared<Tosca>();
  };
}

}  // namespace cindral::cmd
