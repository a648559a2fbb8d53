// The analysis the local API runs for the dashboard: first whether this
// machine resolves the service's own hosts, then the ordinary analysis, then
// whether the project is one the dashboard can run, with its runtime version
// in the form the dashboard expects.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/core/core.h"
#include "config/config.h"
#include "pkg/analyzer/model/model.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::pkganalyzer {

// Service hosts looked up at the same time at most.
inline constexpr std::size_t kMaxServiceProbes = 10;

// When a service URL does not resolve, a Result holding only the failing URLs
// and no error; else the analysis of directory, checked and fixed up, with an
// empty failure list, or an empty analysis, an empty failure list and the
// error. A Result comes back in every case.
std::pair<model::Result, errs::error> AnalyzePrerequisite(const config::Config& cfg, lumber::Logger& logger,
                                                          const core::Context& ctx, const std::string& directory);

// Makes the host checker of one probe.
using ProbeCheckerFactory = std::function<std::unique_ptr<analyzer::core::URLAnalyzer>()>;
// AnalyzePrerequisite with the probe's checker made by make_checker.
std::pair<model::Result, errs::error> AnalyzePrerequisiteWith(const config::Config& cfg, lumber::Logger& logger,
                                                              const core::Context& ctx, const std::string& directory,
                                                              const ProbeCheckerFactory& make_checker);

// The service URLs (global::ServiceProbeURLs) that a fresh local checker
// cannot resolve, in the order the checks ended; empty, not absent, when all
// resolved.
std::vector<std::string> analyzeCXAccessibilityFromLocalSystem(lumber::Logger& logger, const core::Context& ctx);
// The same with checker.
std::vector<std::string> analyzeCXAccessibility(lumber::Logger& logger, const core::Context& ctx,
                                                analyzer::core::URLAnalyzer& checker);

// The analysis of directory, refused for Gradle or an unrecognised first test
// framework, and fixed up for the framework's language.
errs::Result<analyzer::core::AnalysisResult> analyzeProjectTestEnv(const config::Config& cfg, lumber::Logger& logger,
                                                                   const core::Context& ctx,
                                                                   const std::string& directory);
// The checks and fix-ups that analyzeProjectTestEnv applies to an analysis.
errs::error checkProjectTestEnv(lumber::Logger& logger, analyzer::core::AnalysisResult& result);

// The fix-ups, changing result in place.
errs::error SetJavaVersion(analyzer::core::AnalysisResult& result);
errs::error SetCSharpVersion(analyzer::core::AnalysisResult& result);
errs::error setJsVersion(analyzer::core::AnalysisResult& result);

}  // namespace cindral::pkganalyzer
