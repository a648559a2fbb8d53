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

// Without an expected host key no SSH path is tried (the password would go to
// whoever answers); the user is told so, with the setting that supplies it.
inline bool ChecksSSH(const Config& cfg) { return cfg.HostKey.find_first_not_of(" \t\r\n") != std::string::npos; }
inline constexpr const char* kSSHNotChecked =
    "SSH was not checked because no tunnel host key is set (BRS_TUNNEL_HOST_KEY)";

}  // namespace cindral::tunnelprobe
