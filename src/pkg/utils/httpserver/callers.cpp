#include "pkg/utils/httpserver/callers.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "pkg/utils/url.h"

namespace cindral::httpserver {
// Named, not anonymous: the unity build joins this file with others of the
// same namespace.
namespace caller_check {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct HostPort {
  std::string host;  // lower case, an IPv6 literal in brackets
  int port = 0;
};

// "host[:port]" as a Host header or a URL's authority writes it.
std::optional<HostPort> SplitHostPort(std::string_view text, int default_port) {
  // "[::1]:8080" gives host "[::1]" and port 8080, and "Example.com" gives "example.com" with
  // default_port; without brackets the first colon splits, and ParsePort judges everything after
  // it.
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay, so an IPv6 literal compares as "[::1]".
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
  // Lower case lets "LOCALHOST" and "localhost" match.
  HostPort out{LowerCase(host), default_port};
  if (port) {
    auto p = utils::ParsePort(*port, false);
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
  // A '#' anywhere in the text refuses an Origin, even when the parsed fragment is empty.
  if (!with_path && (!u->Path.empty() || !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() ||
                     text.find('#') != std::string_view::npos)) {
    return std::nullopt;
  }
  auto hp = SplitHostPort(u->Host, u->Scheme == "https" ? 443 : 80);
  if (!hp) return std::nullopt;
  return u->Scheme + "://" + hp->host + ":" + std::to_string(hp->port);
}

}  // namespace caller_check

CallerPolicy LocalCallers(int port, bool any_port, const std::vector<std::string>& dashboard_base_urls) {
  CallerPolicy p;
  p.port = port;
  p.any_port = any_port;
  for (const auto& url : dashboard_base_urls) {
    auto origin = caller_check::CanonicalOrigin(url, true);
    // Base URLs that name the same origin are kept once.
    if (origin && std::find(p.origins.begin(), p.origins.end(), *origin) == p.origins.end()) {
      p.origins.push_back(std::move(*origin));
    }
  }
  return p;
}

Caller CheckCaller(const CallerPolicy& policy, std::optional<std::string_view> host,
                   std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site) {
  // A Host without a port counts as port 80, so it passes only when policy.port is 80 or any_port
  // is set.
  auto hp = host ? caller_check::SplitHostPort(*host, 80) : std::nullopt;
  if (!hp || (hp->host != "127.0.0.1" && hp->host != "localhost" && hp->host != "[::1]") ||
      (!policy.any_port && hp->port != policy.port)) {
    return Caller::kForbiddenHost;
  }
  if (!origin) {
    // Only browsers send the header, and they cannot be made to forge it.
    if (!fetch_site) return Caller::kAllowed;
    // Spaces or tabs around the value do not change the verdict.
    const std::string_view site = caller_check::TrimBlanks(*fetch_site);
    return site == "same-origin" || site == "none" ? Caller::kAllowed : Caller::kForbiddenOrigin;
  }
  auto canonical = caller_check::CanonicalOrigin(*origin, false);
  // With no origins in the policy, every request that carries an Origin is refused.
  if (!canonical || std::find(policy.origins.begin(), policy.origins.end(), *canonical) == policy.origins.end()) {
    return Caller::kForbiddenOrigin;
  }
  return Caller::kAllowed;
}

Caller ScreenCaller(const CallerPolicy& policy, const Request& req) {
  auto only = [&](std::string_view name) -> std::optional<std::string_view> {
    // An absent or repeated header both give nullopt, so a repeated Host fails as a forbidden
    // host.
    if (req.HeaderCount(name) != 1) return std::nullopt;
    return req.Header(name);
  };
  const Caller verdict = CheckCaller(policy, only("Host"), only("Origin"), only("Sec-Fetch-Site"));
  // A repeated Origin or Sec-Fetch-Site would otherwise look absent and could pass; this check
  // runs last, so a Host refusal takes precedence.
  if (verdict == Caller::kAllowed && (req.HeaderCount("Origin") > 1 || req.HeaderCount("Sec-Fetch-Site") > 1)) {
    return Caller::kForbiddenOrigin;
  }
  return verdict;
}

bool RefuseCaller(Caller verdict, Response& res) {
  if (verdict == Caller::kAllowed) return false;
  // ordered_json keeps "status" before "error" in the reply.
  const nlohmann::ordered_json body = {
      {"status", "failed"}, {"error", verdict == Caller::kForbiddenHost ? "forbidden host" : "forbidden origin"}};
  res.status = 403;
  res.SetContent(body.dump(), "application/json; charset=utf-8");
  return true;
}

void ScreenLocalPrograms(Router& router, int port) {
  // The policy is captured by value and lists no origins, so only requests without a page's Origin
  // get through.
  router.SetScreen([policy = CallerPolicy{port, false, {}}](const Request& req, Response& res) {
    return RefuseCaller(ScreenCaller(policy, req), res);
  });
}

}  // namespace cindral::httpserver
