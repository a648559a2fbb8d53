// The proxy that the dashboard names for the work a local API request starts.
// Requests run side by side, each with its own proxy: the proxy travels with
// the request's context to its transfers and its children, and the process
// environment is never written while the server runs.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/context.h"

namespace cindral::server::proxy {

class LocalProxyManager {
 public:
  // The values when the server started; empty when unset.
  std::string OriginalhttpProxy;   // "http_proxy"
  std::string OriginalhttpsProxy;  // "https_proxy"
  std::string OriginalHTTPProxy;   // "HTTP_PROXY"
  std::string OriginalHTTPSProxy;  // "HTTPS_PROXY"

  // The context of a request's work with "http_proxy", "https_proxy",
  // "HTTP_PROXY" and "HTTPS_PROXY" all proxy.
  core::Context SetProxy(const core::Context& ctx, const std::string& proxy) const;
  // The context of a request's work with the four values of the server's start.
  core::Context ResetProxy(const core::Context& ctx) const;
  // SetProxy with a non-empty proxy, else ResetProxy.
  core::Context Switch(const core::Context& ctx, const std::string& proxy) const;
};

// Reads the four variables as they are now.
std::shared_ptr<LocalProxyManager> NewLocalProxyManager();

}  // namespace cindral::server::proxy
