// The routes of the serve server: the health route, then the version-1 API.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/server/apis/analyzer/analyzer.h"
#include "pkg/server/apis/discovery/discovery.h"
#include "pkg/server/apis/test/test.h"
#include "pkg/server/apis/yaml/yaml.h"
#include "pkg/server/components.h"
#include "pkg/server/router.h"
#include "pkg/server/routes/global/global.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::server::routes::v1 {

struct V1 {
  global::Global parent;  // the health route on "/"
  RouteGroup grp;         // "/v1"
  apis::analyzer::AnalyzerController ac;
  apis::discovery::DiscoveryController dc;
  config::Config* cfg = nullptr;
  apis::test::TestDiscoveryController test;
  apis::yaml::YamlParser yamlParser;
  // Resolved once when the server starts; the handlers read this text.
  errs::Result<std::string> target;

  // The health route, then registerSelfRoutes; the first error.
  errs::error RegisterRoutes() const;
  errs::error registerParentRoutes() const;
  // In order: POST analyze, POST discover, POST filter, POST loadYaml,
  // GET fetchYaml, GET env.
  errs::error registerSelfRoutes() const;
};

V1 NewV1(Router* router, config::Config& cfg, lumber::Logger& logger, const core::Context& ctx,
         const Components& components);

}  // namespace cindral::server::routes::v1
