// Pieces of JSON text written as the JSON library writes them in compact
// form (no escapes beyond the required ones, U+FFFD for bytes that are not
// UTF-8), for writers that make large texts without building the library's
// tree first.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace cindral::utils {

// s as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view s);
// d as a JSON number (null when it is not finite, as the library writes it).
void AppendJsonFloat(std::string& out, double d);

// {"name":"text",...}: an object of text members, in their order. Small
// replies are written with it rather than with the library's tree, whose
// end allocates: where memory has run short, that ends the process.
std::string JsonTextObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace cindral::utils
