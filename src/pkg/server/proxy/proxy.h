// The proxy that the dashboard names for the work a local API request starts:
// the four proxy variables of the process, switched per request and put back
// to what they were when the server started.
#pragma once

#include <memory>
#include <string>

namespace cindral::server::proxy {

class LocalProxyManager {
 public:
  // The values when the server started; empty when unset.
  std::string OriginalhttpProxy;   // "http_proxy"
  std::string OriginalhttpsProxy;  // "https_proxy"
  std::string OriginalHTTPProxy;   // "HTTP_PROXY"
  std::string OriginalHTTPSProxy;  // "HTTPS_PROXY"

  // "http_proxy", "https_proxy", "HTTP_PROXY" and "HTTPS_PROXY", in this
  // order, to proxy. The change stays until the next switch. Transfers and
  // child starts read the environment under the same lock, so they see the
  // four old values or the four new ones.
  void SetProxy(const std::string& proxy) const;
  // The four variables back to the saved values (an unset one becomes empty).
  void ResetProxy() const;
  // SetProxy with a non-empty proxy, else ResetProxy.
  void Switch(const std::string& proxy) const;
};

// Reads the four variables as they are now.
std::shared_ptr<LocalProxyManager> NewLocalProxyManager();

}  // namespace cindral::server::proxy
