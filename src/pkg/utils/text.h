// Small ASCII text helpers: white-space trimming, lower case and splitting, as the
// program's keys, names and schemes need them (never locale-dependent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cindral::utils {

// s without the blanks, tabs and line breaks at both ends.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// s with the ASCII letters A-Z in lower case; other bytes unchanged.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// s cut at every sep, empty parts kept: "" gives one empty part.
inline std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  while (true) {
    auto pos = s.find(sep);
    parts.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

// The parts of s between runs of ASCII white space; none for a blank s.
inline std::vector<std::string> Fields(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  std::vector<std::string> out;
  for (std::size_t i = s.find_first_not_of(ws); i != std::string_view::npos; i = s.find_first_not_of(ws, i)) {
    const std::size_t end = s.find_first_of(ws, i);
    out.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// parts with sep between each two.
inline std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// True when a and b are equal with ASCII letters compared without case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decodes the UTF-8 sequence at s[i] into cp and gives its length in bytes;
// 0 when the bytes there are not UTF-8 (overlong forms and surrogates
// included) or the sequence is cut off.
inline std::size_t DecodeRune(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  cp = c;
  if (c < 0x80) return 1;
  std::size_t len;
  if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1Fu;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0Fu;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07u;
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// text with every from replaced by to, left to right; an empty from changes nothing.
inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace cindral::utils
