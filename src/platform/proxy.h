// The proxies the system configuration gives for one scheme and one target
// address. On POSIX systems the configuration is the usual environment
// variables; the Windows proxy settings would answer through the same call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cindral::platform {

struct SystemProxy {
  std::string source;  // where the setting came from ("env")
  std::string scheme;  // as configured; empty when the setting has none
  std::string user;
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;  // without brackets for IPv6
  std::string port;  // empty when the setting has none

  // The address with its user and password, "http" put in when it has no scheme.
  std::string URL() const;
  // "source|scheme://<username>:<password>@host:port": never the credentials themselves.
  std::string Description() const;
};

// Reads one proxy setting ("[scheme://][user[:password]@]host[:port][/]"); false
// for a value without a host.
bool ParseProxy(std::string_view value, std::string source, SystemProxy& out);

// The proxies for scheme ("http", "https", "ftp" or "socks") that apply to the
// target URL, in the configuration's order; none when the target is excluded.
std::vector<SystemProxy> SystemProxies(std::string_view scheme, std::string_view target);

// What a transfer of scheme ("http" or "https") is given of the proxy
// variables, read in one piece: the proxy (the scheme's own variable, lower
// case first, else "all_proxy"/"ALL_PROXY"; empty values count as unset;
// empty: none) and the "no_proxy"/"NO_PROXY" list.
struct ProxyEnvironment {
  std::string proxy;
  std::string no_proxy;
};
ProxyEnvironment ProxyEnvironmentFor(std::string_view scheme);
// The same with the values of the scheme's own two variables (lower and upper
// case) given in place of the process's; "all_proxy" and the list stay the
// process's.
ProxyEnvironment ProxyEnvironmentWith(const std::string& lower, const std::string& upper);

// Whether a "no_proxy" list ("host", ".domain", "*.domain", "host:port", "*",
// comma or blank separated) excludes the host and port of the target URL.
bool ProxyBypassed(std::string_view no_proxy, std::string_view target);

}  // namespace cindral::platform
