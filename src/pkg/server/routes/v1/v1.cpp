#include "pkg/server/routes/v1/v1.h"

#include "config/config.h"

namespace cindral::server::routes::v1 {

V1 NewV1(httplib::Server* router, config::Config& cfg, lumber::Logger& logger, const core::Context& ctx,
         const Components& components) {
  const RouteGroup root{router, "/"};
  V1 v;
  v.parent = global::NewGlobal(router, root);
  v.grp = root.Group("/v1");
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
  grp.POST("/analyze", NotAvailableHandler("the prerequisite analysis"));
  grp.POST("/discover", NotAvailableHandler("local test discovery"));
  grp.POST("/filter", test.Filter());
  grp.POST("/loadYaml", yamlParser.Parse());
  grp.GET("/fetchYaml", yamlParser.Fetch());
  grp.GET("/env", test.Env());
  return nullptr;
}

}  // namespace cindral::server::routes::v1
