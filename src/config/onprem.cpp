// The on-premises rewrite: every call of the chosen environment goes to the
// installation's host instead of the cloud's.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "config/config.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"

namespace cindral::config {
namespace {

// The on-premises host as parsed from the setting. Brackets are removed from the name, and the
// port is kept as the digits written.
struct HostPort {
  std::string name;  // what name resolution is asked about
  std::string port;  // empty when none was given
  // The host as it goes into URLs: brackets around an IPv6 address, then the port.
  std::string ForURL(std::string_view host) const {
    // Any host with a ':' is bracketed, so "fe80::1" with port "8443" gives "[fe80::1]:8443".
    // Because the host is a parameter, the same port can be attached to derived names such as the
    // dashboard host.
    std::string out = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
    if (!port.empty()) out += ":" + port;
    return out;
  }
};

// Quotes the whole input with %q, ahead of the reason.
errs::error ParseError(std::string_view input, const std::string& what) {
  return errs::New(gofmt::Sprintf("parse %q: %s", input, what));
}

// Letters, digits and the punctuation a URL authority may hold. Anything else, such as a space or
// '/', makes OnPremHostPort fail.
bool ValidHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '%' || c == '~' ||
         c == ':' || c == '[' || c == ']' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
         c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
}

// Splits "host", "host:port", "[v6]:port" or a bare IPv6 address.
errs::Result<HostPort> SplitHostPort(std::string_view hp, std::string_view input) {
  HostPort out;
  bool has_port = false;
  // Bracketed form: "[::1]:443" gives name "::1" and port "443". Text after ']' that does not
  // start with ':' is refused.
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return errs::Fail(ParseError(input, "missing ']' in host"));
    out.name = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return errs::Fail(ParseError(input, gofmt::Sprintf("invalid port %q after host", rest)));
      out.port = std::string(rest.substr(1));
      has_port = true;
    }
  } else if (std::count(hp.begin(), hp.end(), ':') == 1) {
    auto colon = hp.find(':');
    out.name = std::string(hp.substr(0, colon));
    out.port = std::string(hp.substr(colon + 1));
    has_port = true;
  } else {
    out.name = std::string(hp);
  }
  // Only digits are allowed. "host:" passes this loop with an empty port, but the range check
  // below then refuses it.
  for (char c : out.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return errs::Fail(ParseError(input, gofmt::Sprintf("invalid port %q after host", ":" + out.port)));
    }
  }
  // A port that no connection can use is refused here, before any call.
  if (has_port) {
    // Leading zeros are stripped down to one digit, so "00080" gives "80", while "0" stays and
    // fails. The length test runs before stoi, so a long run of digits cannot overflow it.
    std::string_view digits = out.port;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 5 || std::stoi(std::string(digits)) < 1 ||
        std::stoi(std::string(digits)) > 65535) {
      return errs::Fail(errs::New(gofmt::Sprintf(
          "invalid on-premises host %q: the port must be a number from 1 to 65535", std::string(input))));
    }
  }
  return out;
}

// The host (and port) named by the setting, from a URL when it holds "://".
errs::Result<HostPort> OnPremHostPort(const std::string& setting) {
  std::string_view text = setting;
  auto sep = text.find("://");
  // Without "://", the whole setting is the host and an optional port, as in
  // "onprem.example.com:8443".
  if (sep == std::string_view::npos) return SplitHostPort(text, text);

  std::string_view scheme = text.substr(0, sep);
  // The scheme must start with a letter and may then hold only letters, digits, '+', '-' and '.'.
  if (scheme.empty()) return errs::Fail(ParseError(text, "missing protocol scheme"));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return errs::Fail(ParseError(text, "first path segment in URL cannot contain colon"));
  }
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return errs::Fail(ParseError(text, "invalid scheme"));
    }
  }
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char c : authority) {
    if (!ValidHostChar(c)) return errs::Fail(ParseError(text, gofmt::Sprintf("invalid character %q in host name", std::string(1, c))));
  }
  auto hp = SplitHostPort(authority, text);
  if (!hp) return hp;
  if (hp->name.empty()) return errs::Fail(errs::New(gofmt::Sprintf("invalid host: %s", setting)));
  return hp;
}

// The first label (without a leading "api-") and the rest of a host name.
struct DomainParts {
  std::string first;
  std::string rest;
};
// Example: "api-cloud.corp.io" gives first "cloud" and rest "corp.io". A two-label host such as
// "corp.io" gives an empty first and the whole host as rest. A single label is an error. A
// trailing dot is removed before splitting.
errs::Result<DomainParts> getDomainParts(std::string host) {
  if (host.ends_with('.')) host.pop_back();
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return errs::Fail(errs::New(gofmt::Sprintf("invalid host: %s", host)));
  if (labels.size() == 2) return DomainParts{"", host};
  DomainParts parts;
  parts.first = labels[0];
  if (parts.first.starts_with("api-")) parts.first.erase(0, 4);
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (i > 1) parts.rest += ".";
    parts.rest += labels[i];
  }
  return parts;
}

}  // namespace

std::vector<std::string> OnPremDashboardURLs(const std::string& onprem_host) {
  if (onprem_host.empty()) return {};
  auto hp = OnPremHostPort(onprem_host);
  if (!hp) return {};
  auto parts = getDomainParts(hp->name);
  // A host of two labels names no dashboard of its own ("-dashboard.rest").
  if (!parts || parts->first.empty()) return {};
  const std::string dashboard = gofmt::Sprintf("%s-dashboard.%s", parts->first, parts->rest);
  std::vector<std::string> out{"https://" + hp->ForURL(dashboard)};
  // The second URL uses the same derived name but no port.
  if (!hp->port.empty()) out.push_back("https://" + HostPort{hp->name, ""}.ForURL(dashboard));
  return out;
}

// Asks for any address family, using stream sockets. Only success or failure matters, so the
// addresses are freed at once.
errs::error SystemResolver(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res) ::freeaddrinfo(res);
  if (rc != 0) return errs::New(gofmt::Sprintf("lookup %s: %s", host, gai_strerror(rc)));
  return nullptr;
}

// An empty OnPremHost changes nothing. resolve is called with each candidate name, and a non-null
// error means the name was not found.
errs::error Config::UpdateDomains(const std::string& env, lumber::Logger* logger, const Resolver& resolve) {
  if (OnPremHost.empty()) return nullptr;
  auto parsed = OnPremHostPort(OnPremHost);
  if (!parsed) return parsed.error();
  const HostPort& hp = *parsed;

  // Only the name is resolved; the port stays in every rewritten URL.
  if (auto err = resolve(hp.name)) {
    if (logger) logger->Debugf("Not Found host %s, error %v", hp.name, err);
    return errs::Wrap(gofmt::Sprintf("unable to resolve on-premises host %s: %v", hp.name, err), err);
  }

  // For a single-label host there are no parts, so the dashboard URL is left untouched.
  auto parts = getDomainParts(hp.name);
  if (parts) {
    std::string dashboard = gofmt::Sprintf("%s-dashboard.%s", parts->first, parts->rest);
    // When the dashboard name does not resolve, the fallback registered for env is used. If there
    // is none, FrontendBaseURL keeps its current value.
    if (resolve(dashboard)) {
      if (logger) logger->Debugf("Not Found dashboard host %s using default", dashboard);
      auto& fallback = global::DashboardFallbackURL();
      if (auto it = fallback.find(env); it != fallback.end()) global::FrontendBaseURL()[env] = it->second;
    } else {
      if (logger) logger->Debugf("Found dashboard host %s", dashboard);
      global::FrontendBaseURL()[env] = "https://" + hp.ForURL(dashboard);
    }
  }
  // From "api-cloud.corp.io" this gives "cloud-auth.corp.io". A two-label host gives "-auth."
  // followed by the host.
  std::string auth = parts ? gofmt::Sprintf("%s-auth.%s", parts->first, parts->rest) : std::string("-auth.");
  if (resolve(auth)) {
    if (logger) logger->Debugf("Not Found auth host %s", auth);
  } else {
    if (logger) logger->Debugf("Found auth host %s", auth);
    global::QarnBaseURL()[env] = "https://" + hp.ForURL(auth);
  }

  const std::string host = hp.ForURL(hp.name);
  global::ReceptionBaseURL()[env] = gofmt::Sprintf("https://%s/reception", host);
  global::DispatcherBaseURL()[env] = gofmt::Sprintf("https://%s/dispatcher", host);
  global::TovaldBaseURL()[env] = gofmt::Sprintf("https://%s/tovald", host);
  global::LogisticsBaseURL()[env] = gofmt::Sprintf("https://%s/logistics", host);
  global::OrchestratorBaseURL()[env] = gofmt::Sprintf("https://%s/orchestrator", host);
  global::KelvoBaseURL()[env] = gofmt::Sprintf("https://%s/kelvo", host);
  global::IsOnPrem = true;
  global::IsOnPremHost = true;
  return nullptr;
}

}  // namespace cindral::config
