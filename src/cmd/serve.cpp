// serve and web: a local HTTP API on a task of its own until the user
// interrupts the process, then a graceful stop within a time limit.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "cmd/command_context.h"
#include "cmd/handlers.h"
#include "cmd/localapi_components.h"
#include "cmd/side_commands.h"
#include "pkg/core/abandoned.h"
#include "pkg/core/channel.h"
#include "pkg/core/thread.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/waitgroup.h"
#include "pkg/lumber/logger.h"
#include "pkg/server/dashboards.h"
#include "pkg/server/server.h"
#include "pkg/web/web.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "platform/signals.h"

namespace cindral::cmd {
namespace {

struct Unit {};

// What the server task shares with the action; the task keeps it alive even
// when the action gave up on it.
struct ServerRun {
  core::Context ctx;
  config::Config cfg;
  lumber::LoggerPtr logger;
  ServerSetupFunc setup;
  core::WaitGroup wg;
  std::shared_ptr<core::Channel<errs::error>> errs = core::MakeChannel<errs::error>(0);
  std::shared_ptr<core::Channel<Unit>> allDone = core::MakeChannel<Unit>(0);
  // Ends when the action stops listening, so no task waits for it forever.
  core::Context listening;
  core::CancelFunc stopListening;
};

errs::error RunServer(const config::Flags& flags, const ServerSetupFunc& setup) {
  const CommandContext command;

  auto cfg = LoadCommandSettings(flags);
  if (!cfg) return cfg.error();
  auto logger = NewCommandLogger(*cfg, cfg->Verbose);
  if (!logger) return logger.error();

  auto run = std::make_shared<ServerRun>();
  run->ctx = command.Ctx();
  run->cfg = std::move(*cfg);
  run->logger = *logger;
  run->setup = setup;
  std::tie(run->listening, run->stopListening) = core::WithCancel(core::Background());
  const SyncAtEnd syncAtEnd(*run->logger);

  // The interrupt, the terminate signal (what service managers and container
  // stops send) and the hangup of a closed terminal all stop the server and
  // what it started in order: their default would end the process at once,
  // leaving the children it started in groups of their own running and the
  // temporary files of saves in progress behind. A further one ends it at once.
  // Room for two: a second stop that comes before the first is taken is
  // still the second, and ends the command at once.
  auto signals = core::MakeChannel<int>(2);
  std::shared_ptr<void> watch = NotifyInterrupt ? NotifyInterrupt(signals) : nullptr;

  // The action's count, then the task's own count; Setup and the task each
  // give one back when they return. The waiter first: a server refused a
  // thread then leaves nothing behind.
  run->wg.Add(1);
  auto failedToStart = [&](const errs::error& err) {
    run->logger->Errorf("Failed to start server: %v", err);
    return err;
  };
  auto waiter = core::StartThread("the server's wait", [run] {
    while (!run->wg.WaitFor(std::chrono::milliseconds(50))) {
      if (run->listening.Done()) return;
    }
    run->allDone->Close();
  });
  if (!waiter) return failedToStart(waiter.error());
  struct StopListeningAtEnd {
    ServerRun& run;
    ~StopListeningAtEnd() { run.stopListening(); }
  } stopListeningAtEnd{*run};
  auto started = core::StartThread("the server", [run] {
    run->wg.Add(1);
    if (auto err = run->setup(run->ctx, run->wg, run->cfg, *run->logger)) {
      run->logger->Errorf("Failed to start server: %v", err);
      run->errs->Send(run->listening, err);
    }
    run->wg.Done();
  });
  if (!started) return failedToStart(started.error());
  std::jthread server = std::move(*started);

  errs::error result;
  enum class Outcome { kDone, kError, kSignal };
  Outcome outcome = Outcome::kDone;
  core::Select({core::OnRecv(*run->allDone, [&](std::optional<Unit>) { outcome = Outcome::kDone; }),
                core::OnRecv(*run->errs,
                             [&](std::optional<errs::error> e) {
                               outcome = Outcome::kError;
                               if (e) result = *e;
                             }),
                core::OnRecv(*signals, [&](std::optional<int>) { outcome = Outcome::kSignal; })});
  if (outcome != Outcome::kSignal) return result;

  // The limit runs from before the cancellation, so it ends before the serve
  // server's own graceful stop of the same length, which starts after it: the
  // user gets this command's message, not the server's deadline error.
  const auto limit = std::chrono::steady_clock::now() + httpclient::Scaled(std::chrono::seconds(60));
  command.Cancel();
  bool again = false;
  int fired = core::Select({core::OnRecv(*run->allDone, [](std::optional<Unit>) {}),
                            core::OnRecv(*run->errs,
                                         [&](std::optional<errs::error> e) {
                                           if (e) result = *e;
                                         }),
                            core::OnRecv(*signals, [&](std::optional<int>) { again = true; })},
                           nullptr, limit - std::chrono::steady_clock::now());
  // An end that is only seen once the limit has passed came together with it.
  if (!again && fired != core::kSelectTimeout && std::chrono::steady_clock::now() < limit) return result;
  run->stopListening();
  // The process ends as soon as the command returns (core::TasksGivenUp),
  // with the server's requests still running.
  core::Abandon(std::move(server));
  if (again) return errs::New("stopped at once by a second stop signal, without waiting for the requests in progress");
  return errs::New("graceful timeout exceeded. brutally killing the application");
}

// The components, with the organisation's host configuration read as a job
// run reads it when credentials are given: its dashboard may call the server
// too, beside the dashboards the settings name (kept from before the
// organisation's hosts replace them). A failed read is logged by the
// manager, and the server goes on without it.
server::Components ServerComponents(config::Config& cfg, lumber::Logger& logger) {
  server::Components c = LocalAPIComponents(cfg, logger);
  if (cfg.User.empty() || cfg.Key.empty()) return c;
  c.Dashboards = server::DashboardBaseURLs(cfg, {});
  auto manager = configmanager::NewConfigManager(&cfg, &logger);
  if (manager->Update()) return c;
  c.Dashboards.push_back(manager->Preference.FrontendHost);
  return c;
}

}  // namespace

ServerSetupFunc ServeSetup = [](const core::Context& ctx, core::WaitGroup& wg, config::Config& cfg,
                                lumber::Logger& logger) {
  return server::Setup(ctx, wg, cfg, logger, ServerComponents(cfg, logger));
};
ServerSetupFunc WebSetup = [](const core::Context& ctx, core::WaitGroup& wg, config::Config& cfg,
                              lumber::Logger& logger) {
  return web::Setup(ctx, wg, cfg, logger, ServerComponents(cfg, logger));
};

InterruptSourceFunc NotifyInterrupt = [](std::shared_ptr<core::Channel<int>> ch) -> std::shared_ptr<void> {
  // Passes each stop signal on, as the interrupt, until the watch is
  // dropped; one that finds ch full (two already queued) is dropped. From
  // then on a stop ends the process at once, with 1.
  return std::make_shared<platform::StopPhase>([ch](const platform::StopSignal&) { ch->TrySend(SIGINT); });
};

std::size_t JoinAbandonedServerTasks() { return core::JoinAbandoned(); }

errs::error Serve(const config::Flags& flags) { return RunServer(flags, ServeSetup); }

errs::error Web(const config::Flags& flags) { return RunServer(flags, WebSetup); }

}  // namespace cindral::cmd
