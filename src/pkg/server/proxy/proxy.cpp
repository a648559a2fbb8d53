/*
 * Records the four proxy variables at creation and returns request contexts derived from them:
 * Switch sets all four to one proxy, or restores the recorded values when the proxy is empty.
 */
#include "pkg/server/proxy/proxy.h"

#include "pkg/core/work_environment.h"
#include "platform/environment.h"

namespace cindral::server::proxy {

std::shared_ptr<LocalProxyManager> NewLocalProxyManager() {
  // The order of these names fixes the indices below: 0 to 3 map to the four fields in turn, and
  // an absent value becomes empty.
  auto values = platform::GetenvAll({"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"});
  auto m = std::make_shared<LocalProxyManager>();
  m->OriginalhttpProxy = values[0].value_or("");
  m->OriginalhttpsProxy = values[1].value_or("");
  m->OriginalHTTPProxy = values[2].value_or("");
  m->OriginalHTTPSProxy = values[3].value_or("");
  return m;
}

core::Context LocalProxyManager::SetProxy(const core::Context& ctx, const std::string& proxy) const {
  return core::WithProxyVariables(ctx, {proxy, proxy, proxy, proxy});
}

core::Context LocalProxyManager::ResetProxy(const core::Context& ctx) const {
  return core::WithProxyVariables(ctx, {OriginalhttpProxy, OriginalhttpsProxy, OriginalHTTPProxy, OriginalHTTPSProxy});
}

core::Context LocalProxyManager::Switch(const core::Context& ctx, const std::string& proxy) const {
  if (!proxy.empty()) return SetProxy(ctx, proxy);
  return ResetProxy(ctx);
}

}  // namespace cindral::server::proxy
