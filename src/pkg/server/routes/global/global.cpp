#include "pkg/server/routes/global/global.h"

#include <httplib.h>

namespace cindral::server::routes::global {

Global NewGlobal(httplib::Server* router, RouteGroup group) {
  group.router = router;
  return Global{std::move(group)};
}

errs::error Global::RegisterRoutes() const {
  grp.GET("/health", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("OK", "text/plain");
  });
  return nullptr;
}

}  // namespace cindral::server::routes::global
