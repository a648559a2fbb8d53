#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analyzer/errs/errs.h"
#include "analyzer/languageanalyzer/languageanalyzer.h"
#include "analyzer/pattern/pattern.h"
#include "analyzer/top_languages.h"
#include "fakeservice/client_seam.h"
#include "support/temp_dir.h"

namespace cindral::analyzer {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

void WriteFiles(const fs::path& root, const Files& files) {
  for (const auto& [rel, content] : files) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
}

Files Many(const std::string& prefix, const std::string& ext, int n, const std::string& content = "x") {
  Files f;
  for (int i = 0; i < n; ++i) f[prefix + std::to_string(i) + ext] = content;
  return f;
}

Files Merge(std::initializer_list<Files> parts) {
  Files out;
  for (const auto& p : parts) out.insert(p.begin(), p.end());
  return out;
}

struct DetectCase {
  std::string name;
  Files files;
  std::string language;  // "" when an error is expected
  std::string error;     // expected error text prefix
  std::vector<std::string> urls;
  std::vector<std::string> tests;
  std::vector<std::string> include = {};
  std::vector<std::string> ignore = {};
  // Extra set-up on the project folder (links, pipes) given also a folder outside it.
  std::function<void(const fs::path& project, const fs::path& outside)> setup = {};
};

TEST(DetectorTest, Projects) {
  const std::string no_lang = "No language detected";
  const DetectCase cases[] = {
      {"ignored, dependencies and docs count nothing",
       {{".gitignore", "ignored/\n*.gen.java\n"},
        {"ignored/A.java", "class A {}"},
        {"src/B.gen.java", "class B {}"},
        {"node_modules/x/C.js", "x"},
        {"web/node_modules/y/D.ts", "x"},
        {"vendor/E.java", "x"},
        {"docs/F.java", "x"},
        {"README.java", "x"},
        {"static/app.min.js", "x"},
        {".eslintrc.js", "x"},
        {"pom.xml", "<project/>"},
        {"img/a.png", "x"}},
       "", no_lang, {}, {}},
      {"most Java wins over Groovy", Merge({Many("src/A", ".java", 10), Many("src/G", ".groovy", 3)}), "Java", "",
       {}, {}},
      {"Ruby and PHP give URLs and tests, never the language",
       {{"lib/a.rb", "API = 'https://api.example.com/v1/x'"},
        {"spec/client_spec.rb", "x"},
        {"tests/UnitTest.php", "<?php // http://php.example/"}},
       "", no_lang, {"http://php.example/", "https://api.example.com/v1/x"},
       {"spec/client_spec.rb", "tests/UnitTest.php"}},
      {"jest and cypress test paths",
       {{"src/__tests__/a.test.jsx", "x"}, {"cypress/e2e/login.cy.ts", "x"}, {"cypress/e2e/login.ts", "x"}},
       "TypeScript", "", {}, {"cypress/e2e/login.cy.ts", "src/__tests__/a.test.jsx"}},
      {"user include and an ignore that beats it and the built-in patterns",
       {{"src/integration/Flow.java", "x"},
        {"src/legacy/integration/Old.java", "x"},
        {"src/legacy/test/FooTest.java", "x"},
        {"src/test/BarTest.java", "x"}},
       "Java", "", {}, {"src/integration/Flow.java", "src/test/BarTest.java"}, {"integration"}, {"legacy"}},
      {"a zero byte early gives nothing",
       {{"test/ZeroTest.java", std::string("class Z {\0 https://zero.example }", 33)}}, "", no_lang, {}, {}},
      {"a URL ends at its port",
       {{"src/App.java", "String u = \"https://h.example:8443/a/b\"; // http://x.example/p?q=1 and https://a_b"}},
       "Java", "", {"http://x.example/p?q=1", "https://a_b", "https://h.example:8443"}, {}},
      {".git folder not entered, .git file passed over",
       {{".git/test/HiddenTest.java", "x"},
        {".cindral/test/WorkTest.java", "x"},
        {"sub/.git", "gitdir: ../.git/worktrees/sub"},
        {"sub/test/SubTest.java", "x"}},
       "Java", "", {}, {"sub/test/SubTest.java"}},
      {"/build ignores the root's build folder only",
       {{".gitignore", "/build\n*.log\n"},
        {"build/test/ATest.java", "x"},
        {"src/build/test/BTest.java", "x"},
        {"src/test/run.log", "x"}},
       "Java", "", {}, {"src/build/test/BTest.java"}},
      {"links and pipes are not read",
       {{"app.py", "print(1)"}},
       "Python", "", {}, {},
       {}, {},
       [](const fs::path& project, const fs::path& outside) {
         WriteFiles(outside, {{"Secret.java", "https://secret.example"}, {"test/LeakTest.java", "x"}});
         fs::create_symlink(outside / "Secret.java", project / "Linked.java");
         fs::create_directory_symlink(outside, project / "linked_dir");
         ASSERT_EQ(::mkfifo((project / "Pipe.java").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir project;
    testsupport::TempDir outside;
    WriteFiles(project.path(), c.files);
    if (c.setup) c.setup(project.path(), outside.path());
    fakeservice::CaptureLogger logger;
    auto detector =
        languageanalyzer::NewLanguageAnalyzer(&logger, pattern::NewTestFileMatcher(&logger, c.include, c.ignore));
    auto lang = detector->DetectPrimaryLanguage(core::Context::Background(), project.str());
    if (c.error.empty()) {
      ASSERT_TRUE(lang.has_value()) << lang.error().Text();
      EXPECT_EQ(*lang, c.language);
    } else {
      ASSERT_FALSE(lang.has_value()) << *lang;
      EXPECT_EQ(lang.error().Text(), c.error);
      if (c.error == no_lang) {
        EXPECT_TRUE(::cindral::errs::Is(lang.error(), errs::ErrNoLanguageDetected));
      }
    }
    EXPECT_EQ(detector->GetDetectedURLs(), c.urls);
    EXPECT_EQ(detector->GetTestFileList(), c.tests);
  }
}

TEST(DetectorTest, MissingGitignoreIsADebugLine) {
  testsupport::TempDir project;
  WriteFiles(project.path(), {{"A.java", "x"}});
  fakeservice::CaptureLogger logger;
  auto detector = languageanalyzer::NewLanguageAnalyzer(&logger, nullptr);
  ASSERT_TRUE(detector->DetectPrimaryLanguage(core::Context::Background(), project.str()).has_value());
  EXPECT_TRUE(logger.Has(lumber::Level::kDebug, "no gitignore found, skipping open ")) << logger.Lines().size();
}

TEST(DetectorTest, WalkErrors) {
  fakeservice::CaptureLogger logger;
  testsupport::TempDir base;
  auto detector = languageanalyzer::NewLanguageAnalyzer(&logger, nullptr);
  auto missing = detector->DetectPrimaryLanguage(core::Context::Background(), (base.path() / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("walk error: ")) << missing.error().Text();

  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  WriteFiles(base.path(), Merge({Many("src/A", ".java", 50), {{"locked/B.java", "x"}}}));
  fs::permissions(base.path() / "locked", fs::perms::none);
  auto locked = languageanalyzer::NewLanguageAnalyzer(&logger, nullptr)
                    ->DetectPrimaryLanguage(core::Context::Background(), base.str());
  fs::permissions(base.path() / "locked", fs::perms::owner_all);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().Text().rfind("walk error: ", 0), 0u) << locked.error().Text();
  EXPECT_NE(locked.error().Text().find("locked"), std::string::npos) << locked.error().Text();
}

TEST(DetectorTest, CancelledContextEndsTheWalk) {
  testsupport::TempDir project;
  WriteFiles(project.path(), Many("src/A", ".java", 20));
  auto [ctx, cancel] = ::cindral::core::WithCancel(core::Context::Background());
  cancel();
  fakeservice::CaptureLogger logger;
  auto r = languageanalyzer::NewLanguageAnalyzer(&logger, nullptr)->DetectPrimaryLanguage(ctx, project.str());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(::cindral::errs::Is(r.error(), ::cindral::core::ErrCanceled)) << r.error().Text();
}

TEST(TopLanguagesTest, SharesByExtensionTopTen) {
  testsupport::TempDir project;
  Files files = Merge({Many("a", ".java", 3), Many("b", ".py", 1), {{"noext", "x"}, {"node_modules/c.js", "x"}}});
  const char* exts[] = {".go", ".rb", ".php", ".kt", ".rs", ".swift", ".c", ".cs", ".ts", ".lua"};
  for (const char* e : exts) files[std::string("more/x") + e] = "x";
  WriteFiles(project.path(), files);
  fs::create_symlink(project.path() / "a0.java", project.path() / "link.java");
  fakeservice::CaptureLogger logger;
  auto detector = languageanalyzer::NewLanguageAnalyzer(&logger, nullptr);
  auto r = GetTopLanguages(&logger, *detector, project.str());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->LangStat.has_value());
  ASSERT_EQ(r->LangStat->size(), 10u);
  // 3 Java files and one link named .java among 17 entries that are not folders.
  EXPECT_EQ((*r->LangStat)[0].Language, "Java");
  EXPECT_EQ((*r->LangStat)[0].Count, 4);
  EXPECT_DOUBLE_EQ((*r->LangStat)[0].Percentage, 4.0 / 17.0 * 100.0);
  EXPECT_FALSE(r->TestFiles.has_value());
  EXPECT_TRUE(r->Language.empty());

  auto bad = GetTopLanguages(&logger, *detector, (project.path() / "missing").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(logger.Has(lumber::Level::kError, "error while detecting language open "));
}

}  // namespace
}  // namespace cindral::analyzer
