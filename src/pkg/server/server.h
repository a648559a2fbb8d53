// The server of the serve command: the local API on the configured port until
// the command's context ends, with a readiness notice to the caller named by
// the "callback" flag.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/waitgroup.h"
#include "pkg/errs/error.h"
#include "pkg/server/components.h"
#include "pkg/server/router.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::server {

// Runs startServer and returns its error; releases wg once on return,
// whatever the outcome.
errs::error Setup(const core::Context& ctx, core::WaitGroup& wg, config::Config& cfg, lumber::Logger& logger,
                  const Components& components);

// Binds 127.0.0.1 (every interface in a container) on CliServerPort or
// "9000" and posts the readiness notice: {"status":"ok"} once bound, else
// {"status":"not ok"} and the bind's error is returned. Serves until ctx
// ends, then lets requests in progress finish within 60 s (scaled), or
// returns the deadline error.
errs::error startServer(const core::Context& ctx, config::Config& cfg, lumber::Logger& logger,
                        const Components& components);

// The route set of the serve server on the router.
errs::error registerEndpoints(Router& router, config::Config& cfg, lumber::Logger& logger,
                              const core::Context& ctx, const Components& components);

// The router listening on host and port (text; empty means "9000").
std::unique_ptr<Listener> getServer(const std::string& host, const std::string& port,
                                    std::shared_ptr<Router> router);

}  // namespace cindral::server
