/*
 * Writes JSON strings, numbers and small objects straight into text. Texts that are not UTF-8, and
 * finite floats, go through the library's own dump. JsonTextWriter's Break and Key give the line
 * breaks, indents and separators its inline members build on.
 */
#include "pkg/utils/json_write.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "pkg/utils/text.h"

namespace cindral::utils {

namespace {

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = DecodeRune(s, i, cp);
    // A zero length from DecodeRune marks a sequence that is not UTF-8.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  // The library's own way with bytes that are not UTF-8 is subtle; such texts
  // are rare, and go through it.
  if (!ValidUtf8(s)) {
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of bytes needing no escape, bytes from 0x80 included, are copied with one append each.
  std::size_t plain = 0;  // the start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(plain));
  out += '"';
}

std::string JsonTextObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [name, text] : members) {
    // out is still "{" only before the first member, so the comma comes before every member but
    // that one.
    if (out.size() > 1) out += ',';
    AppendJsonString(out, name);
    out += ':';
    AppendJsonString(out, text);
  }
  out += '}';
  return out;
}

void AppendJsonFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // NaN and infinities have no JSON number form.
    out += "null";
    return;
  }
  out += nlohmann::json(d).dump();
}

void JsonTextWriter::Break(int depth) {
  if (indent_ < 0) return;
  out_ += '\n';
  // Indent 2 at depth 3 gives 6 spaces.
  out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth), ' ');
}

void JsonTextWriter::Key(std::string_view key, int depth, bool first) {
  if (!first) out_ += ',';
  Break(depth);
  String(key);
  out_ += indent_ < 0 ? ":" : ": ";
}

}  // namespace cindral::utils
