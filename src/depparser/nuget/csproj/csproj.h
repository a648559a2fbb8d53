// The reader of a C# project file: the packages its PackageReference entries
// name, development-only ones left out.
#pragma once

#include <istream>
#include <string>

#include "depparser/types/types.h"

namespace cindral::depparser::nuget::csproj {

// One PackageReference of an ItemGroup directly below the root.
struct packageReference {
  std::string Version;            // attribute
  std::string Include;            // attribute
  std::string PrivateAssetsTag;   // child element's text
  std::string PrivateAssetsAttr;  // attribute
  std::string ExcludeAssetsTag;   // child element's text
  std::string ExcludeAssetsAttr;  // attribute
};

class Parser : public types::Parser {
 public:
  // Name and Version of each library, nothing else; no dependencies. A
  // document that is not UTF-8 XML with the root Project fails with
  // "failed to decode .csproj file: %w".
  errs::Result<types::ParseResult> Parse(std::istream& in) const override;
};

// True when the reference only serves the build: a private-assets part
// "all", or an exclude-assets part "all" or "runtime", compared without case
// (the child element's value beats the attribute's; parts split at ";" as
// written).
bool isDevDependency(const packageReference& ref);

}  // namespace cindral::depparser::nuget::csproj
