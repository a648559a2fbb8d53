// The reader of a central package-version file (Directory.Packages.props):
// the packages and versions its PackageReference and PackageVersion entries
// name.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "depparser/types/types.h"

namespace cindral::depparser::nuget::packagesprops {

// One entry of an item group.
struct Pkg {
  std::string Version;             // attribute "Version"
  std::string UpdatePackageName;   // attribute "Update"
  std::string IncludePackageName;  // attribute "Include"
};

class Parser : public types::Parser {
 public:
  // ID, Name and Version of each library; no dependencies. A document that
  // is not UTF-8 XML with the root Project fails with
  // "failed to decode '*.packages.props' file: %w".
  errs::Result<types::ParseResult> Parse(std::istream& in) const override;
};

// True when the entry's name or version is empty or a build-property
// reference "$(...)".
bool shouldSkipPkg(const std::string& name, const std::string& version);

}  // namespace cindral::depparser::nuget::packagesprops
