#include "pkg/server/routes/v1/v1.h"

#include "config/config.h"
#include "pkg/global/global.h"
#include "shared/errormapping.h"
#include "shared/logcore.h"

namespace cindral::server::routes::v1 {

V1 NewV1(Router* router, config::Config& cfg, lumber::Logger& logger, const core::Context& ctx,
         const Components& components) {
  // The proxy variables as they are at server start; the error-mapping
  // client logs through a facade logger of its own.
  auto proxyManager = proxy::NewLocalProxyManager();
  auto errMapping = errormapping::ErrorMappingManager(logcore::NewLogger({logcore::WithConsoleLevel("debug")}),
                                                      ::cindral::global::Lookup(::cindral::global::TovaldBaseURL(), cfg.Env));
  const RouteGroup root{router, "/"};
  V1 v;
  v.parent = global::NewGlobal(router, root);
  v.grp = root.Group("/v1");
  v.ac = apis::analyzer::NewAnalyzerController(&logger, &cfg, proxyManager, components);
  v.dc = apis::discovery::NewDiscoveryController(&cfg, &logger, ctx, proxyManager, errMapping, components);
  v.cfg = &cfg;
  // Before any request runs, so nothing else touches the record meanwhile.
  v.target = cfg.GetTargetDirectory();
  v.test = apis::test::NewTestDiscoveryController(&cfg, &logger, ctx, v.target, components);
  v.yamlParser = apis::yaml::NewYamlParser(&cfg, &logger, ctx, v.target);
  return v;
}

errs::error V1::RegisterRoutes() const {
  if (auto err = registerParentRoutes()) return err;
  return registerSelfRoutes();
}

errs::error V1::registerParentRoutes() const { return parent.RegisterRoutes(); }

errs::error V1::registerSelfRoutes() const {
  // The job-file routes say what failed under "message".
  auto message = [](std::string_view reason) { return FailedBody("message", reason); };
  // Work that grows with a file or a body runs off the I/O threads.
  grp.POST("/analyze", ac.Analyze(), {.work = Work::kWaits, .max_body = kJobRecordBody, .body_cost = kJobRecordCost});
  grp.POST("/discover", dc.Discover(), {.work = Work::kWaits, .max_body = kJobRecordBody, .body_cost = kJobRecordCost});
  grp.POST("/filter", test.Filter(),
           {.work = Work::kLong, .max_body = kFilterBody, .body_cost = kShortBodyCost, .work_share = test.FilterShare()});
  grp.POST("/loadYaml", yamlParser.Parse(),
           {.work = Work::kLong,
            .max_body = kShortBody,
            .body_cost = kShortBodyCost,
            .work_share = yamlParser.LoadShare(),
            .error_body = message});
  grp.GET("/fetchYaml", yamlParser.Fetch(), {.work = Work::kLong, .error_body = message});
  grp.GET("/env", test.Env(), {.work = Work::kWaits});
  return nullptr;
}

}  // namespace cindral::server::routes::v1
