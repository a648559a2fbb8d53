#include "pkg/server/router.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "pkg/core/abandoned.h"
#include "pkg/core/context.h"
#include "pkg/core/thread.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/json_write.h"
#include "pkg/utils/url.h"
#include "platform/environment.h"

namespace cindral::server {
namespace {

constexpr const char* kAllowMethods = "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS";
constexpr const char* kAllowHeaders = "Origin,Content-Length,Content-Type,authorization,cache-control,pragma";
constexpr const char* kPreflightMaxAge = "43200";  // 12 hours
// How long the long-work pool stays without work before the memory its work
// freed goes back to the system: long enough that a caller's next query
// follows before it (a trim in the middle of a series only costs time), short
// enough that a burst's memory leaves soon after its last reply.
constexpr auto kLongWorkQuiet = std::chrono::milliseconds(300);

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return buf;
}

// One line per request; one write, so lines of concurrent requests stay whole.
void LogRequest(const Request& req, const Response& res) {
  std::string line = gofmt::Sprintf("[API] %s | %3d | %15s | %-7s %q\n", Now(), res.status, req.remote_addr, req.method,
                                    req.path);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

void ReportFailure(const Request& req, std::string_view what) {
  std::string report =
      gofmt::Sprintf("[API] %s recovered from a failure while answering %s %q: %s\n", Now(), req.method, req.path, what);
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
}

std::string Join(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (!path.starts_with('/')) out += '/';
  out += path;
  return out;
}

}  // namespace

RouteGroup RouteGroup::Group(std::string_view path) const { return RouteGroup{router, Join(prefix, path)}; }

void RouteGroup::GET(std::string_view path, Handler handler, RouteOptions options) const {
  router->Route("GET", Join(prefix, path), std::move(handler), std::move(options));
}

void RouteGroup::POST(std::string_view path, Handler handler, RouteOptions options) const {
  router->Route("POST", Join(prefix, path), std::move(handler), std::move(options));
}

void ThrowIfOutOfMemory(const errs::error& err) {
  if (err && errs::Is(err, errs::ErrOutOfMemory)) throw std::bad_alloc();
}

std::string FailedBody(std::string_view member, std::string_view text) {
  return utils::JsonTextObject({{"status", "failed"}, {member, text}});
}

std::string ErrorBody(std::string_view text) { return utils::JsonTextObject({{"error", text}}); }

std::shared_ptr<Router> getRouter() {
  auto router = std::make_shared<Router>();
  router->SetLogger(LogRequest);
  router->SetFailureReporter(ReportFailure);
  // Long work (filters over a large test tree, analyses, discoveries, job
  // files) runs on many threads, and the allocator keeps what each thread
  // frees in that thread's arena, below the fixed thresholds' reach when it
  // lies between blocks still in use: a burst of large filters left the
  // server holding gigabytes. One trim once the pool has been quiet for a
  // moment gives nearly all of it back, off every reply's path.
  router->SetAfterLongWork(kLongWorkQuiet, [] { ::malloc_trim(0); });
  router->SetErrorBody([](std::string_view reason) { return FailedBody("error", reason); });
  return router;
}

bool DockerMode() {
  return platform::GetenvOr("CLI_DOCKER_MODE") == "true";
}

std::string ListenHost() { return DockerMode() ? "0.0.0.0" : "127.0.0.1"; }

void GuardCallers(Router& router, CallerPolicy policy) {
  router.SetScreen([policy](const Request& req, Response& res) {
    if (httpserver::RefuseCaller(httpserver::ScreenCaller(policy, req), res)) return true;
    // An allowed request has at most one Origin, a dashboard's.
    const auto origin = req.Header("Origin");
    if (!origin) return false;
    res.SetHeader("Access-Control-Allow-Origin", std::string(*origin));
    res.SetHeader("Vary", "Origin");
    if (req.method == "OPTIONS") {
      res.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
      res.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
      res.SetHeader("Access-Control-Max-Age", kPreflightMaxAge);
      // The dashboard, a public page, asks before it reaches this server on
      // a private address; only its own preflight gets this far.
      if (req.HeaderCount("Access-Control-Request-Private-Network") == 1 &&
          req.Header("Access-Control-Request-Private-Network") == "true") {
        res.SetHeader("Access-Control-Allow-Private-Network", "true");
      }
      res.status = 204;
      return true;
    }
    return false;
  });
}

void ReplyFailed(Response& res, int status, std::string_view error) { ReplyJSON(res, status, FailedBody("error", error)); }

void ReplyFailed(Response& res, int status, const errs::error& err) {
  ThrowIfOutOfMemory(err);
  ReplyFailed(res, status, err.Text());
}

void ReplyJSON(Response& res, int status, std::string body) {
  res.status = status;
  res.SetContent(std::move(body), "application/json; charset=utf-8");
}

// ---- Listener -----------------------------------------------------------------

struct Listener::State {
  std::shared_ptr<core::Channel<bool>> ended = core::MakeChannel<bool>(1);
};

Listener::Listener(std::shared_ptr<Router> router, std::string host, std::string port)
    : host_(std::move(host)), port_text_(std::move(port)),
      server_(std::make_shared<httpserver::Server>(std::move(router))), state_(std::make_shared<State>()) {}

Listener::~Listener() {
  server_->Stop();
  if (task_.joinable()) task_.join();
}

errs::error Listener::Bind() {
  auto port = utils::ParsePort(port_text_, true);
  if (!port) return errs::New(gofmt::Sprintf("listen tcp %s:%s: invalid port", host_, port_text_));
  if (auto err = server_->Bind(host_, *port)) return err;
  port_ = server_->Port();
  return nullptr;
}

errs::error Listener::Serve() {
  if (task_.joinable()) return nullptr;
  // An analysis or a discovery starts threads of its own for every request,
  // and the allocator gives threads arenas of their own. Once a large block
  // (a file read whole) is freed, the allocator raises its thresholds so far
  // that each arena keeps up to 64 MiB of freed memory: a server answering
  // for hours grew by kilobytes with every analysis. Fixed thresholds give
  // freed memory back soon: blocks from 128 KiB up are mapped on their own,
  // and an arena keeps at most 128 KiB free at its end.
  // And a test tree is read on several threads at once, each of which the
  // allocator would give an arena of its own for good: after a burst of
  // filters, dozens of arenas each kept megabytes that no trim gave back. A
  // few arenas shared by all threads keep what they free in reach.
  static std::once_flag thresholds;
  std::call_once(thresholds, [] {
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    ::mallopt(M_ARENA_MAX, 4);
  });
  auto task = core::StartThread("the server", [state = state_, server = server_] {
    server->Run();
    state->ended->Close();
  });
  if (!task) return task.error();
  task_ = std::move(*task);
  return nullptr;
}

core::Channel<bool>& Listener::Ended() { return *state_->ended; }

// The server does not end by itself: a failing accept is tried again.
errs::error Listener::Err() const { return nullptr; }

errs::error Listener::Shutdown(std::chrono::milliseconds grace) {
  if (!task_.joinable()) return nullptr;
  server_->Stop();
  int fired = core::Select({core::OnRecv(*state_->ended, [](std::optional<bool>) {})}, nullptr, grace);
  if (fired == core::kSelectTimeout) {
    core::Abandon(std::move(task_));
    return core::ErrDeadlineExceeded;
  }
  task_.join();
  return nullptr;
}

}  // namespace cindral::server
