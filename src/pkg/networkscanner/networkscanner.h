// The network scan of the "scan" flag: checks from the user's machine that the
// service hosts the client needs answer over HTTPS and that the tunnel server
// takes at least one tunnel mode, then says which hosts or traffic to allow.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "tunnelprobe/tunnelprobe.h"

namespace cindral::config {
struct Config;
}
namespace cindral::core {
class NetworkScanner;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::networkscanner {

// The time limits of a scan; the defaults are the product's.
struct ScanLimits {
  std::optional<std::chrono::milliseconds> scan;  // unset: 120 s, 2 s in the environment "test"
  std::chrono::milliseconds request{30000};       // one host check
  tunnelprobe::Limits probe;
};

// Builds the scanner and the probe's endpoints for the run's environment; an
// environment the probe does not know ends the process.
std::shared_ptr<core::NetworkScanner> NewNetworkScanner(config::Config* cfg, terminal::TerminalHelper* th,
                                                        lumber::Logger* logger, const ScanLimits& limits = {});

}  // namespace cindral::networkscanner
