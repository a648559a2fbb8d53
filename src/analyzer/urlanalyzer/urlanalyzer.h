// The host checkers: whether a URL's host is private (resolves to a private,
// loopback, shared or reserved address) and whether the cloud machines cannot
// reach it. The remote checker asks the service; the local one resolves the
// host here and decides only the private flag.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/core/core.h"
#include "analyzer/request/request.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::analyzer::urlanalyzer {

// The shared coded errors, not the analyzer's fixed ones.
namespace errs = ::cindral::errs;

using AnalyzerType = std::string;

struct URLAnalyzerRemoteConfig {
  std::string AnalyzerURL;  // the full URL of the verify endpoint
  request::URLAuth URLAuth;
  // Makes each attempt; null: one bounded attempt (request::kAttemptTimeout).
  httpclient::HTTPClientPtr Client;
};

struct AnalyzerConfig {
  std::string AnalyzerType;  // "remote" or "local"
  std::shared_ptr<urlanalyzer::URLAnalyzerRemoteConfig> URLAnalyzerRemoteConfig;  // absent for "local"
};

// Looks a host name up and gives its addresses as text.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx, const std::string& host) = 0;
};

// Resolves through the hosts file and the configured name servers (A and
// AAAA), not through the system's name service; IP literals without a query.
std::shared_ptr<Resolver> NewDNSResolver();

inline constexpr std::chrono::milliseconds kLookupLimit{5000};

// The remote checker for type "remote" exactly, else the local one.
std::unique_ptr<core::URLAnalyzer> NewURLAnalyzer(const AnalyzerConfig& config, lumber::Logger* logger);
std::unique_ptr<core::URLAnalyzer> NewLocalURLAnalyzer();
// The local checker over another resolver and look-up limit.
std::unique_ptr<core::URLAnalyzer> NewLocalURLAnalyzerWith(std::shared_ptr<Resolver> resolver,
                                                           std::chrono::milliseconds lookup_limit = kLookupLimit);

// True when ip (text) lies in one of the private, loopback, shared or reserved
// blocks; an IPv4 address in IPv6 form counts as IPv4.
bool IsPrivateIP(const std::string& ip);

// Wire records of the verify call.
struct URLAnalyzeRequest {
  std::vector<std::string> URLs;
};
struct URLAnalyzeResult {
  std::string URL;
  std::string HostName;
  bool IsPrivate = false;
  bool IsInAccessible = false;
};
struct URLAnalyzeResponse {
  std::vector<URLAnalyzeResult> Analyzed;
};
core::URLAnalyzeResult ToCoreURLAnalyzeResult(const URLAnalyzeResult& r);

std::string MarshalBody(const URLAnalyzeRequest& body);
errs::error UnmarshalData(const std::string& json, URLAnalyzeResponse& out);

}  // namespace cindral::analyzer::urlanalyzer
