/*
 * Runs the dashboard's prerequisite analysis. AnalyzePrerequisiteWith first probes the service
 * URLs with a checker, and any failing URL ends the call with the failure list. Otherwise
 * analyzeProjectTestEnv runs the ordinary analysis. checkProjectTestEnv then refuses it or picks a
 * language fix-up from the first test framework, which normalises the version fields.
 */
#include "pkg/analyzer/prerequisite.h"

#include <mutex>

#include "analyzer/analyzer.h"
#include "analyzer/urlanalyzer/urlanalyzer.h"
#include "pkg/analyzer/analyzer.h"
#include "pkg/global/global.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/text.h"

namespace cindral::pkganalyzer {

namespace core_a = analyzer::core;

namespace {

// One probe's outcome.
struct result {
  std::string url;
  // Filled on success; on failure err is set instead, and only err is consulted afterwards.
  std::optional<core_a::URLAnalyzeResult> result;
  errs::error err;
};

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::vector<std::string> analyzeCXAccessibility(lumber::Logger& logger, const core::Context& ctx,
                                                core_a::URLAnalyzer& checker) {
  const std::vector<std::string>& urls = global::ServiceProbeURLs();
  // The mutex guards the log and failures, so URLs are appended in the order their checks finish,
  // not in list order.
  std::mutex mu;
  std::vector<std::string> failures;
  auto probe = [&](std::size_t i) {
    result outcome{urls[i], std::nullopt, nullptr};
    auto checked = checker.Analyze(ctx, urls[i]);
    if (checked) outcome.result = *checked;
    else outcome.err = checked.error();
    // A successful check records nothing.
    if (!outcome.err) return;
    std::lock_guard lock(mu);
    logger.Infof("Error while analyzing URL: %s, Error: %s", outcome.url, outcome.err.Text());
    failures.push_back(outcome.url);
  };
  // The probes count among the host checks of the whole process.
  analyzer::ForEachBounded(urls.size(), kMaxServiceProbes, probe, &analyzer::URLCheckSlots(), ctx);
  return failures;
}

std::vector<std::string> analyzeCXAccessibilityFromLocalSystem(lumber::Logger& logger, const core::Context& ctx) {
  auto checker = analyzer::urlanalyzer::NewLocalURLAnalyzer();
  return analyzeCXAccessibility(logger, ctx, *checker);
}

errs::error SetJavaVersion(core_a::AnalysisResult& result) {
  // The match is case-insensitive and by substring, so any language name containing "java" passes.
  if (!Contains(utils::ToLower(result.Language), "java")) return errs::New("java not found");
  // "Unknown" becomes an empty version without an error.
  if (result.RuntimeVersion == "Unknown") {
    result.RuntimeVersion.clear();
    return nullptr;
  }
  std::string line;
  // The last line containing "version" wins; for `openjdk version "17.0.2" 2022-01-18` the third
  // field is `"17.0.2"`.
  for (const auto& l : utils::Split(result.RuntimeVersion, '\n')) {
    if (Contains(l, "version")) line = l;
  }
  auto fields = utils::Fields(line);
  // Fewer than three fields, including the case of no matching line, defaults the version to "11".
  if (fields.size() < 3) {
    result.RuntimeVersion = "11";
    return nullptr;
  }
  const std::string& third = fields[2];
  constexpr std::string_view cut = "\" \t";
  std::size_t b = third.find_first_not_of(cut);
  // Quotes, spaces and tabs are trimmed from both ends, so `"17.0.2"` becomes 17.0.2; a field made
  // only of those characters becomes empty.
  result.RuntimeVersion = b == std::string::npos ? "" : third.substr(b, third.find_last_not_of(cut) - b + 1);
  return nullptr;
}

errs::error SetCSharpVersion(core_a::AnalysisResult& result) {
  if (!Contains(utils::ToLower(result.Language), "c#")) return errs::New("c# not found");
  return nullptr;
}

errs::error setJsVersion(core_a::AnalysisResult& result) {
  std::string language = utils::ToLower(result.Language);
  if (!Contains(language, "javascript") && !Contains(language, "typescript")) {
    return errs::New("javascript/typescript not found");
  }
  // Every newline and every 'v' are removed, e.g. "v18.12.0\n" becomes "18.12.0".
  std::erase(result.RuntimeVersion, '\n');
  std::erase(result.RuntimeVersion, 'v');
  std::erase(result.PackageManagerVersion, '\n');
  return nullptr;
}

errs::error checkProjectTestEnv(lumber::Logger& logger, core_a::AnalysisResult& result) {
  // Gradle is refused before the frameworks are looked at.
  if (result.PackageManager == "gradle") return errs::New("gradle not supported");
  if (!result.TestFrameworks || result.TestFrameworks->empty()) return errs::New("test framework not recognized");
  // Only the first framework decides.
  const std::string first = utils::ToLower(result.TestFrameworks->front());
  using FixUp = errs::error (*)(core_a::AnalysisResult&);
  // Checked in this order by substring: the first listed name contained in the framework decides,
  // so "junit5" selects SetJavaVersion.
  const std::pair<std::string_view, FixUp> fixUps[] = {{"testng", SetJavaVersion},   {"junit", SetJavaVersion},
                                                       {"cucumber", SetJavaVersion}, {"nunit", SetCSharpVersion},
                                                       {"cypress", setJsVersion}};
  for (const auto& [name, fix] : fixUps) {
    // The fix-up's own result, error or none, is returned.
    if (Contains(first, name)) return fix(result);
  }
  logger.Debugf("test framework not recognized");
  return errs::New("test framework not recognized");
}

errs::Result<core_a::AnalysisResult> analyzeProjectTestEnv(const config::Config& cfg, lumber::Logger& logger,
                                                           const core::Context& ctx, const std::string& directory) {
  auto result = Analyze(cfg, logger, ctx, directory);
  if (!result) return errs::Fail(result.error());
  if (auto err = checkProjectTestEnv(logger, *result)) return errs::Fail(err);
  return result;
}

std::pair<model::Result, errs::error> AnalyzePrerequisiteWith(const config::Config& cfg, lumber::Logger& logger,
                                                              const core::Context& ctx, const std::string& directory,
                                                              const ProbeCheckerFactory& make_checker) {
  model::Result out;
  // The checker and its cache serve this probe only.
  auto checker = make_checker();
  std::vector<std::string> failures = analyzeCXAccessibility(logger, ctx, *checker);
  if (!failures.empty()) {
    out.InaccessibleURLsCX = std::move(failures);
    return {std::move(out), nullptr};
  }
  // An empty list rather than none, so the reply serialises "inaccessibleURLsCX" as [] instead of
  // null.
  out.InaccessibleURLsCX.emplace();
  logger.Infof("Analyzing project test environment");
  auto analysis = analyzeProjectTestEnv(cfg, logger, ctx, directory);
  // On failure the caller gets the empty list with no analysis fields filled.
  if (!analysis) return {std::move(out), analysis.error()};
  // Only the base part is assigned, which keeps the InaccessibleURLsCX set above.
  static_cast<core_a::AnalysisResult&>(out) = std::move(*analysis);
  return {std::move(out), nullptr};
}

std::pair<model::Result, errs::error> AnalyzePrerequisite(const config::Config& cfg, lumber::Logger& logger,
                                                          const core::Context& ctx, const std::string& directory) {
  // Each call gets a new local checker.
  return AnalyzePrerequisiteWith(cfg, logger, ctx, directory,
                                 [] { return analyzer::urlanalyzer::NewLocalURLAnalyzer(); });
}

}  // namespace cindral::pkganalyzer
