#include "pkg/server/router.h"

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/core/abandoned.h"
#include "pkg/core/context.h"
#include "pkg/core/not_available.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/url.h"
#include "platform/environment.h"

namespace cindral::server {
namespace {

constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;
constexpr time_t kReadTimeoutSeconds = 10;

constexpr const char* kAllowMethods = "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS";
constexpr const char* kAllowHeaders = "Origin,Content-Length,Content-Type,authorization,cache-control,pragma";
constexpr const char* kPreflightMaxAge = "43200";  // 12 hours

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "1".."65535" (or "0" when zero is allowed); nullopt for anything else.
std::optional<int> ParsePort(std::string_view text, bool allow_zero) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535 || (port == 0 && !allow_zero)) return std::nullopt;
  return port;
}

struct HostPort {
  std::string host;  // lower case, an IPv6 literal in brackets
  int port = 0;
};

// "host[:port]" as a Host header or a URL's authority writes it.
std::optional<HostPort> SplitHostPort(std::string_view text, int default_port) {
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  HostPort out{Lower(host), default_port};
  if (port) {
    auto p = ParsePort(*port, false);
    if (!p) return std::nullopt;
    out.port = *p;
  }
  return out;
}

// "scheme://host:port" of an http(s) address; with_path allows a path after
// the authority (a base URL), an Origin has none.
std::optional<std::string> CanonicalOrigin(std::string_view text, bool with_path) {
  auto u = utils::ParseURL(text);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->HasUser || !u->Opaque.empty()) return std::nullopt;
  if (!with_path && (!u->Path.empty() || !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() ||
                     text.find('#') != std::string_view::npos)) {
    return std::nullopt;
  }
  auto hp = SplitHostPort(u->Host, u->Scheme == "https" ? 443 : 80);
  if (!hp) return std::nullopt;
  return u->Scheme + "://" + hp->host + ":" + std::to_string(hp->port);
}

std::string ErrnoText(int code) {
  if (code == 0) return "cannot bind";
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return buf;
}

// One line per request; one write, so lines of concurrent requests stay whole.
void LogRequest(const httplib::Request& req, const httplib::Response& res) {
  std::string line = gofmt::Sprintf("[API] %s | %3d | %15s | %-7s %q\n", Now(), res.status, req.remote_addr, req.method,
                                    req.path);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

void ReportFailure(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
  std::string what = "unknown failure";
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string report =
      gofmt::Sprintf("[API] %s recovered from a failure while answering %s %q: %s\n", Now(), req.method, req.path, what);
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  res.status = 500;
  res.body.clear();
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
}

std::string Join(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (!path.starts_with('/')) out += '/';
  out += path;
  return out;
}

// A route's path as the router's pattern: every character taken literally.
std::string Pattern(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (std::strchr(".^$|()[]{}*+?\\", c)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

RouteGroup RouteGroup::Group(std::string_view path) const { return RouteGroup{router, Join(prefix, path)}; }

void RouteGroup::GET(std::string_view path, Handler handler) const {
  router->Get(Pattern(Join(prefix, path)), std::move(handler));
}

void RouteGroup::POST(std::string_view path, Handler handler) const {
  router->Post(Pattern(Join(prefix, path)), std::move(handler));
}

std::shared_ptr<httplib::Server> getRouter() {
  auto router = std::make_shared<httplib::Server>();
  router->set_logger(LogRequest);
  router->set_exception_handler(ReportFailure);
  router->set_read_timeout(kReadTimeoutSeconds, 0);
  // Also the wait for a connection's first request.
  router->set_keep_alive_timeout(kReadTimeoutSeconds);
  // A refused request's body is left unread; on a kept-alive connection it
  // would be parsed as the next request, which passes the checks a page's
  // own request failed.
  router->set_keep_alive_max_count(1);
  router->set_payload_max_length(kMaxBodyBytes);
  return router;
}

bool DockerMode() {
  return platform::GetenvOr("CLI_DOCKER_MODE") == "true";
}

std::string ListenHost() { return DockerMode() ? "0.0.0.0" : "127.0.0.1"; }

CallerPolicy LocalCallers(int port, bool any_port, const std::vector<std::string>& dashboard_base_urls) {
  CallerPolicy p;
  p.port = port;
  p.any_port = any_port;
  for (const auto& url : dashboard_base_urls) {
    auto origin = CanonicalOrigin(url, true);
    if (origin && std::find(p.origins.begin(), p.origins.end(), *origin) == p.origins.end()) {
      p.origins.push_back(std::move(*origin));
    }
  }
  return p;
}

Caller CheckCaller(const CallerPolicy& policy, std::optional<std::string_view> host,
                   std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site) {
  auto hp = host ? SplitHostPort(*host, 80) : std::nullopt;
  if (!hp || (hp->host != "127.0.0.1" && hp->host != "localhost" && hp->host != "[::1]") ||
      (!policy.any_port && hp->port != policy.port)) {
    return Caller::kForbiddenHost;
  }
  if (!origin) {
    // Only browsers send the header, and they cannot be made to forge it.
    if (!fetch_site) return Caller::kAllowed;
    const std::string_view site = Trimmed(*fetch_site);
    return site == "same-origin" || site == "none" ? Caller::kAllowed : Caller::kForbiddenOrigin;
  }
  auto canonical = CanonicalOrigin(*origin, false);
  if (!canonical || std::find(policy.origins.begin(), policy.origins.end(), *canonical) == policy.origins.end()) {
    return Caller::kForbiddenOrigin;
  }
  return Caller::kAllowed;
}

void GuardCallers(httplib::Server& router, CallerPolicy policy) {
  using Verdict = httplib::Server::HandlerResponse;
  router.set_pre_routing_handler([policy](const httplib::Request& req, httplib::Response& res) {
    // A repeated header could mean one thing here and another to a proxy.
    auto only = [&](const char* name) -> std::optional<std::string_view> {
      if (req.get_header_value_count(name) != 1) return std::nullopt;
      return std::string_view(req.headers.find(name)->second);
    };
    auto origin = only("Origin");
    Caller verdict = CheckCaller(policy, only("Host"), origin, only("Sec-Fetch-Site"));
    if (verdict == Caller::kAllowed && !origin && req.has_header("Origin")) verdict = Caller::kForbiddenOrigin;
    if (verdict == Caller::kForbiddenHost) {
      ReplyFailed(res, 403, "forbidden host");
      return Verdict::Handled;
    }
    if (verdict == Caller::kForbiddenOrigin) {
      ReplyFailed(res, 403, "forbidden origin");
      return Verdict::Handled;
    }
    if (!origin) return Verdict::Unhandled;
    res.set_header("Access-Control-Allow-Origin", std::string(*origin));
    res.set_header("Vary", "Origin");
    if (req.method == "OPTIONS") {
      res.set_header("Access-Control-Allow-Methods", kAllowMethods);
      res.set_header("Access-Control-Allow-Headers", kAllowHeaders);
      res.set_header("Access-Control-Max-Age", kPreflightMaxAge);
      res.status = 204;
      return Verdict::Handled;
    }
    return Verdict::Unhandled;
  });
}

void ReplyFailed(httplib::Response& res, int status, std::string_view error) {
  nlohmann::ordered_json body = {{"status", "failed"}, {"error", error}};
  ReplyJSON(res, status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void ReplyJSON(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

Handler NotAvailableHandler(std::string_view what) {
  return [text = core::NotAvailable(what).Text()](const httplib::Request&, httplib::Response& res) {
    ReplyFailed(res, 500, text);
  };
}

// ---- PeerWatch ----------------------------------------------------------------

namespace {

// "a.b.c.d"/"::1" and the port of a socket address.
std::optional<std::pair<std::string, int>> AddressOf(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return std::nullopt;
    return std::make_pair(std::string(text), static_cast<int>(ntohs(in.sin_port)));
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    if (!::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return std::nullopt;
    return std::make_pair(std::string(text), static_cast<int>(ntohs(in6.sin6_port)));
  }
  return std::nullopt;
}

}  // namespace

PeerWatch::PeerWatch(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    auto l = AddressOf(local);
    auto p = AddressOf(peer);
    if (!l || !p) continue;
    if (l->second == req.local_port && l->first == req.local_addr && p->second == req.remote_port &&
        p->first == req.remote_addr) {
      fd_ = fd;
      return;
    }
  }
}

bool PeerWatch::Gone() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  if (p.revents & POLLIN) {
    // The request has been read whole, so readable bytes can only be the end.
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  return false;
}

// ---- Listener -----------------------------------------------------------------

struct Listener::State {
  std::shared_ptr<core::Channel<bool>> ended = core::MakeChannel<bool>(1);
  mutable std::mutex mu;
  errs::error err;
  bool stopped = false;
};

Listener::Listener(std::shared_ptr<httplib::Server> router, std::string host, std::string port)
    : router_(std::move(router)), host_(std::move(host)), port_text_(std::move(port)),
      state_(std::make_shared<State>()) {}

Listener::~Listener() {
  if (!task_.joinable()) return;
  bool stop = false;
  {
    std::lock_guard lock(state_->mu);
    stop = !state_->stopped && router_->is_running();
    state_->stopped = true;
  }
  if (stop) router_->stop();
  task_.join();
}

errs::error Listener::Bind() {
  const std::string address = host_ + ":" + port_text_;
  auto port = ParsePort(port_text_, true);
  if (!port) return errs::New(gofmt::Sprintf("listen tcp %s: invalid port", address));
  // Without the library's SO_REUSEPORT: with it, a second server (or any
  // program of the user) could bind the same port and take its connections.
  router_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  errno = 0;
  int bound = *port == 0 ? router_->bind_to_any_port(host_) : (router_->bind_to_port(host_, *port) ? *port : -1);
  if (bound <= 0) return errs::New(gofmt::Sprintf("listen tcp %s: bind: %s", address, ErrnoText(errno)));
  port_ = bound;
  return nullptr;
}

void Listener::Serve() {
  if (task_.joinable()) return;
  task_ = std::jthread([state = state_, router = router_] {
    const bool clean = router->listen_after_bind();
    {
      std::lock_guard lock(state->mu);
      if (!clean && !state->stopped) state->err = errs::New("http: the server stopped accepting connections");
    }
    state->ended->Close();
  });
  // A stop before the accept loop runs would be lost.
  while (!router_->is_running() && !state_->ended->Closed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

core::Channel<bool>& Listener::Ended() { return *state_->ended; }

errs::error Listener::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

errs::error Listener::Shutdown(std::chrono::milliseconds grace) {
  if (!task_.joinable()) return nullptr;
  bool stop = false;
  {
    std::lock_guard lock(state_->mu);
    stop = !state_->stopped && router_->is_running();
    state_->stopped = true;
  }
  if (stop) router_->stop();
  int fired = core::Select({core::OnRecv(*state_->ended, [](std::optional<bool>) {})}, nullptr, grace);
  if (fired == core::kSelectTimeout) {
    core::Abandon(std::move(task_));
    return core::ErrDeadlineExceeded;
  }
  task_.join();
  return nullptr;
}

}  // namespace cindral::server
