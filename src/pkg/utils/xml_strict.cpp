/*
 * Strict XML parsing on top of pugixml. ParseXMLStrict first scans the raw text with
 * CheckCharacters for control bytes and references that pugixml would let through. It then loads
 * the document with processing instructions kept as nodes. Each failure is reported as "XML syntax
 * error on line N: ...", with N counted from the failing byte offset. ParseXMLStrictUTF8 first
 * refuses any declared encoding other than UTF-8 and any bytes that are not valid UTF-8. LocalName
 * and ElementText help when reading the loaded tree.
 */
#include "pkg/utils/xml_strict.h"

#include <cstdint>
#include <cstdio>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/text.h"

namespace cindral::utils {
namespace {

// These are the XML 1.0 Char ranges, so surrogates, U+FFFE and U+FFFF are excluded.
bool IsXMLChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

errs::error SyntaxError(int line, const std::string& what) {
  return errs::New(gofmt::Sprintf("XML syntax error on line %d: %s", line, what));
}

std::string CodePoint(std::uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// Lines are 1-based, counted by the newlines before pos. A pos at or past the end gives the last
// line, which is how the EOF errors locate themselves.
int LineAt(std::string_view text, std::size_t pos) {
  int line = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
  }
  return line;
}

// The value of a character reference body ("#65", "#x41"); none when it is
// malformed or too large.
bool CharRefValue(std::string_view body, std::uint32_t& out) {
  // body keeps its leading '#'. For "#x41", hex is true and the digits are "41", so the value is
  // 65. An upper-case "#X41" keeps 'X' among the decimal digits, so it fails.
  bool hex = body.size() > 1 && body[1] == 'x';
  std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  std::uint64_t v = 0;
  for (char ch : digits) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (hex && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (hex && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return false;
    v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    // Checking after every digit keeps v small however long the digit run is. For example,
    // "#1114112" is refused.
    if (v > 0x10FFFF) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Skips a markup declaration ("<!DOCTYPE ...>" with its internal subset) from
// pos; the position after its ">", or npos.
std::size_t SkipDeclaration(std::string_view text, std::size_t pos) {
  // depth counts the brackets of an internal subset, so a '>' inside "[<!ENTITY ...>]" does not
  // end the declaration. Quoted text is passed over whole.
  int depth = 0;
  char quote = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Characters and references the tree parser would accept silently.
errs::error CheckCharacters(std::string_view text) {
  // This first pass is bytewise and only catches bytes below 0x20. Bytes of 0x80 and above are
  // left to the UTF-8 decoding and to pugixml.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) {
      return SyntaxError(LineAt(text, i), "illegal character code " + CodePoint(c));
    }
  }
  std::size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    std::size_t end = std::string_view::npos;
    // Comments, CDATA sections, processing instructions and declarations are skipped whole, so an
    // '&' inside them is never checked. If any of them is unterminated, the result is "unexpected
    // EOF".
    if (rest.starts_with("<!--")) {
      end = text.find("-->", i + 4);
      if (end != std::string_view::npos) end += 3;
    } else if (rest.starts_with("<![CDATA[")) {
      end = text.find("]]>", i + 9);
      if (end != std::string_view::npos) end += 3;
    } else if (rest.starts_with("<?")) {
      end = text.find("?>", i + 2);
      if (end != std::string_view::npos) end += 2;
    } else if (rest.starts_with("<!")) {
      end = SkipDeclaration(text, i + 2);
    } else if (rest.front() == '&') {
      std::size_t semi = rest.find(';');
      std::string_view body = semi == std::string_view::npos ? rest.substr(0, 1) : rest.substr(1, semi - 1);
      if (semi == std::string_view::npos || body.empty()) {
        return SyntaxError(LineAt(text, i), "invalid character entity &" + std::string(rest.substr(0, 12)));
      }
      if (body.front() == '#') {
        std::uint32_t v = 0;
        if (!CharRefValue(body, v) || !IsXMLChar(v)) {
          return SyntaxError(LineAt(text, i), "invalid character entity &" + std::string(body) + ";");
        }
      } else if (body != "amp" && body != "lt" && body != "gt" && body != "quot" && body != "apos") {
        // No DTD is read, so no other entity is declared.
        return SyntaxError(LineAt(text, i), "invalid character entity &" + std::string(body) + ";");
      }
      // semi is counted from i, because rest starts at i, so this lands just past the ';'.
      i += semi + 1;
      continue;
    } else {
      // Every other byte, including the '<' of ordinary tags, moves on by one. References inside
      // attribute values are therefore checked too.
      ++i;
      continue;
    }
    if (end == std::string_view::npos) return SyntaxError(LineAt(text, text.size()), "unexpected EOF");
    i = end;
  }
  return nullptr;
}

}  // namespace

errs::error ParseXMLStrict(std::string_view text, pugi::xml_document& doc) {
  if (auto err = CheckCharacters(text)) return err;
  // The parse is forced to UTF-8 whatever the text declares.
  pugi::xml_parse_result res =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_pi, pugi::encoding_utf8);
  if (!res) {
    return SyntaxError(LineAt(text, static_cast<std::size_t>(res.offset)), res.description());
  }
  // pugixml loads text that holds only comments, processing instructions or whitespace, but such a
  // document has no root element, so it is reported as an early end.
  if (!doc.document_element()) return SyntaxError(LineAt(text, text.size()), "unexpected EOF");
  return nullptr;
}

// Only a declaration at the very start counts, after an optional byte-order mark. For example,
// <?xml version="1.0" encoding = 'UTF-8'?> gives "UTF-8". A missing or malformed attribute gives
// "".
std::string DeclaredEncoding(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!text.starts_with("<?xml")) return "";
  std::string_view decl = text.substr(0, text.find("?>"));
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  std::string_view rest = TrimSpace(decl.substr(at + 8));
  if (!rest.starts_with('=')) return "";
  rest = TrimSpace(rest.substr(1));
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return "";
  std::size_t end = rest.find(rest.front(), 1);
  if (end == std::string_view::npos) return "";
  return std::string(rest.substr(1, end - 1));
}

errs::error ParseXMLStrictUTF8(std::string_view text, pugi::xml_document& doc) {
  std::string encoding = DeclaredEncoding(text);
  // A document with no declared encoding is read as UTF-8. A declared one is compared through
  // EqualFold.
  if (!encoding.empty() && !EqualFold(encoding, "utf-8")) {
    return errs::New(gofmt::Sprintf("xml: encoding %q declared but only UTF-8 is read", encoding));
  }
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    // A length of 0 marks bytes at i that do not decode, and the whole text is checked before
    // anything is parsed.
    std::size_t len = DecodeRune(text, i, cp);
    if (len == 0) return SyntaxError(LineAt(text, i), "invalid UTF-8");
    i += len;
  }
  return ParseXMLStrict(text, doc);
}

// The part after the first colon: "svg:rect" gives "rect", and a name without a colon is returned
// unchanged.
std::string_view LocalName(std::string_view name) {
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Joins the text and CDATA children that come before any other kind of child, passing over
// comments. For a<!--c-->b<x/>c it gives "ab".
std::string ElementText(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child : node.children()) {
    auto t = child.type();
    if (t == pugi::node_pcdata || t == pugi::node_cdata) {
      out += child.value();
    } else if (t != pugi::node_comment) {
      break;
    }
  }
  return out;
}

}  // namespace cindral::utils
