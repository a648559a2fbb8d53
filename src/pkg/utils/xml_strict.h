// Strict reading of XML documents from files the user hands us (test plans,
// test profiles, project and build files). Only the document itself is read: no DTD is processed and no
// entity, external or internal, is ever expanded; a reference to anything but
// the five predefined entities and legal character references is a syntax error.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "pkg/errs/error.h"

namespace cindral::utils {

// Parses text into doc, taking the bytes as they are (no character-set
// conversion). Fails on malformed markup, characters XML 1.0 forbids (raw or as
// references) and references to undeclared entities.
errs::error ParseXMLStrict(std::string_view text, pugi::xml_document& doc);

// The same for documents that must be UTF-8: a declared encoding other than
// UTF-8 fails with "xml: encoding %q declared but only UTF-8 is read", and
// bytes that are not UTF-8 with "XML syntax error on line %d: invalid UTF-8".
errs::error ParseXMLStrictUTF8(std::string_view text, pugi::xml_document& doc);

// The encoding named by the XML declaration at the start of text (after an
// optional byte-order mark), as written; "" when there is no declaration or
// it names none.
std::string DeclaredEncoding(std::string_view text);

// The name without its namespace prefix ("x:Project" gives "Project").
std::string_view LocalName(std::string_view name);

// The character data of an element up to its first child that is neither
// character data nor a comment.
std::string ElementText(const pugi::xml_node& node);

}  // namespace cindral::utils
