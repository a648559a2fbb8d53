// White space trimming as the program's texts need it (ASCII white space).
#pragma once

#include <string_view>

namespace cindral::utils {

// s without the blanks, tabs and line breaks at both ends.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace cindral::utils
