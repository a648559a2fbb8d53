/*
 * Runs the web command's local API server. startIntegratedServer builds a router, has
 * registerAPIEndpoints put the version-1 routes and this server's three routes on it, binds a
 * listener, logs the dashboard link and limits the callers. It then serves until either the
 * listener ends or the context ends. The bound port is written back into cfg.WebServerPort, which
 * metadataHandler reads by reference at request time. A TestRuns object is shared with the
 * runTests handler, and it is joined after a context-driven shutdown so that every run has
 * finished before the stop's result is returned.
 */
#include "pkg/web/web.h"


#include <chrono>

#include "config/config.h"
#include "pkg/core/thread.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/server/dashboards.h"
#include "pkg/server/routes/v1/v1.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/json_write.h"
#include "pkg/utils/path_fence.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::web {

namespace {

constexpr auto kGracefulStop = std::chrono::seconds(5);

// The dashboard's base URL for env; the "dev" entry names its environment.
std::string DashboardBaseURL(const config::Config& cfg) {
  std::string base = global::Lookup(global::FrontendBaseURL(), cfg.Env);
  // Only a "dev" base that holds a "%s" placeholder gets the environment name filled in; every
  // other base is returned as it was looked up.
  if (cfg.Env == "dev" && base.find("%s") != std::string::npos) base = gofmt::Sprintf(base, cfg.EnvName);
  return base;
}

void LogStartLines(lumber::Logger& logger, const std::string& base, const std::string& port) {
  const terminal::TerminalHelper th = terminal::NewTerminalHelper(&logger);
  logger.Infof("Starting integrated server (API) at %s",
               th.Link(gofmt::Sprintf("%s/cindral/cli-gui?apiPort=%s", base, port)));
  logger.Infof("Tip: You can use the flag \"--web-server-port <port>\" to run on custom port.");
}

void LogBindFailure(lumber::Logger& logger, const errs::error& err, const std::string& port) {
  // The port hint depends on the OS message text: only an error whose text contains "address
  // already in use" gets it, and any other bind error is logged generically.
  if (err.Text().find("address already in use") != std::string::npos) {
    logger.Errorf(
        "Port %s is already in use. Please use the flag \"--web-server-port <port>\" to specify a different free "
        "port.",
        port);
  } else {
    logger.Errorf("Error starting integrated server: %v", err);
  }
}

}  // namespace

errs::error TestRuns::Start(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Growing the vector first means an allocation failure happens before the thread starts, so
  // push_back below cannot fail once the task is already running.
  tasks_.reserve(tasks_.size() + 1);
  auto thread = core::StartThread("the test run", std::move(task));
  if (!thread) return thread.error();
  tasks_.push_back(std::move(*thread));
  return nullptr;
}

void TestRuns::Join() {
  // The threads are swapped out under the lock and joined outside it, so Start is never blocked
  // for the whole wait. A task started during the join lands in the fresh vector and is left for a
  // later Join, such as the one in the destructor.
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    // A jthread that was already joined or moved from is not joinable, and joining it would throw.
    if (t.joinable()) t.join();
  }
}

errs::error Setup(const core::Context& ctx, core::WaitGroup& wg, config::Config& cfg, lumber::Logger& logger,
                  const server::Components& components) {
  // The destructor runs on every way out of Setup, including an exception, so wg.Done is called
  // exactly once.
  struct Release {
    core::WaitGroup& wg;
    ~Release() { wg.Done(); }
  } release{wg};
  return startIntegratedServer(ctx, cfg, logger, components);
}

errs::error registerAPIEndpoints(server::Router& router, config::Config& cfg, lumber::Logger& logger,
                                 const core::Context& ctx, const server::Components& components,
                                 std::shared_ptr<TestRuns> runs) {
  // The workspace is resolved before any route is registered; on failure the router gets none of
  // this server's routes.
  auto workspace = utils::AbsolutePath(".");
  if (!workspace) return workspace.error();
  // The serve server's controllers and its "/v1" routes, without the health route.
  auto v1 = server::routes::v1::NewV1(&router, cfg, logger, ctx, components);
  if (auto err = v1.registerSelfRoutes()) return err;
  // This server's own routes say what failed under "error" alone.
  const auto error = [](std::string_view reason) { return server::ErrorBody(reason); };
  v1.grp.POST("/saveYaml", saveYaml(logger, *workspace),
              {.work = server::Work::kLong, .max_body = server::kJobRecordBody, .body_cost = kSaveBodyCost,
               .error_body = error});
  v1.grp.GET("/metadata", metadataHandler(cfg, *workspace), {.error_body = error});
  v1.grp.POST("/runTests", runTests(logger, *workspace, ctx, std::move(runs)),
              {.work = server::Work::kLong, .max_body = server::kShortBody, .body_cost = server::kShortBodyCost,
               .error_body = error});
  return nullptr;
}

server::Handler metadataHandler(const config::Config& cfg, std::string workspace) {
  // cfg is captured by reference, so it must outlive the handler. The reply carries the port as it
  // is when the request arrives, which is the bound port once startIntegratedServer has written it
  // back.
  return [&cfg, workspace = std::move(workspace)](const server::Request&, server::Response& res) {
    server::ReplyJSON(res, 200, utils::JsonTextObject({{"port", cfg.WebServerPort}, {"workspace", workspace}}));
  };
}

errs::error startIntegratedServer(const core::Context& ctx, config::Config& cfg, lumber::Logger& logger,
                                  const server::Components& components) {
  // Shared because the runTests handler keeps its own copy and may still run after this function
  // returns.
  auto runs = std::make_shared<TestRuns>();
  auto router = server::getRouter();
  if (auto err = registerAPIEndpoints(*router, cfg, logger, ctx, components, runs)) return err;

  const std::string base = DashboardBaseURL(cfg);
  const std::string asked = cfg.WebServerPort;
  // An empty port becomes "0", which asks the OS for a free port.
  server::Listener listener(router, server::ListenHost(), asked.empty() ? "0" : asked);
  if (!asked.empty()) {
    // The lines come first, so they also show when the port is taken.
    LogStartLines(logger, base, asked);
    if (auto err = listener.Bind()) {
      LogBindFailure(logger, err, asked);
      return err;
    }
  } else {
    // With a free port, binding has to come first, because only then does Port() report the number
    // the log lines show.
    if (auto err = listener.Bind()) {
      LogBindFailure(logger, err, asked);
      return err;
    }
    LogStartLines(logger, base, std::to_string(listener.Port()));
  }
  // Written back whether or not a port was asked for, so the metadata route and later readers see
  // the actual port.
  cfg.WebServerPort = std::to_string(listener.Port());
  server::GuardCallers(*router, server::LocalCallers(listener.Port(), server::DockerMode(),
                                                    server::DashboardBaseURLs(cfg, components.Dashboards)));
  if (auto err = listener.Serve()) {
    logger.Errorf("Error starting integrated server: %v", err);
    return err;
  }

  // Waits for the listener to end or for ctx to end. Index 0 means the listener ended on its own,
  // so its error (possibly none) is returned without a shutdown; any other result means the
  // context ended.
  int fired = core::Select({core::OnRecv(listener.Ended(), [](std::optional<bool>) {})}, &ctx);
  if (fired == 0) {
    errs::error err = listener.Err();
    if (err) logger.Errorf("Error starting integrated server: %v", err);
    return err;
  }
  logger.Infof("Shutting down integrated server...");
  // The 5 s grace is passed through httpclient::Scaled before it reaches Shutdown.
  errs::error result = listener.Shutdown(httpclient::Scaled(kGracefulStop));
  // The context has ended, so every run has been interrupted (and is killed
  // if it outlasts its grace, which ends within the graceful stop); waiting
  // for them lets each abort its job and stop its commands.
  runs->Join();
  return result;
}

}  // namespace cindral::web
