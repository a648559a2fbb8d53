// The HTTP/1.1 server under the client's local servers (the local API of serve
// and web, the test-list API of a run, the tunnel copies' readiness callback).
// Event-driven: a connection costs a socket and a little memory, not a thread;
// a request's whole header must arrive within one deadline, and its body must
// keep arriving and be whole within a deadline that grows with its size;
// bodies have one size limit whatever their transfer coding. What a request
// holds in memory is paid from the server's budget before it is held: the
// bytes of its body, their decoding and the work its head tells of before
// the body is read, work that only the body tells of before its handler
// runs; a request that waits for its share holds no thread and none of the
// budget.
// Near the process's descriptor limit, the connections idle longest make
// room for new callers. Handlers marked as long work run on a pool of their
// own, so quick routes keep answering meanwhile; one whose caller has gone
// before its turn is not run.
//
// The network library stays inside httpserver.cpp: handlers see only the
// Request and Response below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/error.h"
#include "pkg/utils/httpserver/memory_budget.h"

namespace cindral::httpserver {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  std::string method;  // as sent, "GET"
  std::string target;  // as sent, "/v1/discover?v2=true"
  std::string path;    // the target's path, percent-decoded
  Fields params;       // the query's parameters, decoded, in order
  Fields headers;      // as sent, in order, repeated ones kept
  std::string body;    // empty until the route's handler runs
  std::string remote_addr;
  int remote_port = 0;

  // The first header of that name (any letter case); nullopt when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
  std::size_t HeaderCount(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }
  // The first query parameter of that name.
  std::optional<std::string_view> Param(std::string_view name) const;
  // Whether the client has closed (or reset) its connection while its request
  // is being answered. The request has been read whole, so anything else the
  // client sends (a next request) does not count.
  bool ClientGone() const;
  // Stopped once the server has seen that the client went away while the
  // handler runs (checked a few times a second), so that work done for it,
  // such as calls to other services or commands it started, can end.
  std::stop_token Gone() const { return gone_; }
  // The memory the handler's work takes beyond its body (a file it reads),
  // in all: what the route's work_share took ahead counts; any more is taken
  // at once when free, else MemoryShort is thrown (answered 503). Never
  // waits: the handler holds a thread of the server's.
  void Reserve(std::uint64_t bytes) const;
  // What the body and what was decoded from it hold from now on, when less
  // than what their decoding took: the rest goes back to the budget, for a
  // handler that goes on to wait on other services or commands.
  void HoldOnly(std::uint64_t bytes) const;

 private:
  friend class Connection;
  int fd_ = -1;
  std::stop_token gone_;
  MemoryBudget::Hold* hold_ = nullptr;  // the request's share: body, then decoding, then work
  MemoryBudget* budget_ = nullptr;
  mutable std::uint64_t body_part_ = 0;  // of the share, the body's and its decoding's
  mutable std::uint64_t work_part_ = 0;  // of the share, the work's
};

class Response {
 public:
  int status = 200;
  std::string body;
  Fields headers;

  // Replaces every header of that name.
  void SetHeader(std::string_view name, std::string value);
  void SetContent(std::string content, std::string_view type);
  std::optional<std::string_view> Header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// The reason of the 503 for work that no thread could be had for: one of the
// server's replies for a lack of memory (a thread's stack is memory, or the
// system's limit of threads is reached), with the refusal itself.
std::string NoThreadReason(const errs::error& refused);

// Where a route's handler runs: on the I/O threads (quick work only: nothing
// that waits on disk walks, children or the network); on the long-work pool
// (files and computation); or on a pool of its own for work that waits on
// other services or on commands (discoveries, analyses, scans), so that
// however long those wait, the rest of the long work goes on.
enum class Work { kQuick, kLong, kWaits };

// A body for a route that takes none or little.
inline constexpr std::uint64_t kSmallBody = 64 * 1024;

// How a route's requests are taken.
struct RouteOptions {
  Work work = Work::kQuick;
  // The largest body taken, in any transfer coding; a larger one is refused
  // (413) before any of it is read.
  std::uint64_t max_body = kSmallBody;
  // The memory the handler takes for each byte of its body at most, the
  // body and its decoding included: that share of the server's budget is
  // taken before the handler runs and given back when it ends (or, in part,
  // once the handler says it holds less: Request::HoldOnly).
  std::uint32_t body_cost = 2;
  // The memory the handler's work will take beyond its body, as far as it
  // can be known before it runs (from the size of a file it reads): taken
  // with the body's share, before the handler runs (Request::Reserve then
  // finds it there). Asked of the request's head, its body still empty, and
  // again once the body is whole: what the head tells (the test tree a
  // filter reads) is paid with the body's share before the body is read,
  // what only the body tells (the file it names) once it is whole. Runs on
  // an I/O thread: quick checks only, and it must not throw.
  std::function<std::uint64_t(const Request&)> work_share = nullptr;
  // The body of the route's refusals (413, 503) from their reason, in the
  // form of the route's own failures; the router's when unset.
  std::function<std::string(std::string_view reason)> error_body = nullptr;
};
// The routes of one server, set up before it serves and not changed after.
class Router {
 public:
  // An exact path; method "*" takes every method. HEAD falls back to GET.
  void Route(std::string_view method, std::string_view path, Handler handler, RouteOptions options);
  void Route(std::string_view method, std::string_view path, Handler handler, Work work = Work::kQuick) {
    Route(method, path, std::move(handler), RouteOptions{.work = work});
  }
  // The body of refusals of routes without an error form of their own, and
  // of requests refused before their route is known: from the reason.
  void SetErrorBody(std::function<std::string(std::string_view reason)> form);
  // Sees every request after its header, before its body is read; true when it
  // has answered the request itself (the body is then never read).
  void SetScreen(std::function<bool(const Request&, Response&)> screen);
  // Called once per answered request, with the reply about to be sent.
  void SetLogger(std::function<void(const Request&, const Response&)> logger);
  // Told about a handler that threw; the request is answered 500.
  void SetFailureReporter(std::function<void(const Request&, std::string_view what)> reporter);
  // Called on a thread of the long-work pool once long work has ended and
  // none has run or waited for `quiet` since, never on a reply's way out:
  // for what the work leaves behind.
  void SetAfterLongWork(std::chrono::milliseconds quiet, std::function<void()> fn);

  struct Entry {
    std::string method;
    std::string path;
    Handler handler;
    RouteOptions options;
  };
  const Entry* Find(std::string_view method, std::string_view path) const;
  const std::vector<Entry>& Routes() const { return routes_; }

  std::function<bool(const Request&, Response&)> screen;
  std::function<void(const Request&, const Response&)> logger;
  std::function<void(const Request&, std::string_view)> reporter;
  std::chrono::milliseconds long_work_quiet{0};
  std::function<void()> after_long_work;
  std::function<std::string(std::string_view)> error_body;

 private:
  std::vector<Entry> routes_;
};

struct Limits {
  // The whole header, from its wait's start (also the wait for a next request).
  std::chrono::milliseconds header_deadline{std::chrono::seconds(10)};
  std::uint32_t max_header_bytes = 64 * 1024;
  unsigned io_threads = 0;         // 0: by the machine, 2 to 4
  unsigned max_long_tasks = 32;    // long handlers at once, in each pool; more wait their turn
  // What requests may hold at once (MemoryBudget), and how long one waits
  // for a share before it is refused. The budget is lowered where the
  // process's address space is limited.
  std::uint64_t memory_budget = 768ull << 20;
  std::chrono::milliseconds memory_wait{std::chrono::seconds(60)};
};

// One server on one listening socket. Bind, then Run on a task of the
// caller's; Stop from anywhere ends it.
class Server {
 public:
  explicit Server(std::shared_ptr<const Router> router, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host:port (0: any free port); the error reads like
  // "listen tcp 127.0.0.1:9000: bind: address already in use". From here on,
  // connections queue until Run.
  errs::error Bind(const std::string& host, int port);
  int Port() const;
  // Serves until Stop: returns once no request is in progress any more and
  // every task of the server has ended. Returns at once after an earlier Stop.
  void Run();
  // No new connections; a request whose handler has not started is closed,
  // handlers running finish and their replies go out. Any thread, any time,
  // more than once.
  void Stop();

 private:
  friend class Connection;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace cindral::httpserver
