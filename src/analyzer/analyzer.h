// The analysis library's entry: one analyser built from options analyses one
// project directory (language, ecosystem, host checks, console report).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/core/core.h"
#include "analyzer/urlanalyzer/urlanalyzer.h"
#include "pkg/core/task_slots.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::analyzer {

// The analyser's settings; all false or empty unless an option sets them.
struct options {
  bool hideFileTree = false;
  bool logResultToFile = false;
  std::vector<std::string> testFilesPattern;
  std::vector<std::string> testFilesExcludePattern;
  urlanalyzer::AnalyzerConfig urlAnalyzerConfig;  // empty: the local checker
};

// Writes one field of the options; applied in order, so a later one wins.
using Option = std::function<void(options&)>;

Option WithHideFileTree(bool hide);
Option WithLogResultToFile(bool log);
Option WithTestFilesPattern(std::vector<std::string> patterns);
Option WithTestFilesExcludePattern(std::vector<std::string> patterns);
Option WithURLAnalyzerConfig(urlanalyzer::AnalyzerConfig config);

// A fresh analyser for one Analyze call (its parts keep what that call
// collected). logger may be null; when set it must outlive the analyser.
std::unique_ptr<core::Analyzer> New(lumber::Logger* logger, const std::vector<Option>& opts = {});

// The parts an analyser is made of; New builds the real ones. A missing
// ecosystem analyser makes its languages unsupported.
struct Parts {
  std::unique_ptr<core::LanguageAnalyzer> languageAnalyzer;
  std::unique_ptr<core::LanguageSpecificAnalyzer> nodejsAnalyzer;
  std::unique_ptr<core::LanguageSpecificAnalyzer> javaAnalyzer;
  std::unique_ptr<core::LanguageSpecificAnalyzer> csharpAnalyzer;
  std::unique_ptr<core::Reporter> reporter;
  std::unique_ptr<core::URLAnalyzer> urlAnalyzer;
};
std::unique_ptr<core::Analyzer> NewFromParts(lumber::Logger* logger, options opts, Parts parts);

// Calls fn with every index below count, each once, on at most max_tasks
// tasks at a time; returns when all calls have ended. With slots, each task
// also holds one of them, so callers that share them stay within their number
// together; the calling task waits for them (until ctx ends: the indexes no
// task took are then left out).
void ForEachBounded(std::size_t count, std::size_t max_tasks, const std::function<void(std::size_t)>& fn,
                    ::cindral::core::TaskSlots* slots = nullptr, const core::Context& ctx = core::Context());

// Host checks of one analysis run at the same time at most.
inline constexpr std::size_t kMaxURLChecks = 200;
// Host checks of all analyses of the process (their URLs and the service
// probes) run at the same time at most: each is a thread with a connection or
// a look-up, and a server may run many analyses at once.
inline constexpr std::size_t kMaxURLChecksInProcess = 64;
::cindral::core::TaskSlots& URLCheckSlots();

// The private endpoints and the inaccessible hosts; each absent when nothing
// was added to it, else sorted.
struct URLFindings {
  core::StringList privateEndpoints;
  core::StringList inaccessibleURLs;
};

// Checks every URL with checker on at most min(urls, kMaxURLChecks) tasks,
// within the process' URLCheckSlots.
// The hosts of registries (URLs) count as already seen; otherwise each host
// is decided by the first successful check of one of its URLs to finish.
URLFindings analyzeURLs(const core::Context& ctx, lumber::Logger* logger, core::URLAnalyzer& checker,
                        const std::vector<std::string>& urls, const std::string& directory,
                        const core::StringList& registries);

}  // namespace cindral::analyzer
