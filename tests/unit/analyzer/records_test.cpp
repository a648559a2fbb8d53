/*
 * Checks the analysis record's JSON and text forms, the dependency kind checks and the analyzer's
 * fixed errors. The JSON tests fix the key order and show that an unset list is written as null
 * while a set but empty list is written as []. The error test shows that matching goes by the
 * error value, not its text, and that wrapping keeps the match.
 */
#include <gtest/gtest.h>

#include "analyzer/core/core.h"
#include "analyzer/errs/errs.h"

namespace cindral::analyzer {
namespace {

// A fresh result writes every field: the four texts as empty strings and all seven lists as null,
// in this fixed key order.
TEST(AnalysisResultTest, FreshResultWritesElevenKeysWithNulls) {
  core::AnalysisResult r;
  EXPECT_EQ(core::MarshalJSON(r),
            R"({"language":"","runtimeVersion":"","packageManager":"","packageManagerVersion":"",)"
            R"("testFrameworks":null,"privateRegistry":null,"privateEndpoints":null,"inaccessibleURLs":null,)"
            R"("externalReporters":null,"testFiles":null,"langStat":null})");
}

TEST(AnalysisResultTest, EmptyListIsKeptApartFromNeverSet) {
  core::AnalysisResult r;
  r.Language = "Java";
  // Set but empty is written as [], unlike the untouched framework list beside it, which stays
  // null.
  r.TestFiles = std::vector<std::string>{};
  r.PrivateRegistry = std::vector<std::string>{"https://repo.example:8443"};
  r.LangStat = std::vector<types::LanguageStat>{{"Java", 50, 2}};
  std::string json = core::MarshalJSON(r);
  EXPECT_NE(json.find(R"("testFiles":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("testFrameworks":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("privateRegistry":["https://repo.example:8443"])"), std::string::npos) << json;
  // The integer 50 given for Percentage is written as 50.0.
  EXPECT_NE(json.find(R"("langStat":[{"Language":"Java","Percentage":50.0,"Count":2}])"), std::string::npos) << json;
}

// The text form names every field. Unset lists show as [] exactly like empty ones, and list items
// are separated by blanks.
TEST(AnalysisResultTest, PlusVFormNamesEveryField) {
  core::AnalysisResult r;
  r.Language = "Java";
  r.TestFiles = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(r.Text(),
            "{Language:Java RuntimeVersion: PackageManager: PackageManagerVersion: TestFrameworks:[] "
            "PrivateRegistry:[] PrivateEndpoints:[] InaccessibleURLs:[] ExternalReporters:[] TestFiles:[a b] "
            "LangStat:[]}");
}

// The kind given at construction decides both checks, and each kind here passes exactly one of
// them.
TEST(DependencyTest, TypeTests) {
  core::Dependency reporter{"allure", "2.0", core::kDependencyReporter};
  EXPECT_FALSE(reporter.IsTestFramework());
  EXPECT_TRUE(reporter.IsTestReport());
  core::Dependency framework{"junit", "5", core::kDependencyFramework};
  EXPECT_TRUE(framework.IsTestFramework());
  EXPECT_FALSE(framework.IsTestReport());
}

TEST(AnalyzerErrorsTest, FixedValuesComparedByIdentity) {
  EXPECT_EQ(errs::ErrNoLanguageDetected.Text(), "No language detected");
  EXPECT_EQ(errs::ErrNoPackageManagerDetected.Text(), "No package manager or build tool detected");
  EXPECT_EQ(errs::ErrUnknownDependency.Text(), "Unknown Dependency");
  EXPECT_EQ(errs::ErrUnsupportedLanguage.Text(), "Unsupported Language");
  EXPECT_EQ(errs::ErrUnsupportedFeature.Text(), "Unsupported Feature");
  auto same_text = ::cindral::errs::New("No language detected");
  // An error with equal text but a different value does not match, while a wrapped copy of the
  // fixed value does.
  EXPECT_FALSE(::cindral::errs::Is(same_text, errs::ErrNoLanguageDetected));
  EXPECT_TRUE(::cindral::errs::Is(::cindral::errs::Wrap("x", errs::ErrNoLanguageDetected), errs::ErrNoLanguageDetected));
}

}  // namespace
}  // namespace cindral::analyzer
