// Strict reading of XML documents from files the user hands us (test plans,
// test profiles). Only the document itself is read: no DTD is processed and no
// entity, external or internal, is ever expanded; a reference to anything but
// the five predefined entities and legal character references is a syntax error.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "pkg/errs/error.h"

namespace cindral::performance {

// Parses text into doc, taking the bytes as they are (no character-set
// conversion). Fails on malformed markup, characters XML 1.0 forbids (raw or as
// references) and references to undeclared entities.
errs::error ParseXMLStrict(std::string_view text, pugi::xml_document& doc);

// The character data of an element up to its first child that is neither
// character data nor a comment.
std::string ElementText(const pugi::xml_node& node);

}  // namespace cindral::performance
