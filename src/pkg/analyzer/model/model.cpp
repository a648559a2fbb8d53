#include "pkg/analyzer/model/model.h"

#include <nlohmann/json.hpp>

namespace cindral::pkganalyzer::model {

std::string MarshalJSON(const Result& result) {
  // The analysis's own object, with one more member before its closing brace.
  std::string text = analyzer::core::MarshalJSON(result);
  text.pop_back();
  nlohmann::json urls = result.InaccessibleURLsCX ? nlohmann::json(*result.InaccessibleURLsCX) : nlohmann::json();
  text += ",\"inaccessibleURLsCX\":";
  text += urls.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '}';
  return text;
}

}  // namespace cindral::pkganalyzer::model
