/*
 * Reads and writes the Maven extensions file. UnmarshalExtensions parses the XML with pugixml,
 * checks that the root's local name is "extensions", then keeps the root's three namespace
 * attributes and, for each "extension" child, the direct text of groupId, artifactId and version.
 * MarshalExtensions builds the text by hand, one element per line, escaping all text and attribute
 * values. The read form and the write form use different attribute names because prefixes are
 * dropped on reading and written out in full.
 */
#include "pkg/testdiscoverer/model/extensions.h"

#include <pugixml.hpp>

#include "pkg/gofmt/gofmt.h"

namespace cindral::model {

namespace {

// Only the part after the last colon is kept, so "xsi:schemaLocation" gives "schemaLocation",
// "xmlns:xsi" gives "xsi", and "xmlns" stays as it is.
std::string_view localName(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The element's own character data (text and CDATA), concatenated; text of
// nested elements is not part of it.
std::string ownText(const pugi::xml_node& element) {
  // For "<a>x<b>y</b>z</a>" the result is "xz".
  std::string out;
  for (const auto& child : element.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  return out;
}

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Tab, line feed and carriage return become character references, so that inside attribute
      // values they survive the whitespace normalization an XML reader applies.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

}  // namespace

errs::Result<ExtensionUnmarshal> UnmarshalExtensions(std::string_view xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (!parsed) {
    return errs::Fail(errs::New(gofmt::Sprintf("XML syntax error at offset %d: %s",
                                               static_cast<long long>(parsed.offset), std::string(parsed.description()))));
  }
  const pugi::xml_node root = doc.document_element();
  // A well-formed document without a root element is reported as "EOF".
  if (!root) return errs::Fail(errs::New("EOF"));
  if (localName(root.name()) != "extensions") {
    return errs::Fail(errs::New(gofmt::Sprintf("expected element type <extensions> but have <%s>", std::string(root.name()))));
  }
  ExtensionUnmarshal out;
  // Because matching is by local name, a later attribute such as "a:xsi" overwrites an earlier
  // "xmlns:xsi".
  for (const auto& attr : root.attributes()) {
    const std::string_view name = localName(attr.name());
    if (name == "xmlns") out.Xmlns = attr.value();
    else if (name == "xsi") out.Xsi = attr.value();
    else if (name == "schemaLocation") out.SchemaLocation = attr.value();
  }
  for (const auto& element : root.children()) {
    if (element.type() != pugi::node_element || localName(element.name()) != "extension") continue;
    Extension ext;
    for (const auto& field : element.children()) {
      if (field.type() != pugi::node_element) continue;
      const std::string_view name = localName(field.name());
      // When a field appears more than once, the last one wins; unknown fields are skipped.
      if (name == "groupId") ext.GroupID = ownText(field);
      else if (name == "artifactId") ext.ArtifactID = ownText(field);
      else if (name == "version") ext.Version = ownText(field);
    }
    // An extension with none of the three fields is still kept, with empty strings.
    out.Extensions.push_back(std::move(ext));
  }
  return out;
}

std::string MarshalExtensions(const ExtensionMarshal& doc, std::string_view prefix, std::string_view indent) {
  std::string out;
  auto line = [&](int depth) {
    // A line feed goes before every line except the first, so the text has neither a leading nor a
    // trailing line feed.
    if (!out.empty()) out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  line(0);
  out += "<extensions xmlns=\"";
  appendEscaped(out, doc.Xmlns);
  out += "\" xmlns:xsi=\"";
  appendEscaped(out, doc.XmlnsXsi);
  out += "\" xsi:schemaLocation=\"";
  appendEscaped(out, doc.XsiSchemaLocation);
  out += "\">";
  for (const auto& ext : doc.Extensions) {
    line(1);
    out += "<extension>";
    // The three fields are always written, in this order, and an empty value gives
    // "<version></version>".
    for (const auto& [tag, value] : {std::pair<std::string_view, const std::string*>{"groupId", &ext.GroupID},
                                     {"artifactId", &ext.ArtifactID},
                                     {"version", &ext.Version}}) {
      line(2);
      out += '<';
      out += tag;
      out += '>';
      appendEscaped(out, *value);
      out += "</";
      out += tag;
      out += '>';
    }
    line(1);
    out += "</extension>";
  }
  // With no extensions, the closing tag stays on the first line: "<extensions ...></extensions>".
  if (!doc.Extensions.empty()) line(0);
  out += "</extensions>";
  return out;
}

}  // namespace cindral::model
