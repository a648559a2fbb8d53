// Pieces of the pre-run step (proxies, feature flags, the update decision),
// open to tests. The step itself is RunUpdateBinary in handlers.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy.h"

namespace cindral::config {
struct Config;
}
namespace cindral::core {
class AssetVersionManager;
class Context;
struct Version;
}  // namespace cindral::core
namespace cindral::lumber {
class Logger;
}

namespace cindral::cmd {

// The proxies the system gives for one scheme.
struct ProxyRes {
  std::string Type;  // "http", "https", "ftp" or "socks"
  std::vector<platform::SystemProxy> Proxies;
};

// With AutoProxy: detects the system proxies for the built-in reception
// address, reports them without credentials and sets the proxy variables.
void CheckAndSetProxy(const config::Config& cfg, lumber::Logger& log);
// Sets "HTTP_PROXY", "HTTPS_PROXY", "http_proxy" and "https_proxy" from the
// first proxy of each result.
void SetProxies(const ProxyRes& http, const ProxyRes& https, const ProxyRes& socks);
// Fills the feature set from the "features" flag and the job API, then turns on
// the switches that depend on it.
void HandleFeatureFlags(const core::Context& ctx, const config::Config& cfg);

// The facts of this build that the update decision reads.
struct BuildFacts {
  std::string_view version;
  std::string_view env;
  bool onprem_host = false;
};
BuildFacts CurrentBuild();

// Whether the client should replace itself with v.Max.
bool ShouldUpdate(const config::Config& cfg, core::AssetVersionManager& versions, const core::Version& v,
                  lumber::Logger* log, const BuildFacts& build = CurrentBuild());

// Marks a process started by a self-update; such a process never updates again.
inline constexpr const char* kRestartedByUpdateVariable = "CINDRAL_RESTARTED_BY_UPDATE";

}  // namespace cindral::cmd
