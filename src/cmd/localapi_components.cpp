/*
 * Fills a server::Components record with the factories and callbacks the local API servers call.
 * Most callbacks receive the settings and logger as arguments, but FindEnv captures the addresses
 * of the cfg and logger given to LocalAPIComponents, so both must outlive the returned record.
 * DiscovererV3 wraps the version-3 test discoverer so its summary comes back as JSON text.
 */
#include "cmd/localapi_components.h"

#include "pkg/analyzer/model/model.h"
#include "pkg/analyzer/prerequisite.h"
#include "pkg/apiserver/apiserver.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/frameworks/frameworks.h"
#include "pkg/frameworks/java/maven_v3.h"
#include "pkg/testdiscoverer/model/tree.h"
#include "pkg/testdiscoverer/testdiscoverer.h"
#include "pkg/testdiscoverer/version3.h"

namespace cindral::cmd {

namespace {

// The version-3 discoverer of the project, answering with the summary's JSON.
class DiscovererV3 : public server::DiscovererV3 {
 public:
  explicit DiscovererV3(std::shared_ptr<testdiscoverer::TestDiscovererv3> d) : d_(std::move(d)) {}
  errs::Result<std::string> DiscoverWithFramework(const core::Context& ctx, models::BriselYamlConfig& record,
                                                  const execute::CmdWithArgs& command) override {
    // Forwards to the shared discoverer with a null last argument; a failure's error is passed on
    // unchanged.
    auto resp = d_->DiscoverWithFramework(ctx, record, command, nullptr);
    if (!resp) return std::unexpected(resp.error());
    return model::ToJson(*resp);
  }

 private:
  std::shared_ptr<testdiscoverer::TestDiscovererv3> d_;
};

}  // namespace

server::Components LocalAPIComponents(config::Config& cfg, lumber::Logger& logger) {
  server::Components c;
  // The Java engine's scan of the target directory, with a job record of its
  // own that names no runtime.
  c.FindEnv = [cfg = &cfg, logger = &logger](const core::Context& ctx,
                                              const std::string& target) -> errs::Result<std::string> {
    // A fresh record on each call: version "0.3" and framework "maven-testng".
    models::BriselYamlConfig record;
    record.Version = "0.3";
    record.Framework.Name = "maven-testng";
    auto builder =
        java::NewMavenFrameworkV3(record, assetmanager::NewAssetManager(cfg, logger), cfg, logger, nullptr, target);
    // On failure the error is wrapped with errs::Fail; on success both lists are moved into the
    // JSON model.
    auto lists = builder->GetEnv(target, ctx);
    if (!lists) return errs::Fail(lists.error());
    return model::ToJson(model::Env{std::move(lists->EnvVars), std::move(lists->PropertyVars)});
  };
  c.NewFramework = [](config::Config* cfg, lumber::Logger* logger) -> std::shared_ptr<core::Framework> {
    return frameworks::NewFrameWork(cfg, logger, assetmanager::NewAssetManager(cfg, logger));
  };
  c.NewTestDiscoverer = [](config::Config* cfg, lumber::Logger* logger,
                           terminal::TerminalHelper* th) -> std::shared_ptr<core::TestDiscover> {
    return testdiscoverer::NewTestDiscoverer(cfg, logger, th);
  };
  c.NewAPIServer = [](config::Config* cfg, lumber::Logger* logger, std::shared_ptr<core::JobCell> job,
                      std::shared_ptr<core::StageManager> stages) {
    // The run's own API server in run.cpp is built without this false publish argument.
    return apiserver::NewAPIServer(cfg, logger, std::move(job), std::move(stages), /*publish=*/false);
  };
  c.DiscoverV3 = [](config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th,
                    const std::string& target) -> errs::Result<std::shared_ptr<server::DiscovererV3>> {
    // Each call builds a new asset manager and discoverer for the given target; this callback
    // itself never fails.
    return std::make_shared<DiscovererV3>(
        testdiscoverer::NewTestDiscovererV3(cfg, logger, th, assetmanager::NewAssetManager(cfg, logger), target));
  };
  c.AnalyzePrerequisite = [](const config::Config& cfg, lumber::Logger& logger, const core::Context& ctx,
                             const std::string& directory) -> std::pair<std::string, errs::error> {
    // The analysis error travels beside the result's JSON, not in place of it, so a caller gets
    // both even when err is set.
    auto [result, err] = pkganalyzer::AnalyzePrerequisite(cfg, logger, ctx, directory);
    return {pkganalyzer::model::MarshalJSON(result), err};
  };
  return c;
}

}  // namespace cindral::cmd
