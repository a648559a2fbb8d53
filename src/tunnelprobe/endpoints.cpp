/*
 * Holds the probe's endpoints in one process-wide record. InitializeEndpoints takes the host from
 * server_domain or the environment table, builds the echo WebSocket address and applies the test
 * seam. It then replaces the record as a whole, so the ports start again at "22" and "443" on each
 * call unless the seam sets them. The accessors return references into that record.
 */
#include "tunnelprobe/endpoints.h"

#include <cstdlib>
#include <sstream>

#include "pkg/global/hosts.h"
#include "pkg/lumber/logger.h"
#include "platform/environment.h"

namespace cindral::tunnelprobe {
namespace {

struct Endpoints {
  std::string host;
  std::string echo_url;
  std::string port22 = "22";
  std::string port443 = "443";
};

// A function-local static, so the references the accessors hand out stay valid; their contents
// change if InitializeEndpoints runs again.
Endpoints& Current() {
  static Endpoints e;
  return e;
}

// Drops everything up to and including "://", so a table entry holds only host[:port].
std::string WithoutScheme(std::string_view url) {
  auto sep = url.find("://");
  return std::string(sep == std::string_view::npos ? url : url.substr(sep + 3));
}

void ApplySeam(Endpoints& e) {
  const std::string seam = platform::GetenvOr(kTunnelProbeSeamVariable);
  if (seam.empty()) return;
  std::istringstream words(seam);
  std::string word;
  // Words are split on whitespace. A word without '=' or with an unknown key is skipped, and a
  // repeated key keeps its last value; "ssh22=2222" alone changes only port22.
  while (words >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "host") e.host = value;
    else if (key == "ssh22") e.port22 = value;
    else if (key == "ssh443") e.port443 = value;
    else if (key == "ws") e.echo_url = value;
  }
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& TunnelServerDomain() {
  namespace h = global::hosts;
  static const std::map<std::string, std::string, std::less<>> table = {
      {"dev", "localhost:9876"},
      {"stage", WithoutScheme(h::kStageTunnel)},
      {"br-stage", WithoutScheme(h::kStageTunnel)},
      {"preprod", WithoutScheme(h::kPreprodTunnel)},
      {"br-preprod", WithoutScheme(h::kPreprodTunnel)},
      {"prod", WithoutScheme(h::kProdTunnel)},
      {"br-prod", WithoutScheme(h::kProdTunnel)},
  };
  return table;
}

void InitializeEndpoints(std::string_view env, std::string_view server_domain, lumber::Logger* logger) {
  std::string host(server_domain);
  if (host.empty()) {
    auto it = TunnelServerDomain().find(env);
    if (it == TunnelServerDomain().end()) logger->Fatalf("Invalid environment %s", env);
    host = it->second;
  }
  Endpoints e;
  e.host = host;
  std::string scheme = "wss://";
  if (env == "dev") {
    e.host = "localhost";
    scheme = "ws://";
  }
  e.echo_url = scheme + host + "/ssh/echo";
  // Runs after the dev override, so the seam's values win over it.
  ApplySeam(e);
  Current() = e;
}

const std::string& TunnelHost() { return Current().host; }
const std::string& SSHEchoURL() { return Current().echo_url; }
const std::string& SSHPort22() { return Current().port22; }
const std::string& SSHPort443() { return Current().port443; }

}  // namespace cindral::tunnelprobe
