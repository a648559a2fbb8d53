// The tunnel-mode probe: finds out from the user's machine which way to the
// tunnel server gets through (SSH on port 22, on port 443, SSH over a
// WebSocket, or the WebSocket alone) and records the best one.
#pragma once

#include <chrono>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "tunnelprobe/config.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::tunnelprobe {

// The error when no mode gets through.
extern const errs::error ErrNoModesSupported;  // "no modes supported"

struct Limits {
  std::chrono::milliseconds decision{30000};   // the wait for the three probes
  std::chrono::milliseconds ssh_connect{30000};  // each SSH dial and protocol wait
  std::chrono::milliseconds ws_handshake{30000};  // the WebSocket dial and upgrade
};

class NetworkScanner {
 public:
  NetworkScanner(lumber::Logger* logger, Config* cfg, Limits limits = {})
      : logger_(logger), cfg_(cfg), limits_(limits) {}

  // Runs the three probes and records the mode in the settings record. Returns
  // nothing (also when ctx ends first: then nothing is recorded) or
  // ErrNoModesSupported. Probes still running at the decision are stopped and
  // joined before it returns.
  errs::error SelectBestMode(const core::Context& ctx);

 private:
  lumber::Logger* logger_;
  Config* cfg_;
  Limits limits_;
};

}  // namespace cindral::tunnelprobe
