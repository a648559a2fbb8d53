// Reading JSON texts received from outside. The library's reader takes a NUL
// byte as the end of its input whatever length it was given, so a document
// followed by a NUL and anything at all read as the document alone, where the
// same bytes without the NUL are refused. These readers refuse a NUL as the
// library refuses any other byte after the document.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace cindral::utils {

// Throws the library's parse error ("... expected end of input") for the
// first NUL byte of text, if there is one. For readers that drive the library
// themselves (SAX, callbacks): call it once the document was read.
void RefuseJsonNul(std::string_view text);

// Json::parse over the whole of text, a NUL byte included.
template <class Json = nlohmann::json>
Json ParseJson(std::string_view text, typename Json::parser_callback_t cb = nullptr,
               bool allow_exceptions = true) {
  Json j = Json::parse(text, std::move(cb), allow_exceptions);
  // A NUL inside the document is already an error of its own; one that
  // parsed stands after the document.
  if (j.is_discarded() || text.find('\0') == std::string_view::npos) return j;
  if (!allow_exceptions) return Json(Json::value_t::discarded);
  RefuseJsonNul(text);
  return j;
}

}  // namespace cindral::utils
