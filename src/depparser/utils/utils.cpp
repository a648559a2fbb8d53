/*
 * Helpers for the XML dependency readers. DecodeXML reads a whole stream into a pugixml document
 * and checks the root element's local name. Children and Attribute then walk elements and
 * attributes by local name, so namespace prefixes do not matter. UniqueLibraries merges libraries
 * found more than once into the first entry with the same name and version.
 */
#include "depparser/utils/utils.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/xml_strict.h"

namespace cindral::depparser::utils {

std::vector<types::Library> UniqueLibraries(std::vector<types::Library> libs) {
  std::vector<types::Library> out;
  std::unordered_map<std::string, std::size_t> kept;  // key to its index in out
  kept.reserve(libs.size());
  for (auto& lib : libs) {
    // The key joins Name and Version with "@". try_emplace records the index the library will take
    // in out only when the key is new; otherwise it leaves the iterator pointing at the earlier
    // index.
    auto [it, inserted] = kept.try_emplace(lib.Name + "@" + lib.Version, out.size());
    if (inserted) {
      out.push_back(std::move(lib));
      continue;
    }
    // A duplicate without locations changes nothing.
    if (lib.Locations.empty()) continue;
    auto& locations = out[it->second].Locations;
    locations.insert(locations.end(), lib.Locations.begin(), lib.Locations.end());
    // stable_sort keeps equal StartLines in the order they were added: kept {5}, then {2} and {5}
    // added, gives 2, 5, 5, with the original 5 ahead of the new one.
    std::stable_sort(locations.begin(), locations.end(),
                     [](const types::Location& a, const types::Location& b) { return a.StartLine < b.StartLine; });
  }
  return out;
}

errs::error DecodeXML(std::istream& in, std::string_view root, pugi::xml_document& doc) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only badbit counts as a read failure here.
  if (in.bad()) return errs::New("read error");
  if (auto err = ::cindral::utils::ParseXMLStrictUTF8(text, doc)) return err;
  // The root's prefix is dropped, so <ns:Project> passes for root "Project".
  std::string_view name = ::cindral::utils::LocalName(doc.document_element().name());
  if (name != root) return errs::New(gofmt::Sprintf("expected element type <%s> but have <%s>", root, name));
  return nullptr;
}

std::vector<pugi::xml_node> Children(const pugi::xml_node& node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && ::cindral::utils::LocalName(child.name()) == name) out.push_back(child);
  }
  return out;
}

std::string Attribute(const pugi::xml_node& node, std::string_view name) {
  std::string value;
  for (pugi::xml_attribute a : node.attributes()) {
    std::string_view full = a.name();
    if (full.starts_with("xmlns:")) continue;  // a namespace declaration, not a value
    // There is no break, so a later match overwrites an earlier one and the last attribute wins.
    if (::cindral::utils::LocalName(full) == name) value = a.value();
  }
  return value;
}

}  // namespace cindral::depparser::utils
