#include "pkg/server/server.h"


#include <chrono>
#include <thread>
#include <utility>

#include "config/config.h"
#include "pkg/core/thread.h"
#include "pkg/lumber/logger.h"
#include "pkg/server/dashboards.h"
#include "pkg/server/routes/routes.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/url.h"

namespace cindral::server {
namespace {

constexpr const char* kDefaultPort = "9000";
constexpr auto kCallbackTimeout = std::chrono::seconds(60);
constexpr auto kGracefulStop = std::chrono::seconds(60);

// Tells the caller once whether the server came up. One attempt; the
// caller's reply is not read.
void notifyCaller(const std::string& callback, bool ready, lumber::Logger& logger, const core::Context& ctx) {
  if (auto u = utils::ParseURL(callback); !u) {
    // The parser quotes the address; its user part stays out of the log.
    std::string text = u.error().Text();
    if (auto at = text.find(callback); at != std::string::npos) {
      text.replace(at, callback.size(), httpclient::RedactURL(callback));
    }
    logger.Errorf("Error creating callback Request: %+v", text);
    return;
  }
  httpclient::Request req;
  req.Method = "POST";
  req.URL = callback;
  req.Headers.Set("Content-Type", "application/json");
  req.Body = ready ? R"({"status":"ok"})" : R"({"status":"not ok"})";
  req.Ctx = ctx;
  auto res = httpclient::GetClient(kCallbackTimeout)->Do(req);
  if (!res) logger.Errorf("Error while notifying Drossel: %v", res.error());
}

}  // namespace

errs::error Setup(const core::Context& ctx, core::WaitGroup& wg, config::Config& cfg, lumber::Logger& logger,
                  const Components& components) {
  struct Release {
    core::WaitGroup& wg;
    ~Release() { wg.Done(); }
  } release{wg};
  return startServer(ctx, cfg, logger, components);
}

errs::error registerEndpoints(Router& router, config::Config& cfg, lumber::Logger& logger,
                              const core::Context& ctx, const Components& components) {
  return routes::NewRoutes(&router, cfg, logger, ctx, components).RegisterRoutes();
}

std::unique_ptr<Listener> getServer(const std::string& host, const std::string& port,
                                    std::shared_ptr<Router> router) {
  return std::make_unique<Listener>(std::move(router), host, port.empty() ? kDefaultPort : port);
}

errs::error startServer(const core::Context& ctx, config::Config& cfg, lumber::Logger& logger,
                        const Components& components) {
  auto router = getRouter();
  if (auto err = registerEndpoints(*router, cfg, logger, ctx, components)) return err;
  auto server = getServer(ListenHost(), cfg.CliServerPort, router);

  // The notice has a context of its own: the server's stop does not cut it
  // short, only the end of this function (where the process ends).
  auto [notice_ctx, end_notice] = core::WithCancel(core::Background());
  const std::string callback = cfg.CallbackURL;
  if (auto err = server->Bind()) {
    notifyCaller(callback, false, logger, notice_ctx);
    end_notice();
    return err;
  }
  GuardCallers(*router, LocalCallers(server->Port(), DockerMode(), DashboardBaseURLs(cfg, components.Dashboards)));
  if (auto err = server->Serve()) {
    notifyCaller(callback, false, logger, notice_ctx);
    end_notice();
    return err;
  }
  // Without a thread of its own the notice goes from here, before the wait:
  // the caller needs it to use the server.
  auto notice =
      core::StartThread("the readiness notice", [&, c = notice_ctx] { notifyCaller(callback, true, logger, c); });
  if (!notice) notifyCaller(callback, true, logger, notice_ctx);

  errs::error result;
  int fired = core::Select({core::OnRecv(server->Ended(), [](std::optional<bool>) {})}, &ctx);
  if (fired == 0) {
    result = server->Err();
  } else {
    result = server->Shutdown(httpclient::Scaled(kGracefulStop));
  }
  end_notice();
  if (notice) notice->join();
  return result;
}

}  // namespace cindral::server
