// The route set that the serve server registers.
#pragma once

#include "pkg/server/routes/v1/v1.h"

namespace cindral::server::routes {

v1::V1 NewRoutes(Router* router, config::Config& cfg, lumber::Logger& logger, const core::Context& ctx,
                 const Components& components);

}  // namespace cindral::server::routes
