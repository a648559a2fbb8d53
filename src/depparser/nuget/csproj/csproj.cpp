/*
 * Reads the PackageReference items of the ItemGroups directly under the Project root and keeps
 * each one that has an Include and that isDevDependency does not reject. Their names and trimmed
 * versions are returned with duplicates removed by UniqueLibraries.
 */
#include "depparser/nuget/csproj/csproj.h"

#include <utility>

#include "depparser/utils/utils.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/text.h"
#include "pkg/utils/xml_strict.h"

namespace cindral::depparser::nuget::csproj {
namespace {

namespace xu = ::cindral::utils;

// The text of the last child element called name, as the decoder keeps it.
std::string ChildText(const pugi::xml_node& node, std::string_view name) {
  // With several child elements of that name, each one overwrites the last, so the final one's
  // text is kept; with none, the result is "".
  std::string text;
  for (const auto& child : utils::Children(node, name)) text = xu::ElementText(child);
  return text;
}

bool AnyPart(const std::string& value, std::initializer_list<std::string_view> words) {
  // Each ";"-separated part must equal a word as a whole, ignoring case, and parts are not
  // trimmed.
  for (const auto& part : xu::Split(value, ';')) {
    for (auto word : words) {
      if (xu::EqualFold(part, word)) return true;
    }
  }
  return false;
}

}  // namespace

bool isDevDependency(const packageReference& ref) {
  // An empty element text falls back to the attribute, so a present but empty element does not
  // hide the attribute's value.
  const std::string& privateAssets = ref.PrivateAssetsTag.empty() ? ref.PrivateAssetsAttr : ref.PrivateAssetsTag;
  const std::string& excludeAssets = ref.ExcludeAssetsTag.empty() ? ref.ExcludeAssetsAttr : ref.ExcludeAssetsTag;
  return AnyPart(privateAssets, {"all"}) || AnyPart(excludeAssets, {"all", "runtime"});
}

errs::Result<types::ParseResult> Parser::Parse(std::istream& in) const {
  pugi::xml_document doc;
  if (auto err = utils::DecodeXML(in, "Project", doc)) {
    return errs::Fail(errs::Wrap(gofmt::Sprintf("failed to decode .csproj file: %s", err), err));
  }
  std::vector<types::Library> libs;
  for (const auto& group : utils::Children(doc.document_element(), "ItemGroup")) {
    for (const auto& node : utils::Children(group, "PackageReference")) {
      // The initialiser order follows packageReference's field order: Version, Include, then the
      // private and exclude asset values, element text before attribute.
      packageReference ref{utils::Attribute(node, "Version"),       utils::Attribute(node, "Include"),
                           ChildText(node, "PrivateAssets"),        utils::Attribute(node, "PrivateAssets"),
                           ChildText(node, "ExcludeAssets"),        utils::Attribute(node, "ExcludeAssets")};
      if (ref.Include.empty() || isDevDependency(ref)) continue;
      types::Library lib;
      lib.Name = std::move(ref.Include);
      // "1.2.*" is "1.2" and "*" no version at all.
      std::size_t end = ref.Version.find_last_not_of(".*");
      // find_last_not_of strips only trailing dots and stars, so "1.*.3" is kept whole.
      lib.Version = end == std::string::npos ? "" : ref.Version.substr(0, end + 1);
      libs.push_back(std::move(lib));
    }
  }
  return types::ParseResult{utils::UniqueLibraries(std::move(libs)), {}};
}

}  // namespace cindral::depparser::nuget::csproj
