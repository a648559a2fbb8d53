// The HTTP layer of the local API servers (serve and web): the router with its
// request log, failure recovery and limits; the check of who may call; binding
// with a graceful stop; the JSON replies of the handlers. The HTTP library
// stays inside the .cpp files: its types are only named here.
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

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace cindral::server {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The routes below one path prefix of a router.
struct RouteGroup {
  httplib::Server* router = nullptr;
  std::string prefix;  // "/" or "/v1"

  // The group below this one ("/v1" below "/").
  RouteGroup Group(std::string_view path) const;
  void GET(std::string_view path, Handler handler) const;
  void POST(std::string_view path, Handler handler) const;
};

// A router: one request line per request on standard output; a handler that
// throws gives 500 and a report on standard error, and the server goes on;
// paths or methods without a route give 404; reads time out after 10 s and
// bodies over 64 MiB get 413. Each connection carries one request, so the
// unread body of a refused request is never taken for a request of its own.
std::shared_ptr<httplib::Server> getRouter();

// Who may call a local server. The API reads project files and starts work
// with the user's credentials, so only the loopback names reach it (against a
// name rebound to 127.0.0.1), and of the web pages only the dashboards'.
struct CallerPolicy {
  int port = 0;           // the server's own port, which Host must name
  bool any_port = false;  // in a container, where a published port may differ
  // "scheme://host:port" of each dashboard (port always written); empty: no
  // request with an Origin passes.
  std::vector<std::string> origins;
};

// "CLI_DOCKER_MODE" is exactly "true": the container's own network is the
// boundary, so the servers listen on every interface of it.
bool DockerMode();
// Where the servers listen: 127.0.0.1, or every interface in a container.
std::string ListenHost();
// The policy for a server on port with the dashboards at these base URLs
// (addresses that are no http(s) base URL are left out).
CallerPolicy LocalCallers(int port, bool any_port, const std::vector<std::string>& dashboard_base_urls);

enum class Caller { kAllowed, kForbiddenHost, kForbiddenOrigin };
// The verdict on a request's Host, Origin and Sec-Fetch-Site headers (absent
// or repeated: nullopt). A request without Origin comes from a program, not a
// page, and needs only the right Host, unless the browser says that a page of
// another site sent it (a no-cors fetch or an image sends no Origin; pages
// cannot set or repeat the Sec- headers).
Caller CheckCaller(const CallerPolicy& policy, std::optional<std::string_view> host,
                   std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site = std::nullopt);
// Checks every request before its route: a refused one gets 403 without
// cross-origin headers; a dashboard's gets them, and its preflight is
// answered here (204) without reaching a handler.
void GuardCallers(httplib::Server& router, CallerPolicy policy);

// {"status":"failed","error":<error>} with status.
void ReplyFailed(httplib::Response& res, int status, std::string_view error);
// A JSON body that the caller has made.
void ReplyJSON(httplib::Response& res, int status, std::string body);
// 500 "<what> is not available in this build of the client".
Handler NotAvailableHandler(std::string_view what);

// Whether the client of the request that a handler is answering has closed
// its connection. The library gives a handler no socket, so the watch finds
// the connection by its two addresses; it stays open while the handler runs.
class PeerWatch {
 public:
  explicit PeerWatch(const httplib::Request& req);
  // True once the client has closed (or reset) the connection; false while it
  // is open or when the connection was not found.
  bool Gone() const;

 private:
  int fd_ = -1;
};

// A router listening on host:port, served on a task of its own until shut
// down. A listener still serving when destroyed is stopped and waited for.
class Listener {
 public:
  // port is the text form; "0" asks for any free port.
  Listener(std::shared_ptr<httplib::Server> router, std::string host, std::string port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens; after this, connections queue until Serve. The error
  // reads like "listen tcp 127.0.0.1:9000: bind: address already in use".
  errs::error Bind();
  // The port bound (0 before Bind).
  int Port() const { return port_; }
  // Accepts connections on a task of its own; returns once it does.
  void Serve();
  // Closed when serving ended; Err then says why it ended by itself.
  core::Channel<bool>& Ended();
  errs::error Err() const;
  // Stops accepting, lets requests in progress finish within grace: no error,
  // or core::ErrDeadlineExceeded (the serving task is then given up).
  errs::error Shutdown(std::chrono::milliseconds grace);

 private:
  struct State;
  std::shared_ptr<httplib::Server> router_;
  std::string host_;
  std::string port_text_;
  int port_ = 0;
  std::shared_ptr<State> state_;
  std::jthread task_;
};

}  // namespace cindral::server
