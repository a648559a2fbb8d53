// Asset versions: the job API's accepted version range of an asset (the client
// itself, a runner, a test engine) and the test of a version against it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/version.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::assetmanager {

class AssetManager : public core::AssetVersionManager {
 public:
  AssetManager(const config::Config* cfg, lumber::Logger* logger) : cfg_(cfg), logger_(logger) {}
  // GET <job API>/v1.0/asset-version/<asset> with basic authentication, retried.
  errs::Result<core::Version> GetAssetVersion(const core::Context& ctx, const std::string& asset) override;
  errs::Result<bool> IsVersionValid(const core::Version& v, const std::string& current, bool on_prem) override;

 private:
  const config::Config* cfg_;
  lumber::Logger* logger_;
};

// A version text from the service may go into a shell line, a URL path or a
// file name only when it is a plain version: a letter or digit, then letters,
// digits, ".", "-" and "+". Anything else is "ERR::VER::NTFND" naming the text.
errs::error CheckPlainVersion(std::string_view version);

// cfg and logger are shared, not owned, and must outlive the manager.
std::shared_ptr<core::AssetVersionManager> NewAssetManager(const config::Config* cfg, lumber::Logger* logger);

}  // namespace cindral::assetmanager
