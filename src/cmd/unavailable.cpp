#include "cmd/unavailable.h"

#include "config/config.h"

namespace cindral::cmd {
namespace {

using core::Context;
using core::NotAvailable;
using jobmanager::model::Job;
using jobmanager::model::TaskInfo;
using models::BriselYamlConfig;

class Dispatcher : public core::DispatcherManager {
 public:
  errs::error DispatchJob(const Context&, BriselYamlConfig&, const std::string&) override {
    return NotAvailable("dispatching a job");
  }
};

class Reception : public core::ReceptionManager {
 public:
  errs::Result<receptionmanager::ReceptionResponse> GetJobUploadLink(const Context&, BriselYamlConfig&,
                                                                    int& status) override {
    status = 0;
    return std::unexpected(NotAvailable("creating a job"));
  }
  errs::error UploadAnalyzerResults(const Context&, const std::string&, const std::string&,
                                    const std::string&) override {
    return NotAvailable("uploading to the service");
  }
  errs::error UploadJobPayloadAndYaml(const Context&, const receptionmanager::ReceptionResponse&, const std::string&,
                                      BriselYamlConfig&) override {
    return NotAvailable("uploading to the service");
  }
  errs::error UploadRawYamlFile(const Context&, const std::string&, const std::string&, const std::string&,
                                const std::string&, BriselYamlConfig&) override {
    return NotAvailable("uploading to the service");
  }
  errs::error UploadYaml(const Context&, const std::string&, const std::string&, const std::string&,
                         BriselYamlConfig&) override {
    return NotAvailable("uploading to the service");
  }
};

class Tunnels : public core::TunnelManager {
 public:
  errs::error DownloadBinary(const Context&) override { return NotAvailable("the tunnel"); }
  errs::error StartTunnelInstances(const Context&, int, const std::string&, const std::vector<std::string>&,
                                   std::shared_ptr<core::ReadyChannel>) override {
    return NotAvailable("the tunnel");
  }
  void StopTunnelInstances(core::WaitGroup&) override {}
  errs::error ValidateTunnelNames(const std::vector<std::string>&, BriselYamlConfig&) override {
    return NotAvailable("the tunnel");
  }
};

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

class Storage : public core::Storage {
 public:
  errs::error Upload(const Context&, const std::string&, const std::string&) override {
    return NotAvailable("uploading to storage");
  }
};

class Scanner : public core::NetworkScanner {
 public:
  std::map<std::string, models::NetworkScanInfo> GetHostsToScan() override { return {}; }
  errs::error Scan(const Context&, const std::map<std::string, models::NetworkScanInfo>&) override {
    return NotAvailable("the network scan");
  }
};

class Tosca : public core::ToscaBuilder {
 public:
  errs::error Setup(const Context&, const std::string&) override { return NotAvailable("the Tosca builder"); }
};

}  // namespace

std::shared_ptr<core::DispatcherManager> UnavailableDispatcherManager() { return std::make_shared<Dispatcher>(); }
std::shared_ptr<core::ReceptionManager> UnavailableReceptionManager() { return std::make_shared<Reception>(); }
std::shared_ptr<core::TunnelManager> UnavailableTunnelManager() { return std::make_shared<Tunnels>(); }
std::shared_ptr<core::APIServer> UnavailableAPIServer() { return std::make_shared<APIServer>(); }
std::shared_ptr<core::TestDiscover> UnavailableTestDiscover() { return std::make_shared<Discoverer>(); }
std::shared_ptr<core::Framework> UnavailableFramework() { return std::make_shared<Frameworks>(); }
std::unique_ptr<core::Storage> UnavailableStorage(const std::string&, lumber::Logger*, const config::Config&,
                                                  terminal::TerminalHelper*) {
  return std::make_unique<Storage>();
}
std::shared_ptr<core::NetworkScanner> UnavailableNetworkScanner() { return std::make_shared<Scanner>(); }

core::ToscaBuilderFactory UnavailableToscaBuilders() {
  return [](const models::Framework&, lumber::Logger*, BriselYamlConfig&, const std::string&) {
    return std::make_shared<Tosca>();
  };
}

}  // namespace cindral::cmd
