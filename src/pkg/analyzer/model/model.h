// The local API's analysis reply.
#pragma once

#include <string>
#include <vector>

#include "analyzer/core/core.h"

namespace cindral::pkganalyzer::model {

// The analysis with its keys at the top level, followed by the service URLs
// this machine could not resolve.
struct Result : analyzer::core::AnalysisResult {
  analyzer::core::StringList InaccessibleURLsCX;  // "inaccessibleURLsCX"
};

// The JSON object: the analysis's eleven keys, then "inaccessibleURLsCX".
std::string MarshalJSON(const Result& result);

}  // namespace cindral::pkganalyzer::model
