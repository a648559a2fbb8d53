// The probe's settings record: what the network scan fills in, and where the
// probe records the mode it found.
#pragma once

#include <string>

namespace cindral::tunnelprobe {

using MonitoringMode = std::string;

struct Config {
  std::string Env;               // the probe's environment name ("dev", "br-prod", ...)
  std::string ServerDomainName;  // a tunnel host that overrides the table
  bool IngressOnly = false;      // the WebSocket dial ignores the proxy variables
  // The probe account and the tunnel host's expected SSH host key ("SHA256:..."
  // fingerprint or an OpenSSH public-key line).
  std::string User = "testssh";
  std::string Password;
  std::string HostKey;
  // Results.
  std::string Mode;         // "ssh" or "ws"
  std::string SSHConnType;  // one of SSHConnTypes, or empty with mode "ws"
  tunnelprobe::MonitoringMode MonitoringMode;
};

inline constexpr const char* kSSHConnTypes[] = {"over_22", "over_443", "over_ws"};

}  // namespace cindral::tunnelprobe
