#include "cmd/localapi_components.h"

#include "cmd/unavailable.h"
#include "pkg/analyzer/model/model.h"
#include "pkg/analyzer/prerequisite.h"
#include "pkg/apiserver/apiserver.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/frameworks/frameworks.h"
#include "pkg/testdiscoverer/testdiscoverer.h"

namespace cindral::cmd {

server::Components LocalAPIComponents(config::Config&, lumber::Logger&) {
  server::Components c;
  c.FindEnv = UnavailableEnvScan();
  c.NewFramework = [](config::Config* cfg, lumber::Logger* logger) -> std::shared_ptr<core::Framework> {
    return UnavailableBuilders(frameworks::NewFrameWork(cfg, logger, assetmanager::NewAssetManager(cfg, logger)));
  };
  c.NewTestDiscoverer = [](config::Config* cfg, lumber::Logger* logger,
                           terminal::TerminalHelper* th) -> std::shared_ptr<core::TestDiscover> {
    return testdiscoverer::NewTestDiscoverer(cfg, logger, th);
  };
  c.NewAPIServer = [](config::Config* cfg, lumber::Logger* logger, std::shared_ptr<core::JobCell> job,
                      std::shared_ptr<core::StageManager> stages) {
    return apiserver::NewAPIServer(cfg, logger, std::move(job), std::move(stages));
  };
  c.DiscoverV3 = UnavailableDiscoveryV3();
  c.AnalyzePrerequisite = [](const config::Config& cfg, lumber::Logger& logger, const core::Context& ctx,
                             const std::string& directory) -> std::pair<std::string, errs::error> {
    auto [result, err] = pkganalyzer::AnalyzePrerequisite(cfg, logger, ctx, directory);
    return {pkganalyzer::model::MarshalJSON(result), err};
  };
  return c;
}

}  // namespace cindral::cmd
