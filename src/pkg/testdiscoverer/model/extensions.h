// The project's Maven build-extensions file (".mvn/extensions.xml"): the
// form it is read in and the form it is written in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::model {

struct Extension {
  std::string GroupID;     // "groupId"
  std::string ArtifactID;  // "artifactId"
  std::string Version;     // "version"
  bool operator==(const Extension&) const = default;
};

// As read: the root "extensions" with its attributes matched by local name
// ("xmlns", "xsi" of "xmlns:xsi", "schemaLocation" of "xsi:schemaLocation")
// and its "extension" children. Everything else in the file is not kept.
struct ExtensionUnmarshal {
  std::string Xmlns;
  std::string Xsi;
  std::string SchemaLocation;
  std::vector<Extension> Extensions;
};

// As written: the attributes "xmlns", "xmlns:xsi" and "xsi:schemaLocation"
// (written, empty, also when they have no value).
struct ExtensionMarshal {
  std::string Xmlns;
  std::string XmlnsXsi;
  std::string XsiSchemaLocation;
  std::vector<Extension> Extensions;
};

// Decodes an extensions file; a document that is not well-formed XML or
// whose root is not "extensions" fails.
errs::Result<ExtensionUnmarshal> UnmarshalExtensions(std::string_view xml);
// The file's text without an XML declaration: every line begins with prefix,
// each level of nesting adds indent; no final line feed. An element without
// content is written as a start and an end tag on one line.
std::string MarshalExtensions(const ExtensionMarshal& doc, std::string_view prefix, std::string_view indent);

}  // namespace cindral::model
