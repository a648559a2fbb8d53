#include "pkg/server/apis/analyzer/analyzer.h"


#include <utility>

#include "config/config.h"
#include "pkg/core/models/codec.h"

namespace cindral::server::apis::analyzer {

AnalyzerController NewAnalyzerController(lumber::Logger* logger, config::Config* cfg,
                                         std::shared_ptr<proxy::LocalProxyManager> proxyManager,
                                         const Components& components) {
  AnalyzerController c;
  c.logger = logger;
  c.cfg = cfg;
  c.proxyManager = std::move(proxyManager);
  c.analyzePrerequisite = components.AnalyzePrerequisite;
  return c;
}

Handler AnalyzerController::Analyze() const {
  return [self = *this](const Request& req, Response& res) {
    // Of the record only two keys are read: the rest goes before the analysis.
    std::string projectPath, localProxy;
    {
      auto record = models::FromJson(req.body);
      if (!record) return ReplyFailed(res, 400, record.error());
      projectPath = std::move(record->ProjectPath);
      localProxy = std::move(record->LocalHTTPProxy);
    }
    // Of what its decoding took, the body alone is still held.
    req.HoldOnly(req.body.size());

    config::Config cfg = *self.cfg;
    auto target = cfg.GetTargetDirectory();
    if (!target) return ReplyFailed(res, 500, target.error());
    cfg.ProjectFilePath = projectPath;

    // The analysis runs to its end even when the client goes away, through
    // the proxy the request names.
    const core::Context ctx = self.proxyManager->Switch(core::Background(), localProxy);
    auto [result, err] = self.analyzePrerequisite(cfg, *self.logger, ctx, *target);
    if (err) {
      std::string text = FailedBody("error", err.Text());
      text.pop_back();
      return ReplyJSON(res, 500, text + R"(,"analysis_result":)" + result + "}");
    }
    ReplyJSON(res, 200, R"({"status":"success","data":)" + result + "}");
  };
}

}  // namespace cindral::server::apis::analyzer
