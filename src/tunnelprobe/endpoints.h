// Where the probe goes: the tunnel host that SSH dials, the ports it dials and
// the WebSocket address of the SSH echo endpoint. Set once per process while
// the network scanner is built, read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace cindral::lumber {
class Logger;
}

namespace cindral::tunnelprobe {

// Environment name to tunnel host (host name with an optional port).
const std::map<std::string, std::string, std::less<>>& TunnelServerDomain();

// Sets the endpoints for an environment name, or for server_domain when that
// is not empty. An unknown name ends the process ("Invalid environment %s").
// The test seam "CINDRAL_TEST_TUNNEL_PROBE" ("host=H ssh22=P ssh443=P ws=URL")
// then replaces the host, the two SSH ports and the WebSocket address.
void InitializeEndpoints(std::string_view env, std::string_view server_domain, lumber::Logger* logger);

const std::string& TunnelHost();
const std::string& SSHEchoURL();
// The ports that "port 22" and "port 443" stand for ("22" and "443" outside tests).
const std::string& SSHPort22();
const std::string& SSHPort443();

inline constexpr const char* kTunnelProbeSeamVariable = "CINDRAL_TEST_TUNNEL_PROBE";

}  // namespace cindral::tunnelprobe
