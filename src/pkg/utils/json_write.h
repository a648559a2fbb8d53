// Pieces of JSON text written as the JSON library writes them in compact
// form (no escapes beyond the required ones, U+FFFD for bytes that are not
// UTF-8), for writers that make large texts without building the library's
// tree first.
#pragma once

#include <string>
#include <string_view>

namespace cindral::utils {

// s as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view s);
// d as a JSON number (null when it is not finite, as the library writes it).
void AppendJsonFloat(std::string& out, double d);

}  // namespace cindral::utils
