// The command-line side of the project analysis: the run settings become the
// analysis library's options, and a fresh analyser analyses one directory.
#pragma once

#include <string>

#include "analyzer/core/core.h"
#include "config/config.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::pkganalyzer {

// The verify endpoint below the reception service's base URL.
inline constexpr const char* kVerifyURLsFormat = "%s/api/verifyURLs";

// Analyses directory with the settings' checker, patterns and project file;
// prints the report (and the test-file tree unless hidden) on success.
errs::Result<analyzer::core::AnalysisResult> Analyze(const config::Config& cfg, lumber::Logger& logger,
                                                     const core::Context& ctx, const std::string& directory);

}  // namespace cindral::pkganalyzer
