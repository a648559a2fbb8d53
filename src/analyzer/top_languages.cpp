/*
 * Runs the detector over a directory and puts its language statistics into an otherwise empty
 * analysis result. A detection failure is logged when a logger exists and returned unchanged.
 */
#include "analyzer/top_languages.h"

#include "pkg/lumber/logger.h"

namespace cindral::analyzer {

core::Result<core::AnalysisResult> GetTopLanguages(lumber::Logger* logger, core::LanguageAnalyzer& detector,
                                                   const std::string& directory) {
  auto stats = detector.GetTopLanguages(directory);
  if (!stats) {
    if (logger) logger->Errorf("error while detecting language %v", stats.error());
    return ::cindral::errs::Fail(stats.error());
  }
  core::AnalysisResult result;
  result.LangStat = std::move(*stats);
  return result;
}

}  // namespace cindral::analyzer
