/*
 * Collects the dashboard base URLs in a fixed order: both environment tables, then the on-premises
 * host's, then named; duplicates are kept.
 */
#include "pkg/server/dashboards.h"

#include "config/config.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::server {

std::vector<std::string> DashboardBaseURLs(const config::Config& cfg, const std::vector<std::string>& named) {
  std::vector<std::string> out;
  for (const auto* table : {&global::FrontendBaseURL(), &global::DashboardFallbackURL()}) {
    std::string base = global::Lookup(*table, cfg.Env);
    // Only for "dev" is a "%s" in the entry filled with cfg.EnvName; other environments keep the
    // entry as it is, and an empty entry is skipped.
    if (cfg.Env == "dev" && base.find("%s") != std::string::npos) base = gofmt::Sprintf(base, cfg.EnvName);
    if (!base.empty()) out.push_back(std::move(base));
  }
  for (auto& url : config::OnPremDashboardURLs(cfg.OnPremHost)) out.push_back(std::move(url));
  for (const auto& url : named) {
    if (!url.empty()) out.push_back(url);
  }
  return out;
}

}  // namespace cindral::server
