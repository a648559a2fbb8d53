/*
 * Decides which proxy from the environment applies to a target, outside Windows. SystemProxies
 * picks the scheme's variables, drops the proxy when ProxyBypassed finds the target in the
 * "no_proxy" list, and parses the value with ParseProxy. ParseProxy and ProxyBypassed split host
 * and port the same way through SplitHostPort, and URL and Description rebuild the address through
 * HostPort. ProxyEnvironmentFor and ProxyEnvironmentWith read their variables in one GetenvAll
 * call and take the first non-empty value in a fixed order.
 */
#if !defined(_WIN32)
#include <cctype>
#include <cstdlib>

#include "platform/proxy.h"
#include "pkg/utils/text.h"
#include "platform/environment.h"

namespace cindral::platform {
namespace {

// Splits "host[:port]" or "[v6][:port]".
void SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // Bracketed IPv6 form: the host is the text inside the brackets, or all after "[" when "]" is
  // missing. For example, "[::1]:8080" gives host "::1" and port "8080".
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    host = std::string(hp.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':') {
      port = std::string(hp.substr(close + 2));
    }
    return;
  }
  auto colon = hp.rfind(':');
  // A port is split off only when there is exactly one colon, so a bare IPv6 address such as "::1"
  // stays whole as the host. For example, "proxy:3128" gives host "proxy" and port "3128".
  if (colon != std::string_view::npos && hp.find(':') == colon) {
    host = std::string(hp.substr(0, colon));
    port = std::string(hp.substr(colon + 1));
  } else {
    host = std::string(hp);
  }
}

std::string HostPort(const std::string& host, const std::string& port) {
  // A host with a colon is IPv6 and gets its brackets back, so that its port stays separable.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string Env(const char* name) {
  return std::string(utils::TrimSpace(GetenvOr(name)));
}

// The first non-empty value of the names.
std::string FirstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = Env(n); !v.empty()) return v;
  }
  return "";
}

}  // namespace

std::string SystemProxy::URL() const {
  std::string out = (scheme.empty() ? std::string("http") : scheme) + "://";
  if (has_user) {
    out += user;
    if (has_password) out += ":" + password;
    out += "@";
  }
  return out + HostPort(host, port);
}

std::string SystemProxy::Description() const {
  std::string out = source + "|" + (scheme.empty() ? std::string("http") : scheme) + "://";
  // has_password is only ever set together with has_user by ParseProxy, so a password alone is
  // never shown.
  if (has_user && has_password) out += "<username>:<password>@";
  else if (has_user) out += "<username>@";
  return out + HostPort(host, port);
}

bool ParseProxy(std::string_view value, std::string source, SystemProxy& out) {
  // Resets out, so fields from an earlier parse into the same object never remain.
  out = SystemProxy{};
  out.source = std::move(source);
  value = utils::TrimSpace(value);
  if (auto sep = value.find("://"); sep != std::string_view::npos) {
    out.scheme = utils::ToLower(value.substr(0, sep));
    value.remove_prefix(sep + 3);
  }
  // The path, query and fragment are cut off before the "@" search, so an "@" in them is not read
  // as userinfo.
  value = value.substr(0, value.find_first_of("/?#"));
  // The last "@" ends the userinfo and the first ":" in it ends the user. For example, "a:b:c@h"
  // gives user "a" and password "b:c".
  if (auto at = value.rfind('@'); at != std::string_view::npos) {
    std::string_view info = value.substr(0, at);
    value.remove_prefix(at + 1);
    out.has_user = true;
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      out.user = std::string(info.substr(0, colon));
      out.password = std::string(info.substr(colon + 1));
      out.has_password = true;
    } else {
      out.user = std::string(info);
    }
  }
  SplitHostPort(value, out.host, out.port);
  return !out.host.empty();
}

bool ProxyBypassed(std::string_view no_proxy, std::string_view target) {
  std::string host, port;
  {
    std::string_view t = target;
    std::string scheme;
    if (auto sep = t.find("://"); sep != std::string_view::npos) {
      scheme = utils::ToLower(t.substr(0, sep));
      t.remove_prefix(sep + 3);
    }
    t = t.substr(0, t.find_first_of("/?#"));
    if (auto at = t.rfind('@'); at != std::string_view::npos) t.remove_prefix(at + 1);
    SplitHostPort(t, host, port);
    host = utils::ToLower(host);
    if (port.empty()) port = scheme == "https" ? "443" : "80";
  }
  if (host.empty()) return false;
  std::string list(no_proxy);
  for (auto& c : list) {
    // Blanks become commas, so both separators split alike; runs of them give empty entries, which
    // are skipped.
    if (std::isspace(static_cast<unsigned char>(c))) c = ',';
  }
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = utils::ToLower(utils::TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string ehost, eport;
    SplitHostPort(entry, ehost, eport);
    // An entry with a port applies only to targets on that port.
    if (!eport.empty() && eport != port) continue;
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    // ".example.com" matches "example.com" and "a.example.com". A plain "example.com" matches
    // itself and its subdomains, but not "badexample.com", since the dot is required.
    if (ehost.starts_with(".")) {
      if (host.ends_with(ehost) || host == ehost.substr(1)) return true;
    } else if (host == ehost || host.ends_with("." + ehost)) {
      return true;
    }
  }
  return false;
}

namespace {

// The first non-empty of values[from, to), trimmed; "" when none.
std::string FirstSet(const std::vector<std::optional<std::string>>& values, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!values[i]) continue;
    if (auto v = utils::TrimSpace(*values[i]); !v.empty()) return std::string(v);
  }
  return std::string();
}

}  // namespace

ProxyEnvironment ProxyEnvironmentFor(std::string_view scheme) {
  // Any scheme but "https" reads the http variables.
  const bool https = scheme == "https";
  auto values = GetenvAll({https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"});
  // Indices 0 to 3 hold the proxy candidates in priority order (scheme lower, scheme upper, all
  // lower, all upper); indices 4 and 5 hold the list.
  return ProxyEnvironment{FirstSet(values, 0, 4), FirstSet(values, 4, 6)};
}

ProxyEnvironment ProxyEnvironmentWith(const std::string& lower, const std::string& upper) {
  auto values = GetenvAll({"all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  // Putting the two given values in front keeps the index layout that ProxyEnvironmentFor uses.
  values.insert(values.begin(), {lower, upper});
  return ProxyEnvironment{FirstSet(values, 0, 4), FirstSet(values, 4, 6)};
}

std::vector<SystemProxy> SystemProxies(std::string_view scheme, std::string_view target) {
  std::string value;
  // "ftp" reads only the lower-case variable; an unknown scheme leaves value empty and gets no
  // proxy.
  if (scheme == "http") value = FirstEnv({"http_proxy", "HTTP_PROXY"});
  else if (scheme == "https") value = FirstEnv({"https_proxy", "HTTPS_PROXY"});
  else if (scheme == "ftp") value = FirstEnv({"ftp_proxy"});
  else if (scheme == "socks") value = FirstEnv({"all_proxy", "ALL_PROXY"});
  if (value.empty()) return {};
  if (ProxyBypassed(FirstEnv({"no_proxy", "NO_PROXY"}), target)) return {};
  SystemProxy proxy;
  // A value that parses without a host gives no proxy.
  if (!ParseProxy(value, "env", proxy)) return {};
  return {proxy};
}

}  // namespace cindral::platform
#endif
