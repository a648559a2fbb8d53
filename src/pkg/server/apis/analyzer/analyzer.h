// The analyze endpoint: the prerequisite analysis of the project in the
// target directory, for the dashboard, through the proxy it names.
#pragma once

#include <memory>

#include "pkg/server/components.h"
#include "pkg/server/proxy/proxy.h"
#include "pkg/server/router.h"

namespace cindral::server::apis::analyzer {

class AnalyzerController {
 public:
  // POST, body: the job record as JSON. 200 {"status":"success","data":result};
  // 400 for a body that does not decode; 500 with "error" (and
  // "analysis_result" when the analysis failed).
  Handler Analyze() const;

  lumber::Logger* logger = nullptr;
  // Shared by every request and never written here: each request analyses
  // with a copy that carries its own "project_file".
  config::Config* cfg = nullptr;
  std::shared_ptr<proxy::LocalProxyManager> proxyManager;
  Components::AnalyzePrerequisiteFunc analyzePrerequisite;
};

AnalyzerController NewAnalyzerController(lumber::Logger* logger, config::Config* cfg,
                                         std::shared_ptr<proxy::LocalProxyManager> proxyManager,
                                         const Components& components);

}  // namespace cindral::server::apis::analyzer
