/*
 * Registers the unversioned health route; NewGlobal points the given group at router, replacing
 * whatever router it held.
 */
#include "pkg/server/routes/global/global.h"


namespace cindral::server::routes::global {

Global NewGlobal(Router* router, RouteGroup group) {
  group.router = router;
  return Global{std::move(group)};
}

errs::error Global::RegisterRoutes() const {
  grp.GET("/health", [](const Request&, Response& res) {
    res.status = 200;
    res.SetContent("OK", "text/plain");
  });
  return nullptr;
}

}  // namespace cindral::server::routes::global
