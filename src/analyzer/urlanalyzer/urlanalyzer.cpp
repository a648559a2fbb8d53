/*
 * Provides the two URL checkers and the verify call's wire encoding. The remote checker sends the
 * URL to the configured endpoint through a retrying request and converts the first analyzed entry.
 * The local checker parses the URL and resolves its host through a Resolver under a time limit. It
 * marks the result private when any address lies in a fixed list of blocks, and caches results per
 * host name. MarshalBody and UnmarshalData are the functions the request template finds by
 * argument-dependent lookup.
 */
#include "analyzer/urlanalyzer/urlanalyzer.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/utils/json_doc.h"
#include "pkg/utils/url.h"

namespace cindral::analyzer::urlanalyzer {

// The shared coded errors, not the analyzer's own fixed ones.
namespace errs = ::cindral::errs;

namespace {

// ---- the verify call's records ----

using Value = utils::JsonDoc::Value;

// ---- the remote checker ----

class URLAnalyzerRemote : public core::URLAnalyzer {
 public:
  URLAnalyzerRemote(std::shared_ptr<URLAnalyzerRemoteConfig> config, lumber::Logger* logger)
      : analyzerConfig_(std::move(config)), logger_(logger) {}

  // With no configuration, every call fails. When the reply has no data or an empty "analyzed"
  // list, the result is an empty optional, not an error. Only the first entry is used.
  core::Result<std::optional<core::URLAnalyzeResult>> Analyze(const core::Context& ctx,
                                                              const std::string& url) override {
    if (!analyzerConfig_) return errs::Fail(errs::New("the remote URL analyzer has no configuration"));
    request::Request<URLAnalyzeRequest, URLAnalyzeResponse> req;
    req.Method = "GET";
    req.URL = analyzerConfig_->AnalyzerURL;
    req.Data.URLs = {url};
    // Transport failures and non-4xx statuses are retried with back-off. A 4xx reply fails at
    // once.
    req.WithBackoff = true;
    req.Auth = analyzerConfig_->URLAuth;
    req.Client = analyzerConfig_->Client;
    // The analysis' context bounds the calls and their waits, so ending the
    // analysis does not leave a check retrying on its own.
    auto [data, err] = req.Run(ctx);
    // Any data decoded alongside the error is dropped.
    if (err) return errs::Fail(err);
    if (!data || data->Analyzed.empty()) return std::optional<core::URLAnalyzeResult>();
    return std::optional<core::URLAnalyzeResult>(ToCoreURLAnalyzeResult(data->Analyzed.front()));
  }

 private:
  std::shared_ptr<URLAnalyzerRemoteConfig> analyzerConfig_;
  [[maybe_unused]] lumber::Logger* logger_;
};

// ---- the local checker ----

struct IPBlock {
  int family;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> prefix{};
  int bits = 0;
};

IPBlock ParseBlock(const std::string& cidr) {
  IPBlock b;
  auto slash = cidr.find('/');
  std::string addr = cidr.substr(0, slash);
  b.bits = std::stoi(cidr.substr(slash + 1));
  b.family = addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
  inet_pton(b.family, addr.c_str(), b.prefix.data());
  return b;
}

// The list is built once, on first use, by a function-local static, so concurrent first callers
// see a complete list.
const std::vector<IPBlock>& PrivateIPBlocks() {
  static const std::vector<IPBlock> blocks = [] {
    std::vector<IPBlock> out;
    for (const char* cidr : {"127.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "172.16.0.0/12", "192.0.0.0/24",
                             "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24",
                             "203.0.113.0/24", "240.0.0.0/4", "::1/128", "fc00::/7", "fe80::/10"}) {
      out.push_back(ParseBlock(cidr));
    }
    return out;
  }();
  return blocks;
}

bool InBlock(const IPBlock& b, const unsigned char* addr) {
  int full = b.bits / 8, rest = b.bits % 8;
  if (std::memcmp(addr, b.prefix.data(), full) != 0) return false;
  if (rest == 0) return true;
  // rest is between 1 and 7 here. The cast keeps only the low byte, whose top rest bits are set.
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (addr[full] & mask) == (b.prefix[full] & mask);
}

class URLAnalyzerLocal : public core::URLAnalyzer {
 public:
  URLAnalyzerLocal(std::shared_ptr<Resolver> resolver, std::chrono::milliseconds limit)
      : resolver_(std::move(resolver)), limit_(limit) {}

  // The cache is keyed by host name alone. A later URL on the same host gets the first URL's
  // stored result, including its URL field.
  core::Result<std::optional<core::URLAnalyzeResult>> Analyze(const core::Context& ctx,
                                                              const std::string& text) override {
    auto url = utils::ParseURL(text);
    if (!url) return errs::Fail(url.error());
    std::string host = url->Hostname();
    {
      // A shared lock lets look-ups read concurrently. Two misses on the same host both resolve,
      // and the later write wins.
      std::shared_lock lock(cacheMutex_);
      if (auto it = resultCache_.find(host); it != resultCache_.end()) return std::optional(it->second);
    }
    // A text without scheme has no host: there is nothing to ask about.
    if (host.empty()) return errs::Fail(errs::New("lookup : no such host"));
    // The look-up is bounded by both ctx and limit_. The timer is released right after the look-up
    // returns.
    auto [lookup_ctx, cancel] = ::cindral::core::WithTimeout(ctx, limit_);
    auto addrs = resolver_->LookupHost(lookup_ctx, host);
    cancel();
    // Failures are not cached, so a later call resolves the host again.
    if (!addrs) return errs::Fail(addrs.error());
    core::URLAnalyzeResult result;
    result.URL = *url;
    result.HostName = host;
    for (const auto& a : *addrs) {
      // One private address is enough to mark the host private.
      if (IsPrivateIP(a)) {
        result.IsPrivate = true;
        break;
      }
    }
    {
      std::unique_lock lock(cacheMutex_);
      // Only successful results reach the cache.
      resultCache_[host] = result;
    }
    return std::optional(result);
  }

 private:
  std::shared_ptr<Resolver> resolver_;
  std::chrono::milliseconds limit_;
  std::unordered_map<std::string, core::URLAnalyzeResult> resultCache_;
  std::shared_mutex cacheMutex_;
};

}  // namespace

bool IsPrivateIP(const std::string& ip) {
  unsigned char v4[4], v6[16];
  const unsigned char* addr = nullptr;
  int family = 0;
  if (inet_pton(AF_INET, ip.c_str(), v4) == 1) {
    addr = v4;
    family = AF_INET;
  } else if (inet_pton(AF_INET6, ip.c_str(), v6) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6, mapped, 12) == 0) {
      addr = v6 + 12;
      family = AF_INET;
    } else {
      addr = v6;
      family = AF_INET6;
    }
  } else {
    return false;
  }
  for (const auto& b : PrivateIPBlocks()) {
    if (b.family == family && InBlock(b, addr)) return true;
  }
  return false;
}

// A URL that fails to parse leaves out.URL default-constructed. The other fields are copied as
// they are.
core::URLAnalyzeResult ToCoreURLAnalyzeResult(const URLAnalyzeResult& r) {
  core::URLAnalyzeResult out;
  if (auto u = utils::ParseURL(r.URL)) out.URL = *u;
  out.HostName = r.HostName;
  out.IsPrivate = r.IsPrivate;
  out.IsInAccessible = r.IsInAccessible;
  return out;
}

// Gives {"urls":[...]} with the single key, in the order of body.URLs.
std::string MarshalBody(const URLAnalyzeRequest& body) {
  nlohmann::ordered_json j;
  j["urls"] = body.URLs;
  return j.dump();
}

// out is reset first. JSON null, or a missing or null "analyzed", gives an empty response with no
// error. On an error partway through the entries, out keeps the entries read before it.
errs::error UnmarshalData(const std::string& json, URLAnalyzeResponse& out) {
  // Read into a compact document rather than the library's tree, which
  // allocates in its end: a lack of memory leaves as std::bad_alloc with
  // nothing to undo.
  auto doc = utils::JsonDoc::Parse(json, utils::kAnyJsonDepth);
  if (!doc) return doc.error();
  const Value j = doc->Root();
  out = URLAnalyzeResponse{};
  if (j.IsNull()) return nullptr;
  if (!j.IsObject()) return errs::New("the reply's \"data\" member is not an object");
  const Value analyzed = j.Find("analyzed");
  if (!analyzed || analyzed.IsNull()) return nullptr;
  if (!analyzed.IsArray()) return errs::New(utils::JsonIncompatibleReferenceText(analyzed));
  // Entries that are no objects have no members: they give empty results.
  for (Value entry : analyzed.Elements()) {
    URLAnalyzeResult r;
    // The first member that fails to read stops decoding with its error.
    if (auto err = utils::ReadTextMember(entry, "url", r.URL)) return err;
    if (auto err = utils::ReadTextMember(entry, "hostName", r.HostName)) return err;
    if (auto err = utils::ReadBoolMember(entry, "isPrivate", r.IsPrivate)) return err;
    if (auto err = utils::ReadBoolMember(entry, "isInAccessible", r.IsInAccessible)) return err;
    out.Analyzed.push_back(std::move(r));
  }
  return nullptr;
}

// Only the exact text "remote" selects the remote checker. Any other type, including empty, gets
// the local checker. A null remote configuration makes each Analyze fail rather than this call.
std::unique_ptr<core::URLAnalyzer> NewURLAnalyzer(const AnalyzerConfig& config, lumber::Logger* logger) {
  if (config.AnalyzerType == "remote") {
    return std::make_unique<URLAnalyzerRemote>(config.URLAnalyzerRemoteConfig, logger);
  }
  return NewLocalURLAnalyzer();
}

// Uses the c-ares resolver with the default kLookupLimit of 5000 ms.
std::unique_ptr<core::URLAnalyzer> NewLocalURLAnalyzer() { return NewLocalURLAnalyzerWith(NewDNSResolver()); }

std::unique_ptr<core::URLAnalyzer> NewLocalURLAnalyzerWith(std::shared_ptr<Resolver> resolver,
                                                           std::chrono::milliseconds lookup_limit) {
  return std::make_unique<URLAnalyzerLocal>(std::move(resolver), lookup_limit);
}

}  // namespace cindral::analyzer::urlanalyzer
