#include "pkg/server/proxy/proxy.h"

#include <utility>
#include <vector>

#include "platform/environment.h"

namespace cindral::server::proxy {

std::shared_ptr<LocalProxyManager> NewLocalProxyManager() {
  auto values = platform::GetenvAll({"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"});
  auto m = std::make_shared<LocalProxyManager>();
  m->OriginalhttpProxy = values[0].value_or("");
  m->OriginalhttpsProxy = values[1].value_or("");
  m->OriginalHTTPProxy = values[2].value_or("");
  m->OriginalHTTPSProxy = values[3].value_or("");
  return m;
}

void LocalProxyManager::SetProxy(const std::string& proxy) const {
  platform::SetenvAll({{"http_proxy", proxy}, {"https_proxy", proxy}, {"HTTP_PROXY", proxy}, {"HTTPS_PROXY", proxy}});
}

void LocalProxyManager::ResetProxy() const {
  platform::SetenvAll({{"http_proxy", OriginalhttpProxy},
                       {"https_proxy", OriginalhttpsProxy},
                       {"HTTP_PROXY", OriginalHTTPProxy},
                       {"HTTPS_PROXY", OriginalHTTPSProxy}});
}

void LocalProxyManager::Switch(const std::string& proxy) const {
  if (!proxy.empty()) SetProxy(proxy);
  else ResetProxy();
}

}  // namespace cindral::server::proxy
