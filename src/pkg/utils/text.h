// Small ASCII text helpers: white-space trimming, lower case and splitting, as the
// program's keys, names and schemes need them (never locale-dependent).
#pragma once

#include <string>
#include <string_view>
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

}  // namespace cindral::utils
