// Helpers shared by the dependency-file readers.
#pragma once

#include <istream>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "depparser/types/types.h"
#include "pkg/errs/error.h"

namespace cindral::depparser::utils {

// libs without duplicates: libraries are keyed by Name "@" Version and the
// first of each key is kept; a later one adds its Locations to the kept
// library's, which are then in ascending order of StartLine. The kept
// libraries stay in the order of their first appearance.
std::vector<types::Library> UniqueLibraries(std::vector<types::Library> libs);

// Reads the whole stream as a UTF-8 XML document (no DTD, no entities) whose
// root element has the local name root; else "expected element type <%s>
// but have <%s>" or the reader's syntax or encoding error.
errs::error DecodeXML(std::istream& in, std::string_view root, pugi::xml_document& doc);

// The element children of node whose local name is name, in document order.
std::vector<pugi::xml_node> Children(const pugi::xml_node& node, std::string_view name);

// The value of the last attribute of node whose local name is name; "" when
// there is none.
std::string Attribute(const pugi::xml_node& node, std::string_view name);

}  // namespace cindral::depparser::utils
