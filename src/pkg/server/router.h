// The HTTP layer of the local API servers (serve and web): the router with its
// request log, failure recovery and limits; the check of who may call; binding
// with a graceful stop; the JSON replies of the handlers. Handlers see the
// Request and Response of our own HTTP server; its network library stays in
// its .cpp file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/channel.h"
#include "pkg/errs/error.h"
#include "pkg/utils/httpserver/callers.h"
#include "pkg/utils/httpserver/httpserver.h"

namespace cindral::server {

using Request = httpserver::Request;
using Response = httpserver::Response;
using Handler = httpserver::Handler;
using Router = httpserver::Router;
using httpserver::RouteOptions;
using httpserver::Work;

// What each route's body carries, and so the most it takes (413 above it).
// A job record (analyze, discover) or a job file's content (saveYaml): job
// files are held to 2 MiB, and their JSON form may take up to twice as
// much for its quotes, escapes and blanks.
inline constexpr std::uint64_t kJobRecordBody = 4ull << 20;
// A filter query, held to 64 KiB, in JSON: up to six bytes for each of its
// bytes where they are escaped, and room to spare.
inline constexpr std::uint64_t kFilterBody = 1ull << 20;
// A path and a few short texts (loadYaml, runTests), and the routes that
// take no body at all.
inline constexpr std::uint64_t kShortBody = httpserver::kSmallBody;

// The memory a route's work takes at most for each byte of its body (the
// body, its JSON document, and the record or value decoded from it), which
// its requests take from the server's budget before they run.
// A job record: the document (about 9 bytes for each byte of text), and the
// record, whose lists of records cost the most: "[{},{},...]" gives a
// record of some hundreds of bytes for every three, 92 bytes for each byte
// at the most measured.
inline constexpr std::uint32_t kJobRecordCost = 96;
// A few texts picked out of the document.
inline constexpr std::uint32_t kShortBodyCost = 12;

// Takes that many more bytes of the server's memory budget for the rest of a
// request (Request::Reserve), throwing when they cannot be had: for work
// whose size only the handler learns (a file it reads).
using MemoryReserver = std::function<void(std::uint64_t bytes)>;
// The request's own.
inline MemoryReserver ReserverOf(const Request& req) {
  return [&req](std::uint64_t bytes) { req.Reserve(bytes); };
}

// A failure whose cause is a lack of memory (errs::ErrOutOfMemory) is answered
// as one, 503 with the reason, not as the request's fault: this throws
// std::bad_alloc for it, which the server answers so.
void ThrowIfOutOfMemory(const errs::error& err);

// {"status":"failed",<member>:<text>}: the failure of the handlers that both
// servers share ("error", or "message" for the job-file routes).
std::string FailedBody(std::string_view member, std::string_view text);
// {"error":<text>}: the failure of the web server's own routes.
std::string ErrorBody(std::string_view text);

// The routes below one path prefix of a router.
struct RouteGroup {
  Router* router = nullptr;
  std::string prefix;  // "/" or "/v1"

  // The group below this one ("/v1" below "/").
  RouteGroup Group(std::string_view path) const;
  // Work::kLong for handlers that may take long (files read whole, starting a
  // run), Work::kWaits for those that wait on other services or commands
  // (analysis, discovery, scans): both run off the I/O threads.
  void GET(std::string_view path, Handler handler, RouteOptions options = {}) const;
  void POST(std::string_view path, Handler handler, RouteOptions options) const;
};

// A router: one request line per request on standard output; a handler that
// throws gives 500 and a report on standard error, and the server goes on;
// paths or methods without a route give 404. The server's limits: a request's
// whole header within 10 s, a body up to its route's limit in any transfer
// coding (413 beyond), a memory budget for what requests decode at once
// (503 for a request that cannot have its share, or when memory runs out);
// these refusals carry their reason as {"status":"failed","error":...}
// unless the route has a form of its own. A request refused before its route
// ends its connection, so its unread body is never taken for a request of
// its own. What long work freed
// goes back to the system once no long work has run for a moment.
std::shared_ptr<Router> getRouter();

// Who may call (pkg/utils/httpserver/callers.h: one screen for every local
// server).
using httpserver::Caller;
using httpserver::CallerPolicy;
using httpserver::CheckCaller;
using httpserver::LocalCallers;

// "CLI_DOCKER_MODE" is exactly "true": the container's own network is the
// boundary, so the servers listen on every interface of it.
bool DockerMode();
// Where the servers listen: 127.0.0.1, or every interface in a container.
std::string ListenHost();
// Checks every request before its route: a refused one gets 403 without
// cross-origin headers; a dashboard's gets them, and its preflight is
// answered here (204) without reaching a handler.
void GuardCallers(Router& router, CallerPolicy policy);

// {"status":"failed","error":<error>} with status.
void ReplyFailed(Response& res, int status, std::string_view error);
// The same with the error's text; one caused by a lack of memory is answered
// as one instead (ThrowIfOutOfMemory).
void ReplyFailed(Response& res, int status, const errs::error& err);
// A JSON body that the caller has made.
void ReplyJSON(Response& res, int status, std::string body);

// A router listening on host:port, served on a task of its own until shut
// down. A listener still serving when destroyed is stopped and waited for.
class Listener {
 public:
  // port is the text form; "0" asks for any free port.
  Listener(std::shared_ptr<Router> router, std::string host, std::string port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens; after this, connections queue until Serve. The error
  // reads like "listen tcp 127.0.0.1:9000: bind: address already in use".
  errs::error Bind();
  // The port bound (0 before Bind).
  int Port() const { return port_; }
  // Accepts connections on a task of its own; returns once it does, or
  // with the refusal when no thread can be had for it.
  [[nodiscard]] errs::error Serve();
  // Closed when serving ended; Err then says why it ended by itself.
  core::Channel<bool>& Ended();
  errs::error Err() const;
  // Stops accepting, lets requests in progress finish within grace: no error,
  // or core::ErrDeadlineExceeded (the serving task is then given up).
  errs::error Shutdown(std::chrono::milliseconds grace);

 private:
  struct State;
  std::string host_;
  std::string port_text_;
  int port_ = 0;
  std::shared_ptr<httpserver::Server> server_;
  std::shared_ptr<State> state_;
  std::jthread task_;
};

}  // namespace cindral::server
