// The strict XML reader under every user-handed XML file; the first byte
// picks whether the document must be UTF-8.
#include <pugixml.hpp>

#include "fuzz/fuzz_target.h"
#include "pkg/utils/xml_strict.h"

CINDRAL_FUZZ_TARGET(xml_strict) {
  using namespace cindral;
  auto [pick, text] = fuzzing::Choice(fuzzing::Text(data, size), 2);
  (void)utils::DeclaredEncoding(text);
  pugi::xml_document doc;
  errs::error err = pick == 0 ? utils::ParseXMLStrict(text, doc) : utils::ParseXMLStrictUTF8(text, doc);
  if (!err) {
    pugi::xml_node root = doc.document_element();
    (void)utils::LocalName(root.name());
    (void)utils::ElementText(root);
  }
  return 0;
}
