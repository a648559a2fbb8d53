// The tunnel copies: all started under one tunnel name, each reporting on a
// loopback callback server of the call that it is up, each answering a stop
// request on an info port of its own.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "config/config.h"
#include "pkg/core/thread.h"
#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/global/global.h"
#include "pkg/lumber/logger.h"
#include "pkg/tunnelmanager/tunnelmanager.h"
#include "pkg/utils/httpserver/callers.h"
#include "pkg/utils/httpserver/httpserver.h"
#include "pkg/utils/on_leave.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"

namespace cindral::tunnelmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPortLockName = "freeport.lock";
constexpr auto kPortLockTimeout = 120s;
constexpr auto kStartLimit = 300s;
constexpr auto kStopTimeout = 60s;
// After an interrupt a copy gets this long to answer its stop request.
constexpr auto kInterruptedStopLimit = 2s;
constexpr auto kCopyKillGrace = 500ms;
constexpr std::string_view kLoopback = "127.0.0.1";
constexpr int kCallbackBindAttempts = 5;
constexpr std::string_view kPortTaken = "address already in use";
constexpr std::string_view kDefaultTunnelEnv = "br-prod";
constexpr std::string_view kStartedReply = "{\"status\":\"SUCCESS\"}\n";
// Copy i > 1 waits i times a number of seconds drawn from this range.
constexpr int kStaggerMin = 1;
constexpr int kStaggerMax = 5;

// The readiness callback server of one start: "/started" on the loopback
// callback port, any method. Stop ends it and joins its task.
class CallbackServer {
 public:
  CallbackServer(int port, std::function<void()> on_started)
      : port_(port), router_(std::make_shared<httpserver::Router>()) {
    router_->Route("*", "/started",
                   [on_started = std::move(on_started)](const httpserver::Request&, httpserver::Response& res) {
                     res.status = 200;
                     res.SetContent(std::string(kStartedReply), "application/json");
                     on_started();
                   });
    // Its callers are the copies: no page may signal a start.
    httpserver::ScreenLocalPrograms(*router_, port_);
    httpserver::Limits limits;
    limits.io_threads = 1;
    server_ = std::make_unique<httpserver::Server>(router_, limits);
  }
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;
  ~CallbackServer() { Stop(); }

  // Binds the port; the cause when that fails.
  errs::error Bind() { return server_->Bind(std::string(kLoopback), port_); }

  // Serves on a task of its own; serving that ends other than by Stop goes
  // to failed. A task that cannot start is returned.
  [[nodiscard]] errs::error Serve(std::function<void(errs::error)> failed) {
    auto task = core::StartThread("the tunnels' callback server", [this, failed = std::move(failed)] {
      server_->Run();
      if (!stopping_.load()) {
        failed(errs::New(gofmt::Sprintf("accept tcp %s:%d: the listener failed", kLoopback, port_)));
      }
    });
    if (!task) return task.error();
    task_ = std::move(*task);
    return nullptr;
  }

  void Stop() {
    stopping_.store(true);
    server_->Stop();
    if (task_.joinable()) task_.join();
  }

 private:
  int port_;
  std::shared_ptr<httpserver::Router> router_;
  std::unique_ptr<httpserver::Server> server_;
  std::atomic<bool> stopping_{false};
  std::jthread task_;
};

// The list for the log line: every value after "--key" masked.
std::vector<std::string> Masked(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == "--key") out[++i] = "********";
  }
  return out;
}

// Every piece of text split on each single blank, empty pieces kept.
void AppendSplit(std::vector<std::string>& out, const std::string& text) {
  size_t start = 0;
  for (size_t blank; (blank = text.find(' ', start)) != std::string::npos; start = blank + 1) {
    out.push_back(text.substr(start, blank - start));
  }
  out.push_back(text.substr(start));
}

// The "status" text of a stop reply ("" when absent or null), or why the
// reply is not an object with a text there.
errs::Result<std::string> DecodeStatus(const std::string& body) {
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return errs::Fail(errs::New("the stop reply is not valid JSON"));
  if (reply.is_null()) return std::string();
  if (!reply.is_object()) {
    return errs::Fail(errs::New(gofmt::Sprintf("json: cannot unmarshal %s into the stop reply", reply.type_name())));
  }
  auto status = reply.find("status");
  if (status == reply.end() || status->is_null()) return std::string();
  if (!status->is_string()) {
    return errs::Fail(errs::New(gofmt::Sprintf("json: cannot unmarshal %s into field \"status\" of type string",
                                               status->type_name())));
  }
  return status->get<std::string>();
}

}  // namespace

bool EnableVerbose(const std::vector<std::string>& extra_args) {
  return std::any_of(extra_args.begin(), extra_args.end(),
                     [](const std::string& a) { return a == "-v" || a == "--verbose"; });
}

std::string TunnelManager::getTunnelENV() const {
  std::string name = global::Lookup(global::TunnelEnvName(), Cfg->Env);
  return name.empty() ? std::string(kDefaultTunnelEnv) : name;
}

errs::error TunnelManager::StartTunnelInstances(const core::Context& run_ctx, int count,
                                                const std::string& tunnel_name,
                                                const std::vector<std::string>& extra_args,
                                                std::shared_ptr<core::ReadyChannel> ready) {
  count = std::max(count, 0);
  // Each copy reports at most one failure and the callbacks never wait for the
  // loop, so no sender waits, also after the call has returned.
  auto copyErrors = core::MakeChannel<tunnelError>(static_cast<size_t>(std::max(count, 1)));
  auto started = core::MakeChannel<bool>(core::kUnbounded);
  auto serverErrors = core::MakeChannel<errs::error>(1);
  auto allEnded = core::MakeChannel<bool>(0);

  std::vector<int> ports;
  {
    auto lock = AcquireFileLock(LockFilePath(kPortLockName), httpclient::Scaled(kPortLockTimeout), run_ctx);
    if (!lock) return lock.error();
    // GetFreePorts logs its failure ("ERR::NET::PORT") itself.
    auto [found, err] = utils::GetFreePorts(count + 1, Logger);
    if (err) return err;
    ports = std::move(found);
  }
  if (auto err = run_ctx.Err()) return err;

  int callbackPort = ports.front();
  const std::vector<int> infoPorts(ports.begin() + 1, ports.end());
  {
    std::lock_guard lock(stopMu);
    CanStopTunnel = true;
    TunnelPortsCh->TrySend(infoPorts);
  }

  // A port found free can be taken by another program before it is bound
  // (each start of a program takes free ports the same way); then another
  // free one is tried, a few times.
  std::optional<CallbackServer> server;
  for (int attempt = 1;; ++attempt) {
    server.emplace(callbackPort, [started, tunnel_name, logger = Logger] {
      started->Send(true);
      logger->Debugf("Running new tunnel instance %s", tunnel_name);
    });
    auto cause = server->Bind();
    if (!cause) break;
    std::optional<int> another;
    if (attempt < kCallbackBindAttempts && cause.Text().find(kPortTaken) != std::string::npos) {
      if (auto [found, err] = utils::GetFreePorts(1, nullptr); !err && !found.empty()) another = found.front();
    }
    if (!another) {
      Logger->Errorf("%s", errs::ErrNetListen(cause, {gofmt::Sprintf("Failed to start api server on port %d",
                                                                      callbackPort)})
                               .Text());
      return errs::ErrTunStr(cause);
    }
    Logger->Debugf("Port %d was taken before the callback server bound it; trying port %d", callbackPort, *another);
    server.reset();
    callbackPort = *another;
  }
  auto serveFailure = [callbackPort](const errs::error& cause) {
    return errs::ErrHTTPServe(cause, {gofmt::Sprintf("Unable to start http callback server at port %d", callbackPort)});
  };
  if (auto refused = server->Serve([serverErrors, serveFailure, logger = Logger](errs::error cause) {
        auto err = serveFailure(cause);
        logger->Errorf("%s", err.Text());
        serverErrors->TrySend(err);
      })) {
    auto err = serveFailure(refused);
    Logger->Errorf("%s", err.Text());
    return err;
  }

  std::vector<std::string> args = {
      "--user",       Cfg->User,
      "--key",        Cfg->Key,
      "--cinCallbackURL", gofmt::Sprintf("http://%s:%d/started", kLoopback, callbackPort),
      "--env",        getTunnelENV(),
      "--tunnelName", tunnel_name,
      "--retry-on-failure",
  };
  if (count > 1) args.emplace_back("--load-balanced");
  for (const auto& extra : extra_args) AppendSplit(args, extra);
  const bool verbose = EnableVerbose(extra_args);

  // The copies write their logs there; the program is only told the path, and
  // a copy that cannot write there says so itself.
  for (const fs::path& dir : {fs::path(targetDir) / "logs", fs::path(targetDir) / "logs" / "tunnel"}) {
    (void)::mkdir(dir.c_str(), 0755);
  }

  // Copies still waiting for their turn when the call ends are not started.
  auto [turns, endTurns] = core::WithCancel(copiesCtx);
  utils::OnLeave leave([&, endTurns = endTurns] {
    endTurns();
    server->Stop();
  });

  auto remaining = std::make_shared<std::atomic<int>>(count);
  if (count == 0) allEnded->Close();
  std::random_device seed;
  std::mt19937 draw(seed());
  std::uniform_int_distribution<int> stagger(kStaggerMin, kStaggerMax);
  for (int i = 1; i <= count; ++i) {
    const auto wait = i > 1 ? std::chrono::seconds(i * stagger(draw)) : std::chrono::seconds(0);
    copiesRunning.Add(1);
    auto refused = tasks.Go(
        [this, i, wait, args, verbose, tunnel_name, port = infoPorts[static_cast<size_t>(i - 1)], turns = turns,
         copyErrors, remaining, allEnded](const core::Context&) {
          core::DoneOnExit leave(copiesRunning);
          if (wait.count() == 0 || turns.SleepFor(httpclient::Scaled(wait))) {
            runTunnel(copiesCtx, args, port, tunnel_name, targetDir, i, verbose, *copyErrors);
          }
          if (remaining->fetch_sub(1) == 1) allEnded->Close();
          return errs::error();
        },
        "a tunnel copy");
    if (refused) {
      // The copies started so far are stopped with the job's end, as when
      // too many of them fail.
      copiesRunning.Done();
      if (remaining->fetch_sub(1) == 1) allEnded->Close();
      Logger->Errorf("%s", errs::ErrTnlInt(gofmt::Sprintf("Tunnel %s #%d , errored: %v", tunnel_name, i, refused))
                               .Text());
      return refused;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + httpclient::Scaled(kStartLimit);
  int startedCount = 0;
  int failed = 0;
  bool running = false;
  for (;;) {
    errs::error serverErr;
    std::optional<tunnelError> copyErr;
    bool gotStarted = false;
    bool ended = false;
    std::vector<core::SelectCase> cases = {
        core::OnRecv(*serverErrors, [&](std::optional<errs::error> e) { serverErr = e ? *e : errs::New(""); }),
        core::OnRecv(*copyErrors, [&](std::optional<tunnelError> e) { copyErr = e; }),
    };
    std::optional<std::chrono::steady_clock::duration> limit;
    if (running) {
      cases.push_back(core::OnRecv(*allEnded, [&](std::optional<bool>) { ended = true; }));
    } else {
      cases.push_back(core::OnRecv(*started, [&](std::optional<bool>) { gotStarted = true; }));
      limit = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    }
    const int got = core::Select(std::move(cases), &run_ctx, limit);

    if (got == core::kSelectDone) {
      // Waiting for readiness the run's end ends the start too, so an
      // interrupt is not held up by the time limit.
      return running ? errs::error() : run_ctx.Err();
    }
    if (got == core::kSelectTimeout) return errs::New("timeout while waiting for tunnels to start");
    if (serverErr) return serverErr;
    if (copyErr) {
      Logger->Debugf("Tunnel %s #%d errored out", tunnel_name, copyErr->Index);
      ++failed;
      if (!running) {
        if (failed >= count / 2) return errs::New("failed to start tunnel instances");
        continue;
      }
      Logger->Errorf("%s", errs::ErrTnlInt(gofmt::Sprintf("Tunnel error: {%v %d}", copyErr->Err, copyErr->Index))
                               .Text());
      if (failed == count) return errs::New("failed to start tunnel instances");
      continue;
    }
    if (gotStarted) {
      if (++startedCount == count) {
        if (ready) ready->Close();
        running = true;
      }
      continue;
    }
    if (ended) {
      Logger->Debugf("All tunnels closed successfully");
      return nullptr;
    }
  }
}

void TunnelManager::runTunnel(const core::Context& run_ctx, const std::vector<std::string>& args, int port,
                              const std::string& tunnel_name, const std::string& target_dir, int index,
                              bool verbose, core::Channel<tunnelError>& errors) {
  std::vector<std::string> list = args;
  list.insert(list.end(), {"--infoAPIPort", std::to_string(port), "--logFile",
                           (fs::path(target_dir) / "logs" / "tunnel" / gofmt::Sprintf("%s-%d.log", tunnel_name, index))
                               .string()});
  Logger->Debugf("Creating tunnel instance %s #%d, with params %v", tunnel_name, index, Masked(list));

  // Started directly with its argument vector: the target directory's path and
  // the job file's options are never read as shell text.
  execute::ExecOptions options;
  options.Cwd = target_dir;
  options.StreamStdio = verbose;
  // A copy may close its tunnel on SIGTERM; one that ignores it is killed.
  options.KillGrace = kCopyKillGrace;
  // Its command line holds the key: it never outlives the client, even one
  // that is killed outright.
  options.DieWithParent = true;
  // An absolute path, so the program is never looked up on PATH.
  std::error_code ec;
  fs::path program = fs::absolute(fs::path(target_dir) / ProgramName(), ec);
  execute::ExecResult run = execute::RunProgram(run_ctx, program.string(), list, options);
  if (!run.Error || run_ctx.Done()) return;
  Logger->Errorf("%s",
                 errs::ErrTnlInt(gofmt::Sprintf("Tunnel %s #%d , errored: %v", tunnel_name, index, run.Error)).Text());
  errors.TrySend(tunnelError{run.Error, index});
}

void TunnelManager::StopTunnelInstances(core::WaitGroup& wg, bool interrupted) {
  std::vector<int> ports;
  {
    std::lock_guard lock(stopMu);
    if (!CanStopTunnel) return;
    CanStopTunnel = false;
    TunnelPortsCh->Close();
    if (auto held = TunnelPortsCh->TryRecv()) ports = std::move(*held);
  }
  wg.Add(1);
  auto stop = [this, ports = std::move(ports), interrupted, &wg](const core::Context& manager_ctx) {
    core::DoneOnExit leave(wg);
    // The manager's end cuts the requests too; an interrupted run does not
    // wait for a copy that holds its port open and never answers.
    core::Context requests = manager_ctx;
    core::CancelFunc endRequests = [] {};
    if (interrupted) {
      std::tie(requests, endRequests) = core::WithTimeout(manager_ctx, httpclient::Scaled(kInterruptedStopLimit));
    }
    {
      // A request refused a thread of its own is made here.
      std::vector<std::jthread> asks;
      asks.reserve(ports.size());
      for (int port : ports) {
        auto ask = core::StartThread("a tunnel copy's stop", [this, &requests, port] { stopTunnel(requests, port); });
        if (ask) asks.push_back(std::move(*ask));
        else stopTunnel(requests, port);
      }
    }
    endRequests();
    if (interrupted) {
      endCopies();
      copiesRunning.Wait();
    }
    return errs::error();
  };
  // Refused a thread, the copies are stopped here.
  if (tasks.Go(stop, "the tunnels' stop")) stop(tasks.Ctx());
}

void TunnelManager::stopTunnel(const core::Context& ctx, int port) {
  httpclient::Request req;
  req.Method = "DELETE";
  req.URL = gofmt::Sprintf("http://%s:%d/api/v1.0/stop", kLoopback, port);
  req.Ctx = ctx;
  // Nothing listening means the copy is gone: asking again only holds up
  // the end of the run.
  req.RefusedIsFinal = true;
  auto res = httpclient::GetRetriableClient(kStopTimeout)->Do(req);
  if (!res) {
    // The copy is gone already.
    if (utils::ToLower(res.error().Text()).find("connection refused") != std::string::npos) return;
    // Out of time: the copy is ended instead.
    if (ctx.Done()) {
      Logger->Debugf("The tunnel copy at port %d did not answer the stop request: %v", port, res.error());
      return;
    }
    Logger->ErrorPrettyf(errs::ErrHTTPHost("LocalHost", "http://127.0.0.1", Cfg->Env), res.error().Text());
    return;
  }
  auto status = DecodeStatus(res->Body);
  if (!status) {
    Logger->ErrorPrettyf(errs::ErrJSONDecode(status.error()), "");
    return;
  }
  if (utils::ToLower(*status) != "success") Logger->ErrorPrettyf(errs::ErrTunStp(), "");
}

}  // namespace cindral::tunnelmanager
