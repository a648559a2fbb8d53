// An asset's accepted version range and the service that reads and tests it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::core {

// The version range of an asset as the job API's asset-version call returns it.
struct Version {
  std::string Name;  // "name", left out of JSON output when empty
  std::string Min;   // "min"
  std::string Max;   // "max"
};

// Decodes {"name","min","max"}; white space around Min and Max is trimmed.
// A body that is not such an object fails with the decoder's error.
errs::Result<Version> DecodeVersion(std::string_view json);
// The JSON form, without "name" when it is empty.
std::string EncodeVersion(const Version& v);

class AssetVersionManager {
 public:
  virtual ~AssetVersionManager() = default;
  virtual errs::Result<Version> GetAssetVersion(const Context& ctx, const std::string& asset) = 0;
  // Whether current lies in the accepted range: Min..Max on premises, at least Max otherwise.
  virtual errs::Result<bool> IsVersionValid(const Version& v, const std::string& current, bool on_prem) = 0;
};

}  // namespace cindral::core
