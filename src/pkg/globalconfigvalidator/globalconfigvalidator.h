// Start-up flag validation: credentials from the flags or the environment, and
// the "insecure" flag only together with an on-premises host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::globalconfigvalidator {

class GlobalConfigValidator {
 public:
  GlobalConfigValidator(config::Config* cfg, lumber::Logger* logger) : Config(cfg), Logger(logger) {}
  // May fill User and Key from "MV_USERNAME" and "MV_ACCESS_KEY". With "insecure"
  // and an on-premises host, registers that host as the only one whose
  // certificate checks "CDR_ACCEPT_INSECURE" may skip.
  errs::error ValidateFlags(const core::Context& ctx);
  errs::error validateAuthCredentials();

  config::Config* Config;
  lumber::Logger* Logger;
};

GlobalConfigValidator NewGlobalConfigValidator(config::Config* cfg, lumber::Logger* logger);

// With "insecure" and an on-premises host: logs "Accepting insecure
// connections" at debug level, sets "CDR_ACCEPT_INSECURE" to "true" for the run
// and registers the installation's hosts as the only ones whose certificate
// checks it skips. Without either, nothing changes.
void AcceptInsecureConnections(const config::Config& cfg, lumber::Logger* logger);

// The host name of an on-premises host setting ("host", "host:port" or a URL),
// lower case, without port; "" when there is none.
std::string OnPremHostName(std::string_view setting);
// The hosts of an on-premises installation: its own and the sibling user
// management and dashboard hosts that the on-premises rewrite may point at.
std::vector<std::string> OnPremHosts(std::string_view setting);

}  // namespace cindral::globalconfigvalidator
