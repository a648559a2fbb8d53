// The dashboards whose pages may call the local API servers.
#pragma once

#include <string>
#include <vector>

namespace cindral::config {
struct Config;
}

namespace cindral::server {

// The base URLs of every dashboard the settings name for the run's
// environment: the dashboard of the endpoint tables, their fallback
// dashboard, the dashboard of the on-premises host (with and without its
// port), then named, the ones known from elsewhere (the organisation's).
// A "dev" entry is filled with the environment's name.
std::vector<std::string> DashboardBaseURLs(const config::Config& cfg, const std::vector<std::string>& named);

}  // namespace cindral::server
