/*
 * The serve server's route set is exactly the v1 set, built by NewV1 with the same arguments.
 */
#include "pkg/server/routes/routes.h"

namespace cindral::server::routes {

v1::V1 NewRoutes(Router* router, config::Config& cfg, lumber::Logger& logger, const core::Context& ctx,
                 const Components& components) {
  return v1::NewV1(router, cfg, logger, ctx, components);
}

}  // namespace cindral::server::routes
