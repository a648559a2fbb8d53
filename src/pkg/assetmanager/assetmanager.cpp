/*
 * Asks the job API for an asset's accepted version range and checks a version against it.
 * GetAssetVersion picks the base address for the configured environment and sends an
 * authenticated, retried GET. It turns each failure into a typed error: unknown environment, bad
 * address, no reply, undecodable body, refused status or missing maximum. IsVersionValid parses
 * versions with ParseSemVer and orders them with Compare. CheckPlainVersion screens version text
 * from the service.
 */
#include "pkg/assetmanager/assetmanager.h"

#include <chrono>

#include "config/config.h"
#include "pkg/assetmanager/semver.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::assetmanager {
namespace {

// "" when base is an absolute http(s)-style address, else why it is not.
std::string CheckBaseURL(const std::string& base) {
  // The scheme part must be non-empty, so "://x" fails as well as a text without "://"; only this
  // shape is checked, not the scheme's name.
  auto scheme = base.find("://");
  if (scheme == std::string::npos || scheme == 0) return gofmt::Sprintf("parse %q: missing protocol scheme", base);
  for (unsigned char c : base) {
    if (c < 0x20 || c == 0x7f) return gofmt::Sprintf("parse %q: invalid control character in URL", base);
  }
  return "";
}

}  // namespace

errs::Result<core::Version> AssetManager::GetAssetVersion(const core::Context& ctx, const std::string& asset) {
  const auto& table = global::TovaldBaseURL();
  // An environment without an entry in the address table fails before any request is made.
  auto entry = table.find(cfg_->Env);
  if (entry == table.end()) return errs::Fail(errs::ErrInvalidEnv);
  const std::string& base = entry->second;
  if (auto why = CheckBaseURL(base); !why.empty()) return errs::Fail(errs::ErrURLParse(why));

  httpclient::Request req;
  req.Method = "GET";
  req.URL = base + gofmt::Sprintf("/v1.0/asset-version/%s", asset);
  req.Ctx = ctx;
  req.SetBasicAuth(cfg_->User, cfg_->Key);
  auto res = httpclient::GetRetriableClient(std::chrono::seconds(60))->Do(req);
  if (!res) {
    // A missing reply wraps the transport error with the host label, address and environment, so
    // the message names where the call went.
    return errs::Fail(httpclient::NoReplyError(res.error(), errs::ErrHTTPHost(global::kTovaldHostLabel, base, cfg_->Env)));
  }

  // The body is read before the status: a reply that is not JSON fails as such.
  auto version = core::DecodeVersion(res->Body);
  if (!version) return errs::Fail(errs::ErrJSONDecode(version.error()));
  if (res->StatusCode == 401) return errs::Fail(errs::ErrHTTPResp(401, {"Invalid user/key credentials"}));
  if (res->StatusCode != 200) {
    return errs::Fail(errs::ErrHTTPResp(res->StatusCode, {gofmt::Sprintf("Failed to get %s version", asset)}));
  }
  // Callers install or compare against Max, so a reply without one is no answer.
  if (version->Max.empty()) {
    return errs::Fail(errs::ErrVerNotFound(gofmt::Sprintf("the service gave no maximum version for %s", asset)));
  }
  return *version;
}

// Min is parsed only on premises, so a bad Min fails nothing elsewhere; each parse failure is
// logged at debug level when there is a logger and returned as the error.
errs::Result<bool> AssetManager::IsVersionValid(const core::Version& v, const std::string& current, bool on_prem) {
  auto cur = ParseSemVer(current);
  if (!cur) {
    if (logger_) logger_->Debugf("failed to validate current version %v", cur.error());
    return errs::Fail(cur.error());
  }
  auto max = ParseSemVer(v.Max);
  if (!max) {
    if (logger_) logger_->Debugf("failed to validate max version %v", max.error());
    return errs::Fail(max.error());
  }
  // On premises the current version must lie in [Min, Max] inclusive: Min 1.0, Max 1.3 and current
  // 1.2.0 give true. Elsewhere it must be at least Max, so 1.2.0 against Max 1.3 (read as 1.3.0)
  // gives false.
  if (on_prem) {
    auto min = ParseSemVer(v.Min);
    if (!min) {
      if (logger_) logger_->Debugf("failed to validate min version %v", min.error());
      return errs::Fail(min.error());
    }
    return Compare(*min, *cur) <= 0 && Compare(*cur, *max) <= 0;
  }
  return Compare(*cur, *max) >= 0;
}

errs::error CheckPlainVersion(std::string_view version) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // plain starts false for an empty text and for a first character of ".", "-" or "+":
  // "1.2.3-rc.1+b7" passes, "-1" and "1 2" do not; nullptr is the success value.
  bool plain = !version.empty() && alnum(version.front());
  for (char c : version) plain = plain && (alnum(c) || c == '.' || c == '-' || c == '+');
  if (plain) return nullptr;
  return errs::ErrVerNotFound(gofmt::Sprintf("%q from the service is not a plain version", version));
}

std::shared_ptr<core::AssetVersionManager> NewAssetManager(const config::Config* cfg, lumber::Logger* logger) {
  return std::make_shared<AssetManager>(cfg, logger);
}

}  // namespace cindral::assetmanager
