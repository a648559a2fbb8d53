/*
 * Detects a project's primary language with one parallel fsutils::WalkDir. A skip callback filters
 * entries by path. A per-file callback reads each file's head, names its language with the
 * classifier and records URLs and test files under their own mutexes. A result callback then
 * tallies the supported languages. GetDetectedURLs and GetTestFileList report what earlier
 * DetectPrimaryLanguage walks collected, and nothing here clears them between walks. TopLanguages
 * is a separate single-threaded walk that counts by extension only.
 */
#include "analyzer/languageanalyzer/languageanalyzer.h"

#include <re2/re2.h>
#include <re2/set.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "analyzer/errs/errs.h"
#include "analyzer/fsutils/walk.h"
#include "analyzer/languageanalyzer/classifier.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/ignore_matcher.h"
#include "pkg/utils/url.h"

namespace cindral::analyzer::languageanalyzer {

namespace {

// Compared in lower case by IsCounted; only these languages enter the primary-language count.
constexpr std::string_view kCountedLanguages[] = {"java", "groovy", "javascript", "typescript", "python", "c#"};
// Compared exactly, case included; files in these languages are skipped before they are read.
constexpr std::string_view kExcludedLanguages[] = {"MiniYAML", "SVG"};

// Added to the classifier's test-path patterns: Jest's folder and Cypress specs.
constexpr const char* kExtraTestPathPatterns[] = {
    R"(^(.*?/)?__tests__/.*\.[jt]s(x)?$)",
    R"(^cypress\/e2e\/(.*\/)*.*\.cy\.(js|jsx|ts|tsx)$)",
};

// Options shared by every pattern here; with log_errors off, RE2 writes no bad-pattern messages to
// stderr.
RE2::Options Latin1() {
  RE2::Options opts;
  // Byte-wise, as file contents need not be UTF-8; the patterns are ASCII.
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  return opts;
}

const RE2& URLPattern() {
  // Compiled once on first use; C++ makes that first initialisation thread-safe, which the
  // parallel walk relies on.
  static const RE2 re(re2::StringPiece(kURLPattern.data(), kURLPattern.size()), Latin1());
  return re;
}

// All test-path patterns, matched in one pass.
const RE2::Set& TestPathSet() {
  // Built on the first isTestFile call, so additions to TestPathPatterns must be made before then
  // to be seen; UNANCHORED lets a pattern match anywhere in the path.
  static const std::unique_ptr<RE2::Set> set = [] {
    auto s = std::make_unique<RE2::Set>(Latin1(), RE2::UNANCHORED);
    for (const auto& p : TestPathPatterns()) s->Add(p, nullptr);
    for (const char* p : kExtraTestPathPatterns) s->Add(p, nullptr);
    s->Compile();
    return s;
  }();
  return *set;
}

// Case-insensitive membership test without allocating. A name longer than 10 bytes is rejected
// first, which also keeps the 16-byte buffer in bounds; "JavaScript" (10 bytes) becomes
// "javascript" and matches.
bool IsCounted(std::string_view language) {
  if (language.size() > 10) return false;
  char lower[16];
  for (size_t i = 0; i < language.size(); ++i)
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(language[i])));
  std::string_view l(lower, language.size());
  return std::find(std::begin(kCountedLanguages), std::end(kCountedLanguages), l) != std::end(kCountedLanguages);
}

bool IsExcluded(std::string_view language) {
  return std::find(std::begin(kExcludedLanguages), std::end(kExcludedLanguages), language) !=
         std::end(kExcludedLanguages);
}

}  // namespace

void FindURLs(std::string_view content, std::vector<std::string_view>& out) {
  const RE2& re = URLPattern();
  // Every match starts with "http", so only those places are tried; the first
  // place that matches is where an unanchored search would match too.
  size_t pos = 0;
  while (pos < content.size()) {
    const void* hit = ::memmem(content.data() + pos, content.size() - pos, "http", 4);
    if (hit == nullptr) break;
    pos = static_cast<size_t>(static_cast<const char*>(hit) - content.data());
    re2::StringPiece m;
    if (re.Match(re2::StringPiece(content.data(), content.size()), pos, content.size(), RE2::ANCHOR_START, &m, 1) &&
        !m.empty()) {
      out.emplace_back(m.data(), m.size());
      pos += m.size();
    } else {
      // No URL starts here (e.g. "httpd"), so the search moves past these four bytes, where no
      // other match can start.
      pos += 4;
    }
  }
}

languageAnalyzer::languageAnalyzer(lumber::Logger* logger, std::shared_ptr<core::TestFileMatcher> matcher)
    : logger_(logger), testFileMatcher_(std::move(matcher)) {}

std::unique_ptr<languageAnalyzer> NewLanguageAnalyzer(lumber::Logger* logger,
                                                      std::shared_ptr<core::TestFileMatcher> matcher) {
  return std::make_unique<languageAnalyzer>(logger, std::move(matcher));
}

// User ignore patterns win over every other test, the built-in ones included. A user match then
// decides true, and only otherwise are the built-in and extra patterns tried.
bool languageAnalyzer::isTestFile(std::string_view path) const {
  if (testFileMatcher_) {
    if (testFileMatcher_->Ignore(path)) return false;
    if (testFileMatcher_->Match(path)) return true;
  }
  return TestPathSet().Match(re2::StringPiece(path.data(), path.size()), nullptr);
}

// Parsing happens before the lock, so threads contend only for the inserts. Matches without a host
// are dropped, and the set removes duplicates across files.
void languageAnalyzer::RecordURLs(const std::vector<std::string_view>& matches) {
  std::vector<std::string> parsed;
  parsed.reserve(matches.size());
  for (std::string_view m : matches) {
    auto u = utils::ParseURL(m);
    if (u && !u->Host.empty()) parsed.push_back(u->String());
  }
  if (parsed.empty()) return;
  std::lock_guard lock(urlMux_);
  for (auto& p : parsed) urls_.insert(std::move(p));
}

void languageAnalyzer::RecordTestFile(std::string_view path) {
  std::lock_guard lock(testFileMux_);
  testFiles_.emplace_back(path);
}

std::vector<std::string> languageAnalyzer::GetDetectedURLs() {
  std::lock_guard lock(urlMux_);
  return std::vector<std::string>(urls_.begin(), urls_.end());
}

std::vector<std::string> languageAnalyzer::GetTestFileList() {
  std::lock_guard lock(testFileMux_);
  // Sorts a copy, so the stored list keeps its insertion order, which follows the walk's
  // scheduling.
  std::vector<std::string> out = testFiles_;
  std::sort(out.begin(), out.end());
  return out;
}

core::Result<std::string> languageAnalyzer::DetectPrimaryLanguage(const core::Context& ctx,
                                                                   const std::string& directory) {
  utils::GitIgnoreMatcher ignore;
  // A missing or unreadable .gitignore is not an error; the walk then runs with an empty matcher.
  if (auto m = utils::GitIgnoreMatcher::FromFile(directory + "/.gitignore")) {
    ignore = std::move(*m);
  } else if (logger_) {
    logger_->Debugf("no gitignore found, skipping %v", m.error());
  }

  fsutils::SkipPath skip = [&ignore](const fsutils::Entry& e) {
    using fsutils::EntryType;
    using fsutils::Visit;
    // Order matters. The root is never tested against ignore rules, and .git and .cindral are
    // pruned before the ignore file is consulted. Other kinds of entry and directories return
    // before the classifier tests below.
    if (e.path == ".") return Visit::kSkip;  // the root is always entered
    if (e.name == ".git" || e.name == ".cindral") return Visit::kSkipDir;
    if (!ignore.Empty() && ignore.Match(e.path, e.type == EntryType::kDir)) return Visit::kSkipDir;
    if (e.type == EntryType::kOther) return Visit::kSkip;
    if (e.type == EntryType::kDir) return Visit::kSkip;  // entered
    ExtensionInfo ext = ExtensionOf(e.path);
    if (IsVendorOrDocumentation(e.path) || IsDotFile(e.path) || IsConfigurationLanguage(ext.language))
      return Visit::kSkip;
    if (IsImage(e.path) || IsExcluded(ext.language)) return Visit::kSkip;
    return Visit::kExamine;
  };

  fsutils::OnFile on_file = [this](std::string_view path, fsutils::File& file) -> core::Result<std::string> {
    // At most kMaxReadBytes are read, so the language guess and the URL search see only a file's
    // head. A read error is logged and yields "", which the result callback ignores.
    auto content = file.ReadHead(kMaxReadBytes);
    if (!content) {
      if (logger_) logger_->Debugf("error while reading filepath %s %v", path, content.error());
      return std::string();
    }
    std::string_view language = LanguageOf(path, *content);
    if (language.empty()) return std::string();
    // One buffer per worker thread, reused across files; its views point into content and are
    // consumed by RecordURLs before content goes out of scope.
    thread_local std::vector<std::string_view> matches;
    matches.clear();
    FindURLs(*content, matches);
    if (!matches.empty()) RecordURLs(matches);
    if (isTestFile(path)) RecordTestFile(path);
    return std::string(language);
  };

  std::map<std::string, int64_t> counts;
  fsutils::OnWalkResult on_result = [&counts](std::string language) -> core::error {
    // Only the languages in kCountedLanguages are tallied, keyed by the name as LanguageOf
    // returned it.
    if (!language.empty() && IsCounted(language)) ++counts[language];
    return {};
  };

  fsutils::WalkStats stats;
  core::error err = fsutils::WalkDir(ctx, directory, skip, on_file, on_result, 0, &stats);
  // Set even when the walk fails, so WalkedFiles reflects a partial walk.
  walkedFiles_ = stats.files;
  if (err) return ::cindral::errs::Fail(err);
  if (counts.empty()) return ::cindral::errs::Fail(::cindral::analyzer::errs::ErrNoLanguageDetected);
  std::vector<std::pair<std::string, int64_t>> ranked(counts.begin(), counts.end());
  // The map yields names in order, and stable_sort keeps that order among equal counts. A tie
  // therefore goes to the name that sorts first: java 3 and python 3 give "java".
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked.front().first;
}

core::Result<std::vector<types::LanguageStat>> TopLanguages(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Unlike the detector, this walk has no skip rules, reads no content and does not follow
  // directory links.
  fs::recursive_directory_iterator it(directory, fs::directory_options::none, ec);
  if (ec) return ::cindral::errs::Fail(::cindral::errs::New("open " + directory + ": " + ec.message()));
  int64_t total = 0;
  std::map<std::string, int64_t> counts;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // symlink_status describes the link itself, so a link, even one to a folder, counts as a file
    // in total. Any error ends the walk and is returned below.
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    ++total;
    std::string_view language = LanguageByExtension(it->path().filename().native());
    if (!language.empty()) ++counts[std::string(language)];
  }
  if (ec) return ::cindral::errs::Fail(::cindral::errs::New("walk " + directory + ": " + ec.message()));
  std::vector<types::LanguageStat> stats;
  for (const auto& [language, count] : counts) {
    // Shares are taken against every counted entry, known language or not: 3 ".py" files among 4
    // entries give 75.
    stats.push_back(types::LanguageStat{language, static_cast<double>(count) / static_cast<double>(total) * 100.0, count});
  }
  std::stable_sort(stats.begin(), stats.end(),
                   [](const auto& a, const auto& b) { return a.Percentage > b.Percentage; });
  // Keeps the 10 highest shares; equal shares stay in name order.
  if (stats.size() > 10) stats.resize(10);
  return stats;
}

core::Result<std::vector<types::LanguageStat>> languageAnalyzer::GetTopLanguages(const std::string& directory) {
  return TopLanguages(directory);
}

}  // namespace cindral::analyzer::languageanalyzer
