// The analyser's steps with stand-in parts, and the host checks of the
// collected URLs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "analyzer/analyzer.h"
#include "analyzer/errs/errs.h"
#include "analyzer/reporter/reporter.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::analyzer {
namespace {

using namespace std::chrono_literals;
namespace cerrs = ::cindral::errs;

// Keeps every message with its level, so a test can ask afterwards whether some line at a given
// level held a text; Write may be called from several analysis threads at once, hence the mutex.
class LinesLogger : public lumber::Logger {
 public:
  void Write(lumber::Level level, const std::string& message, const std::source_location&) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, message});
  }
  // Returns a fixed prefix for the logger interface; nothing in these tests depends on its value.
  const std::string& ErrorPrefix() const override { return prefix_; }
  // Scans all recorded lines, so lines from earlier calls in the same test still match.
  bool Has(lumber::Level level, const std::string& part) const {
    std::lock_guard lock(mu_);
    for (const auto& [l, m] : lines_)
      if (l == level && m.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<lumber::Level, std::string>> lines_;
  std::string prefix_ = "E";
};

// One URL's scripted check: after the delay, a result or a failure.
struct Scripted {
  // Filled by aggregate order: delay, host, isPrivate, inaccessible, fail; for example {150ms,
  // "h", true} is a private host answered after 150 ms.
  std::chrono::milliseconds delay{0};
  std::string host;
  bool isPrivate = false;
  bool inaccessible = false;
  bool fail = false;
};

// Answers each URL from its script after the scripted delay and records the highest number of
// checks that were running at once, so tests can see both the order in which checks finish and how
// far they overlap.
class StubChecker : public core::URLAnalyzer {
 public:
  explicit StubChecker(std::map<std::string, Scripted> script) : script_(std::move(script)) {}
  core::Result<std::optional<core::URLAnalyzeResult>> Analyze(const core::Context&, const std::string& url) override {
    // running_ counts checks between entry and the end of their sleep; it drops before returning,
    // so peak_ measures overlapping sleeps.
    int now = ++running_;
    // Raises peak_ to now without a lock: on failure compare_exchange_weak reloads seen, and the
    // loop stops once another thread already stored a value at least as high.
    for (int seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
    }
    auto it = script_.find(url);
    // A URL missing from the script is not an error in the stub; it fails after 5 ms like a check
    // scripted to fail.
    Scripted s = it == script_.end() ? Scripted{5ms, "", false, false, true} : it->second;
    std::this_thread::sleep_for(s.delay);
    --running_;
    if (s.fail) return cerrs::Fail(cerrs::New("check failed"));
    core::URLAnalyzeResult r;
    r.HostName = s.host;
    r.IsPrivate = s.isPrivate;
    r.IsInAccessible = s.inaccessible;
    return std::optional<core::URLAnalyzeResult>(r);
  }
  int Peak() const { return peak_; }

 private:
  std::map<std::string, Scripted> script_;
  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
};

// Map iteration is ordered, so the URLs reach analyzeURLs in lexical order regardless of how the
// script was written.
std::vector<std::string> Keys(const std::map<std::string, Scripted>& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// Builds a fresh checker for each call so running and peak counts never carry over between calls.
URLFindings Check(const std::map<std::string, Scripted>& script, core::StringList registries = std::nullopt) {
  StubChecker checker(script);
  return analyzeURLs(core::Context(), nullptr, checker, Keys(script), "/p", registries);
}

TEST(AnalyzeURLsTest, TheFirstSuccessfulCheckToFinishDecidesAHost) {
  // The quick check says "public": the later "private" one is passed over.
  auto found = Check({{"http://h/a", {0ms, "h", false}}, {"http://h/b", {150ms, "h", true}}});
  EXPECT_FALSE(found.privateEndpoints);
  // Swapping the delays swaps the outcome: b's "private" now finishes first and h is listed.
  found = Check({{"http://h/a", {150ms, "h", false}}, {"http://h/b", {0ms, "h", true}}});
  EXPECT_EQ(found.privateEndpoints, (std::vector<std::string>{"h"}));
  // A failed first finisher decides nothing; the other one does.
  found = Check({{"http://h/a", {0ms, "h", false, false, true}}, {"http://h/b", {100ms, "h", true}}});
  EXPECT_EQ(found.privateEndpoints, (std::vector<std::string>{"h"}));
  // b is not scripted inaccessible, so the inaccessible list stays absent even though the host was
  // checked.
  EXPECT_FALSE(found.inaccessibleURLs);
}

TEST(AnalyzeURLsTest, ListsHoldEachHostOnceSortedAndRegistriesSeedTheirHosts) {
  // a.corp is checked twice but listed once; b.corp is listed first yet comes out after a.corp.
  // repo.corp checks as private and inaccessible, yet the expectations leave it out of both lists,
  // because its host is taken from the registry list. The unparsable "::not a url" entry causes no
  // failure.
  auto found = Check({{"http://b.corp/x", {20ms, "b.corp", true, true}},
                      {"http://a.corp/y", {0ms, "a.corp", true, false}},
                      {"http://a.corp/z", {0ms, "a.corp", true, false}},
                      {"https://pub.example", {0ms, "pub.example", false, false}},
                      {"https://repo.corp:8443/x", {0ms, "repo.corp", true, true}}},
                     std::vector<std::string>{"https://repo.corp:8443/maven", "::not a url"});
  EXPECT_EQ(found.privateEndpoints, (std::vector<std::string>{"a.corp", "b.corp"}));
  EXPECT_EQ(found.inaccessibleURLs, (std::vector<std::string>{"b.corp"}));

  // With no URLs both lists are absent, not present and empty.
  EXPECT_FALSE(Check({}).privateEndpoints);
  EXPECT_FALSE(Check({}).inaccessibleURLs);
}

// Four analyses share one checker, so its peak covers checks from all of them together; the
// expectation is that the process-wide bound holds across separate analyzeURLs calls, not per
// call.
TEST(AnalyzeURLsTest, ChecksOfAnalysesRunningAtOnceStayWithinOneBound) {
  std::map<std::string, Scripted> script;
  for (int i = 0; i < 450; ++i)
    script["http://h" + std::to_string(i) + "/"] = {10ms, "h" + std::to_string(i), i % 2 == 0};
  StubChecker checker(script);
  std::vector<URLFindings> found(4);
  {
    // The jthreads live in this inner scope so leaving it joins all four analyses before Peak and
    // the results are read.
    std::vector<std::jthread> analyses;
    for (auto& f : found) {
      // f refers to an element of found, which is never resized, so each thread writes its own
      // slot.
      analyses.emplace_back([&] { f = analyzeURLs(core::Context(), nullptr, checker, Keys(script), "/p", std::nullopt); });
    }
  }
  EXPECT_LE(checker.Peak(), static_cast<int>(kMaxURLChecksInProcess));
  // A peak above 1 shows the checks really overlap; without it a serial implementation would also
  // pass the upper bound.
  EXPECT_GT(checker.Peak(), 1);
  for (const auto& f : found) {
    ASSERT_TRUE(f.privateEndpoints);
    EXPECT_EQ(f.privateEndpoints->size(), 225u);
    EXPECT_TRUE(std::is_sorted(f.privateEndpoints->begin(), f.privateEndpoints->end()));
  }
}

TEST(AnalyzeURLsTest, ACallerWaitingForSlotsStopsWhenItsContextEnds) {
  ::cindral::core::TaskSlots slots(1);
  // Takes the only slot, so the next ForEachBounded call can get none until Give.
  ASSERT_TRUE(slots.Take(core::Context(), [] { return false; }));
  auto [ctx, cancel] = ::cindral::core::WithTimeout(core::Context(), 50ms);
  std::atomic<int> calls{0};
  // The 50 ms context ends while the call waits for a slot, so none of the three items runs and
  // the call returns instead of blocking.
  ForEachBounded(3, 3, [&](std::size_t) { ++calls; }, &slots, ctx);
  EXPECT_EQ(calls, 0);
  // Once the slot is returned, a call with a context that never ends runs all three items.
  slots.Give();
  ForEachBounded(3, 3, [&](std::size_t) { ++calls; }, &slots, core::Context());
  EXPECT_EQ(calls, 3);
}

// ---- the analyser's steps

class StubDetector : public core::LanguageAnalyzer {
 public:
  // Reports a fixed language, test file list and URL list; DetectPrimaryLanguage can also be
  // handed a failure to exercise the error path.
  StubDetector(core::Result<std::string> language, std::vector<std::string> tests, std::vector<std::string> urls)
      : language_(std::move(language)), tests_(std::move(tests)), urls_(std::move(urls)) {}
  core::Result<std::string> DetectPrimaryLanguage(const core::Context&, const std::string&) override {
    return language_;
  }
  std::vector<std::string> GetDetectedURLs() override { return urls_; }
  std::vector<std::string> GetTestFileList() override { return tests_; }
  core::Result<std::vector<types::LanguageStat>> GetTopLanguages(const std::string&) override {
    return std::vector<types::LanguageStat>{};
  }

 private:
  core::Result<std::string> language_;
  std::vector<std::string> tests_, urls_;
};

// Returns a fixed result or failure from Analyze and records the project file it was given; every
// detection method answers with an empty value.
class StubEcosystem : public core::LanguageSpecificAnalyzer {
 public:
  explicit StubEcosystem(core::Result<core::AnalysisResult> result) : result_(std::move(result)) {}
  core::Result<core::AnalysisResult> Analyze(const core::Context&, const std::string&,
                                             const std::string& project_file) override {
    // Kept so a test can check that the project file passed to the analyser is forwarded
    // unchanged.
    projectFile = project_file;
    return result_;
  }
  core::Result<std::string> DetectPackageManager(const core::Context&, const std::string&) override { return ""; }
  core::Result<std::string> DetectPackageManagerVersion(const core::Context&, const std::string&,
                                                        const std::string&) override {
    return "";
  }
  core::Result<std::vector<std::string>> DetectPrivateRegistry(const core::Context&, const std::string&,
                                                               const std::string&) override {
    return std::vector<std::string>{};
  }
  core::Result<std::string> DetectRuntimeVersion(const core::Context&, const std::string&) override { return ""; }
  core::Result<std::vector<std::string>> DetectTestFramework(const core::Context&, const std::string&,
                                                             const std::string&) override {
    return std::vector<std::string>{};
  }
  core::Result<std::vector<std::string>> DetectTestReporters(const core::Context&, const std::string&,
                                                             const std::string&) override {
    return std::vector<std::string>{};
  }
  std::string projectFile;

 private:
  core::Result<core::AnalysisResult> result_;
};

class AnalyzerStepsTest : public ::testing::Test {
 protected:
  // Styling is switched off so the report in out_ can be matched as plain text; TearDown hands the
  // choice back with nullopt.
  void SetUp() override { terminal::OverrideStylingForTesting(false); }
  void TearDown() override { terminal::OverrideStylingForTesting(std::nullopt); }

  // An analyser whose detector names language and whose Node.js analyser
  // gives ecosystem.
  std::unique_ptr<core::Analyzer> Make(core::Result<std::string> language, std::vector<std::string> tests,
                                       core::Result<core::AnalysisResult> ecosystem, bool hideTree = false) {
    options opts;
    opts.hideFileTree = hideTree;
    opts.logResultToFile = true;
    Parts parts;
    parts.languageAnalyzer = std::make_unique<StubDetector>(std::move(language), std::move(tests),
                                                            std::vector<std::string>{"http://10.1.2.3/x"});
    auto node = std::make_unique<StubEcosystem>(std::move(ecosystem));
    // The raw pointer is taken before ownership moves into parts; it stays valid as long as the
    // returned analyser lives, and each Make call replaces it.
    node_ = node.get();
    parts.nodejsAnalyzer = std::move(node);
    // The reporter writes into out_ and log_, which are fixture members and so outlive every
    // analyser made in a test.
    parts.reporter = reporter::NewWithOutput(&log_, true, out_);
    parts.urlAnalyzer = std::make_unique<StubChecker>(
        std::map<std::string, Scripted>{{"http://10.1.2.3/x", {0ms, "10.1.2.3", true}}});
    return NewFromParts(&log_, opts, std::move(parts));
  }

  LinesLogger log_;
  std::ostringstream out_;
  StubEcosystem* node_ = nullptr;
};

TEST_F(AnalyzerStepsTest, ANodeProjectIsAnalysedReportedAndReturned) {
  core::AnalysisResult eco;
  eco.PackageManager = "npm";
  eco.TestFiles = std::vector<std::string>{"from-ecosystem"};
  auto a = Make(std::string("TypeScript"), {"src/a.test.ts"}, eco);
  // The detector's test file list wins over the ecosystem's "from-ecosystem" list when it is not
  // empty.
  auto result = a->Analyze(core::Context(), "/proj", "pkg.json");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(node_->projectFile, "pkg.json");
  EXPECT_EQ(result->Language, "TypeScript");
  EXPECT_EQ(result->TestFiles, (std::vector<std::string>{"src/a.test.ts"}));
  EXPECT_EQ(result->PrivateEndpoints, (std::vector<std::string>{"10.1.2.3"}));
  EXPECT_FALSE(result->InaccessibleURLs);
  EXPECT_EQ(result->RuntimeVersion, "N/A");  // the reporter's fix reaches the caller
  // The expected row and tree text show the report went to out_ with styling off; the tree shows
  // the file name a.test.ts under its folder.
  EXPECT_NE(out_.str().find("| Primary Language        | TypeScript"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("Test Files Tree"), std::string::npos);
  EXPECT_NE(out_.str().find("└── a.test.ts"), std::string::npos);
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "List of possible test files detected [src/a.test.ts]"));
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "Analysis Result {Language:TypeScript"));

  // Without test files the ecosystem's list stays; a hidden tree is not drawn.
  out_.str("");
  // Make is evaluated before the old analyser is destroyed, so node_ already points at the new
  // ecosystem stub.
  a = Make(std::string("JavaScript"), {}, eco, true);
  result = a->Analyze(core::Context(), "/proj", "");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->TestFiles, (std::vector<std::string>{"from-ecosystem"}));
  EXPECT_NE(out_.str().find("Cindral Analyzer"), std::string::npos);
  EXPECT_EQ(out_.str().find("Test Files Tree"), std::string::npos);
}

// Each case must fail with the expected error, log the expected line at the expected level, and
// write no report at all.
TEST_F(AnalyzerStepsTest, FailuresEndTheAnalysisWithoutAReport) {
  struct Case {
    core::Result<std::string> language;
    core::Result<core::AnalysisResult> ecosystem;
    cerrs::error want;
    lumber::Level level;
    std::string line;
  };
  const cerrs::error broken = cerrs::New("package.json is broken");
  Case cases[] = {
      {cerrs::Fail(errs::ErrNoLanguageDetected), core::AnalysisResult{}, errs::ErrNoLanguageDetected,
       lumber::Level::kError, "error while detecting language No language detected"},
      {std::string("Python"), core::AnalysisResult{}, errs::ErrUnsupportedLanguage, lumber::Level::kWarn,
       "Analyzer currently does not support language Python"},
      // No Java or C# analyser in this build: unsupported as well.
      {std::string("Java"), core::AnalysisResult{}, errs::ErrUnsupportedLanguage, lumber::Level::kWarn,
       "Analyzer currently does not support language Java"},
      {std::string("C#"), core::AnalysisResult{}, errs::ErrUnsupportedLanguage, lumber::Level::kWarn,
       "Analyzer currently does not support language C#"},
      {std::string("JavaScript"), cerrs::Fail(broken), broken, lumber::Level::kError,
       "failed to analyze repository: package.json is broken, for language JavaScript"},
  };
  for (auto& c : cases) {
    out_.str("");
    // The analyser is a temporary, destroyed at the end of this statement; log_ keeps its lines
    // across cases, which is why each case's line is distinct.
    auto result = Make(c.language, {"t.js"}, c.ecosystem)->Analyze(core::Context(), "/proj", "");
    ASSERT_FALSE(result) << c.line;
    EXPECT_TRUE(::cindral::errs::Is(result.error(), c.want)) << result.error().Text();
    EXPECT_TRUE(log_.Has(c.level, c.line)) << c.line;
    EXPECT_EQ(out_.str(), "") << c.line;
  }
}

// Each option function writes straight into the options, so applying them in order lets later ones
// override earlier ones.
TEST(AnalyzerOptionsTest, LaterOptionsWin) {
  options o;
  for (const auto& apply : {WithHideFileTree(true), WithTestFilesPattern({"a"}), WithHideFileTree(false),
                            WithTestFilesPattern({"b", "c"}), WithLogResultToFile(true)})
    apply(o);
  EXPECT_FALSE(o.hideFileTree);
  EXPECT_TRUE(o.logResultToFile);
  // The pattern list is replaced, not extended: {"b", "c"}, not {"a", "b", "c"}.
  EXPECT_EQ(o.testFilesPattern, (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace cindral::analyzer
