// The routes outside any version: the health check of the serve server.
#pragma once

#include "pkg/errs/error.h"
#include "pkg/server/router.h"

namespace cindral::server::routes::global {

struct Global {
  RouteGroup grp;  // "/" on the server's router

  // GET /health: 200, text/plain, "OK".
  errs::error RegisterRoutes() const;
};

Global NewGlobal(Router* router, RouteGroup group);

}  // namespace cindral::server::routes::global
