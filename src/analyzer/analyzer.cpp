#include "analyzer/analyzer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "analyzer/dependencies/csharp/csharp.h"
#include "analyzer/dependencies/java/java.h"
#include "analyzer/dependencies/nodejs/nodejs.h"
#include "analyzer/errs/errs.h"
#include "analyzer/fsutils/tree.h"
#include "analyzer/languageanalyzer/languageanalyzer.h"
#include "analyzer/pattern/pattern.h"
#include "analyzer/reporter/reporter.h"
#include "analyzer/top_languages.h"
#include "pkg/core/task_failure.h"
#include "pkg/core/thread.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"

namespace cindral::analyzer {

namespace {

class analyzer : public core::Analyzer {
 public:
  analyzer(lumber::Logger* logger, options opts, Parts parts)
      : logger_(logger), opts_(std::move(opts)), parts_(std::move(parts)) {}

  core::Result<core::AnalysisResult> Analyze(const core::Context& ctx, const std::string& directory,
                                             const std::string& project_file) override {
    // The detector's collector tasks end with this context at the latest.
    auto [derived, cancel] = ::cindral::core::WithCancel(ctx);
    struct CancelAtEnd {
      ::cindral::core::CancelFunc& fn;
      ~CancelAtEnd() { fn(); }
    } cancelAtEnd{cancel};

    // What the ecosystem analysis can do before the language is known (its
    // tool probes) runs beside the walk; the end of this call stops what the
    // detected language does not need.
    for (auto* ecosystem : {parts_.nodejsAnalyzer.get(), parts_.javaAnalyzer.get(), parts_.csharpAnalyzer.get()}) {
      if (ecosystem) ecosystem->Prepare(derived, directory);
    }

    auto language = parts_.languageAnalyzer->DetectPrimaryLanguage(derived, directory);
    if (!language) {
      Errorf("error while detecting language %v", language.error());
      return ::cindral::errs::Fail(language.error());
    }
    const std::string lower = utils::ToLower(*language);
    core::LanguageSpecificAnalyzer* ecosystem = nullptr;
    if (lower == "c#") ecosystem = parts_.csharpAnalyzer.get();
    else if (lower == "java" || lower == "groovy") ecosystem = parts_.javaAnalyzer.get();
    else if (lower == "javascript" || lower == "typescript") ecosystem = parts_.nodejsAnalyzer.get();
    // A language whose analyser this build lacks is as unsupported as one
    // that has none.
    if (!ecosystem) {
      if (logger_) logger_->Warnf("Analyzer currently does not support language %s", *language);
      return ::cindral::errs::Fail(errs::ErrUnsupportedLanguage);
    }

    auto result = ecosystem->Analyze(ctx, directory, project_file);
    if (!result) {
      Errorf("failed to analyze repository: %v, for language %s", result.error(), *language);
      return ::cindral::errs::Fail(result.error());
    }
    result->Language = *language;

    std::vector<std::string> testFiles = parts_.languageAnalyzer->GetTestFileList();
    if (!testFiles.empty()) {
      result->TestFiles = testFiles;
      if (opts_.logResultToFile && logger_) logger_->Debugf("List of possible test files detected %v", testFiles);
    }

    if (parts_.urlAnalyzer) {
      URLFindings found = analyzeURLs(ctx, logger_, *parts_.urlAnalyzer, parts_.languageAnalyzer->GetDetectedURLs(),
                                      directory, result->PrivateRegistry);
      result->PrivateEndpoints = std::move(found.privateEndpoints);
      result->InaccessibleURLs = std::move(found.inaccessibleURLs);
    }

    fsutils::Tree tree = fsutils::GetTestFileTree(directory, testFiles);
    parts_.reporter->PrintReport(lower, *result);
    if (!opts_.hideFileTree) parts_.reporter->PrintTestTree(tree);
    return result;
  }

  core::Result<core::AnalysisResult> GetTopLanguages(const std::string& directory) override {
    return ::cindral::analyzer::GetTopLanguages(logger_, *parts_.languageAnalyzer, directory);
  }

 private:
  template <class... A>
  void Errorf(lumber::FormatAt format, const A&... args) {
    if (logger_) logger_->Errorf(format, args...);
  }

  lumber::Logger* logger_;
  options opts_;
  Parts parts_;
};

}  // namespace

Option WithHideFileTree(bool hide) {
  return [hide](options& o) { o.hideFileTree = hide; };
}
Option WithLogResultToFile(bool log) {
  return [log](options& o) { o.logResultToFile = log; };
}
Option WithTestFilesPattern(std::vector<std::string> patterns) {
  return [patterns = std::move(patterns)](options& o) { o.testFilesPattern = patterns; };
}
Option WithTestFilesExcludePattern(std::vector<std::string> patterns) {
  return [patterns = std::move(patterns)](options& o) { o.testFilesExcludePattern = patterns; };
}
Option WithURLAnalyzerConfig(urlanalyzer::AnalyzerConfig config) {
  return [config = std::move(config)](options& o) { o.urlAnalyzerConfig = config; };
}

std::unique_ptr<core::Analyzer> New(lumber::Logger* logger, const std::vector<Option>& opts) {
  options o;
  for (const auto& apply : opts)
    if (apply) apply(o);
  Parts parts;
  parts.languageAnalyzer = languageanalyzer::NewLanguageAnalyzer(
      logger, pattern::NewTestFileMatcher(logger, o.testFilesPattern, o.testFilesExcludePattern));
  parts.reporter = reporter::New(logger, o.logResultToFile);
  parts.nodejsAnalyzer = dependencies::nodejs::NewNodeJsAnalyzer(logger);
  parts.csharpAnalyzer = dependencies::csharp::NewCSharpAnalyzer(logger);
  parts.javaAnalyzer = dependencies::java::NewJavaAnalyzer(logger);
  parts.urlAnalyzer = urlanalyzer::NewURLAnalyzer(o.urlAnalyzerConfig, logger);
  return NewFromParts(logger, std::move(o), std::move(parts));
}

std::unique_ptr<core::Analyzer> NewFromParts(lumber::Logger* logger, options opts, Parts parts) {
  return std::make_unique<analyzer>(logger, std::move(opts), std::move(parts));
}

URLFindings analyzeURLs(const core::Context& ctx, lumber::Logger* logger, core::URLAnalyzer& checker,
                        const std::vector<std::string>& urls, const std::string& directory,
                        const core::StringList& registries) {
  URLFindings found;
  if (urls.empty()) return found;
  if (logger) logger->Debugf("detected %d urls for repository %s, %v", urls.size(), directory, urls);

  std::mutex mu;
  std::set<std::string> seen;
  if (registries) {
    for (const auto& registry : *registries) {
      if (auto parsed = utils::ParseURL(registry)) seen.insert(parsed->Hostname());
    }
  }
  auto collect = [&](const core::Result<std::optional<core::URLAnalyzeResult>>& outcome) {
    if (!outcome || !*outcome) return;
    const core::URLAnalyzeResult& r = **outcome;
    std::lock_guard lock(mu);
    if (!seen.insert(r.HostName).second) return;
    if (r.IsPrivate) {
      if (!found.privateEndpoints) found.privateEndpoints.emplace();
      found.privateEndpoints->push_back(r.HostName);
    }
    if (r.IsInAccessible) {
      if (!found.inaccessibleURLs) found.inaccessibleURLs.emplace();
      found.inaccessibleURLs->push_back(r.HostName);
    }
  };

  ForEachBounded(
      urls.size(), kMaxURLChecks, [&](std::size_t i) { collect(checker.Analyze(ctx, urls[i])); }, &URLCheckSlots(),
      ctx);
  for (auto* list : {&found.privateEndpoints, &found.inaccessibleURLs})
    if (*list) std::sort((*list)->begin(), (*list)->end());
  return found;
}

::cindral::core::TaskSlots& URLCheckSlots() {
  // Never destroyed: checks that a stopping server gave up on may still wait
  // on it while the process ends.
  static auto* slots = new ::cindral::core::TaskSlots(kMaxURLChecksInProcess);
  return *slots;
}

void ForEachBounded(std::size_t count, std::size_t max_tasks, const std::function<void(std::size_t)>& fn,
                    ::cindral::core::TaskSlots* slots, const core::Context& ctx) {
  // Each worker takes the next index until none is left, so at most
  // `workers` calls run at once whatever the count.
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(count, max_tasks);
  // A call that fails (for lack of memory) stops the indexes not yet taken
  // and reaches the caller once every worker has ended.
  ::cindral::core::TaskFailure failure;
  auto work = [&] {
    if (!failure.Run([&] {
          for (std::size_t i; (i = next.fetch_add(1)) < count;) fn(i);
        })) {
      next.store(count);
    }
  };
  auto all_taken = [&] { return next.load() >= count; };
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    // With slots the calling task only starts workers, one per slot it gets,
    // until the indexes are all taken.
    while (pool.size() < workers && !all_taken()) {
      if (slots && !slots->Take(ctx, all_taken)) break;
      auto worker = ::cindral::core::StartThread("the analysis", [&] {
        work();
        if (slots) slots->Give();
      });
      if (!worker) {
        // Out of threads: the workers already started share the indexes; the
        // calling task joins in, so every index is still run.
        work();
        if (slots) slots->Give();
        break;
      }
      pool.push_back(std::move(*worker));
    }
  }
  failure.Rethrow();
}

}  // namespace cindral::analyzer
