// Semantic versions in the lenient form the service uses: a leading "v" and
// missing minor or patch numbers (taken as 0) are accepted. Ordered by
// Semantic Versioning 2.0.0 precedence; build metadata is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::assetmanager {

struct SemVer {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::vector<std::string> PreRelease;  // dot-separated identifiers
  std::string Metadata;
};

// "Invalid Semantic Version" for a text that is not one.
errs::Result<SemVer> ParseSemVer(std::string_view text);
// Negative, zero or positive as a orders before, with or after b.
int Compare(const SemVer& a, const SemVer& b);

}  // namespace cindral::assetmanager
