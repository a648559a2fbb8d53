/*
 * Reads central package versions from a props file: the PackageReference and PackageVersion
 * entries of each ItemGroup under Project. Each entry is named by its Include attribute, or else
 * its Update attribute, and the result is name@version libraries with duplicates removed.
 */
#include "depparser/nuget/packagesprops/packagesprops.h"

#include <utility>

#include "depparser/utils/utils.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/text.h"

namespace cindral::depparser::nuget::packagesprops {
namespace {

// Only a whole value such as "$(Ver)" counts, so "1.$(Minor)" is not a reference and is kept.
bool IsPropertyReference(const std::string& s) { return s.starts_with("$(") && s.ends_with(")"); }

}  // namespace

bool shouldSkipPkg(const std::string& name, const std::string& version) {
  return name.empty() || version.empty() || IsPropertyReference(name) || IsPropertyReference(version);
}

errs::Result<types::ParseResult> Parser::Parse(std::istream& in) const {
  pugi::xml_document doc;
  if (auto err = utils::DecodeXML(in, "Project", doc)) {
    return errs::Fail(errs::Wrap(gofmt::Sprintf("failed to decode '*.packages.props' file: %s", err), err));
  }
  std::vector<types::Library> libs;
  for (const auto& group : utils::Children(doc.document_element(), "ItemGroup")) {
    std::vector<pugi::xml_node> entries = utils::Children(group, "PackageReference");
    // Within a group, all PackageReference entries come before any PackageVersion entry, whatever
    // their order in the document.
    for (const auto& node : utils::Children(group, "PackageVersion")) entries.push_back(node);
    for (const auto& node : entries) {
      Pkg pkg{utils::Attribute(node, "Version"), utils::Attribute(node, "Update"), utils::Attribute(node, "Include")};
      std::string name(
          ::cindral::utils::TrimSpace(pkg.IncludePackageName.empty() ? pkg.UpdatePackageName : pkg.IncludePackageName));
      // Trimming happens before the skip check, so a name or version made only of whitespace is
      // treated as empty.
      std::string version(::cindral::utils::TrimSpace(pkg.Version));
      if (shouldSkipPkg(name, version)) continue;
      types::Library lib;
      lib.ID = name + "@" + version;
      lib.Name = std::move(name);
      lib.Version = std::move(version);
      libs.push_back(std::move(lib));
    }
  }
  return types::ParseResult{utils::UniqueLibraries(std::move(libs)), {}};
}

}  // namespace cindral::depparser::nuget::packagesprops
