// The language detector: one parallel walk over a project counts the
// languages the analyser supports, and collects the URLs written in the files
// and the files that look like tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/core/core.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::analyzer::languageanalyzer {

// At most this much of each file is read.
inline constexpr size_t kMaxReadBytes = 16u * 1024 * 1024;

// The URL pattern applied to file contents (RE2 syntax, leftmost-first).
inline constexpr std::string_view kURLPattern =
    R"((https?:\/\/)([\w\-~]+)(\.[\w\-~]*)*(\/[\w\-~@:%]*)*(#[\w\-]*)?(\?[^\s]*)?(:\d+)?)";
static_assert(kURLPattern.size() == 81);

// Every non-overlapping match of the URL pattern in content, leftmost first.
void FindURLs(std::string_view content, std::vector<std::string_view>& out);

class languageAnalyzer : public core::LanguageAnalyzer {
 public:
  // logger (may be null: nothing is logged) must outlive the detector; matcher
  // may be null (no user patterns).
  languageAnalyzer(lumber::Logger* logger, std::shared_ptr<core::TestFileMatcher> matcher);

  core::Result<std::string> DetectPrimaryLanguage(const core::Context& ctx, const std::string& directory) override;
  // The collected URLs (normalised text forms), in name order.
  std::vector<std::string> GetDetectedURLs() override;
  // The collected test-file paths, sorted so reports are stable.
  std::vector<std::string> GetTestFileList() override;
  core::Result<std::vector<types::LanguageStat>> GetTopLanguages(const std::string& directory) override;

  // The test-file decision for a path relative to the project.
  bool isTestFile(std::string_view path) const;
  // How many regular files the last walk listed that neither the ".git" and
  // ".cindral" names nor the ignore file left out (a check for benchmarks).
  int64_t WalkedFiles() const { return walkedFiles_; }

 private:
  void RecordURLs(const std::vector<std::string_view>& matches);
  void RecordTestFile(std::string_view path);

  lumber::Logger* logger_;
  std::shared_ptr<core::TestFileMatcher> testFileMatcher_;
  std::mutex urlMux_;
  std::set<std::string> urls_;
  std::mutex testFileMux_;
  std::vector<std::string> testFiles_;
  int64_t walkedFiles_ = 0;
};

std::unique_ptr<languageAnalyzer> NewLanguageAnalyzer(lumber::Logger* logger,
                                                      std::shared_ptr<core::TestFileMatcher> matcher);

// The share of each language (by extension) among every entry below directory
// that is not a folder, highest first, at most 10. A plain walk: no skip
// rules, links not followed.
core::Result<std::vector<types::LanguageStat>> TopLanguages(const std::string& directory);

}  // namespace cindral::analyzer::languageanalyzer
