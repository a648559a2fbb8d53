// The JSON library as the reference of tests for readers that do without its
// tree.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cindral::testsupport {

// The library's error text for a text that is no JSON; "" for one that is.
inline std::string LibraryParseError(std::string_view text) {
  try {
    [[maybe_unused]] const auto parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace cindral::testsupport
