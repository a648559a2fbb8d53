// The library's language-share operation: which languages a project's files
// are written in, by extension, highest share first.
#pragma once

#include <string>

#include "analyzer/core/core.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::analyzer {

// A result whose only filled field is LangStat (at most 10 entries). A walk
// error is logged ("error while detecting language %v") and returned.
core::Result<core::AnalysisResult> GetTopLanguages(lumber::Logger* logger, core::LanguageAnalyzer& detector,
                                                   const std::string& directory);

}  // namespace cindral::analyzer
