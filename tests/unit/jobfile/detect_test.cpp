// Test-type detection, named command lists, Windows escaping and retry patterns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "pkg/core/context.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/yamlconfigmanager/detect.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;
using lumber::Level;

// Each test gets its own temporary directory, named from the process id and the test name, so
// concurrent test processes never share candidate files. The manager is built once the directory
// is set as its target; tests that point at another directory build a second manager.
class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("detect-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    cfg_.TargetDirectory = dir_.string();
    m_ = NewYamlConfigManager(cfg_, &log_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  // Runs detection on the fixture directory with an optional record. A failure is recorded as a
  // test failure and returned as "error", so the caller's comparison also fails instead of reading
  // an empty result.
  std::string Detected(const models::BriselYamlConfig& rec = {}) {
    auto r = detectTestType(*m_, rec);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : "error";
  }

  fs::path dir_;
  config::Config cfg_;
  fakeservice::CaptureLogger log_;
  std::unique_ptr<YamlConfigManager> m_;
};

TEST_F(Detect, PackageJsonNamingPlaywright) {
  // README.md contains the word but is not a candidate file name, so it must not be the file that
  // is reported.
  Write("README.md", "playwright");  // not a candidate
  // The dependency is spelled "@PlayWright", so the match on file content ignores case.
  Write("package.json", R"({"devDependencies": {"@PlayWright/test": "1.40"}})");
  EXPECT_EQ(Detected(), "playwright");
  EXPECT_TRUE(log_.Has(Level::kDebug, "Autodetecting test type in files of path : " + dir_.string()));
  EXPECT_TRUE(log_.Has(Level::kDebug, "File in which test type is detected - " + (dir_ / "package.json").string()));
  // When a file matches, the pre-command line is still logged, with an empty value.
  EXPECT_TRUE(log_.Has(Level::kDebug, "Pre command in which test type is detected - "));
}

TEST_F(Detect, DetectedTypeReplacesTheFilesOwn) {
  models::BriselYamlConfig rec;
  rec.TestType = "selenium";
  // With nothing to detect, the empty result leaves the record's own "selenium" in place; a later
  // non-empty detection overwrites it.
  ApplyTestTypeDetection(*m_, rec);
  EXPECT_EQ(rec.TestType, "selenium");
  Write("package.json", R"({"dependencies": {"playwright": "1.40"}})");
  ApplyTestTypeDetection(*m_, rec);
  EXPECT_EQ(rec.TestType, "playwright");
  EXPECT_TRUE(log_.Has(Level::kDebug, "Automatic test type detected - playwright"));

  // A failed detection is only logged.
  cfg_.TargetDirectory = (dir_ / "missing").string();
  // The target directory does not exist, so detection fails; the record keeps "cypress" and only
  // an error is logged.
  auto gone = NewYamlConfigManager(cfg_, &log_);
  models::BriselYamlConfig other;
  other.TestType = "cypress";
  ApplyTestTypeDetection(*gone, other);
  EXPECT_EQ(other.TestType, "cypress");
  EXPECT_TRUE(log_.Has(Level::kError, "Unable to detect Test Type. Automatic test type detection failed."));
}

TEST_F(Detect, OnlyExactCandidatesAtTheTopLevelAreRead) {
  // Candidates are matched by exact, case-sensitive name: "Package.json" and "App.SLN" are
  // skipped, while "Project.sln" below is read.
  Write("Package.json", "playwright");
  Write("App.SLN", "playwright");
  Write("notes.txt", "playwright");
  // A directory carrying a candidate name, a file in a subdirectory and a symlinked "yarn.lock"
  // are all passed over, even though each holds the word.
  fs::create_directory(dir_ / "pom.xml");
  fs::create_directory(dir_ / "sub");
  Write("sub/package.json", "playwright");
  std::ofstream(dir_ / "elsewhere.json") << "playwright";
  fs::create_symlink(dir_ / "elsewhere.json", dir_ / "yarn.lock");
  EXPECT_EQ(Detected(), "");
  Write("Project.sln", "... Microsoft.Playwright ...");
  EXPECT_EQ(Detected(), "playwright");
}

TEST_F(Detect, PreCommandAloneAndNothingAtAll) {
  // An empty directory with no pre commands gives "", and no file is logged.
  EXPECT_EQ(Detected(), "");
  EXPECT_FALSE(log_.Has(Level::kDebug, "File in which test type is detected"));
  models::BriselYamlConfig rec;
  rec.PreDirectives.Commands = {"npm ci", "npx PLAYWRIGHT install --with-deps"};
  // Pre commands are searched case-insensitively ("PLAYWRIGHT" matches). The file log line is then
  // written with an empty file name.
  EXPECT_EQ(Detected(rec), "playwright");
  EXPECT_TRUE(log_.Has(Level::kDebug, "File in which test type is detected - "));
  EXPECT_TRUE(
      log_.Has(Level::kDebug, "Pre command in which test type is detected - npx PLAYWRIGHT install --with-deps"));
}

TEST_F(Detect, WordAcrossReadBoundaryOfALargeLockFile) {
  // The word straddles the 64 KiB read boundary near the end of a 1 MiB file.
  std::string text(1024 * 1024, 'x');
  // 65536 * 15 - 4 = 983036, so the 10-letter word covers bytes 983036..983045. Four letters fall
  // before offset 983040 and six after it, and the match must survive being split across two
  // reads.
  text.replace(65536 * 15 - 4, 10, "PlayWright");
  Write("yarn.lock", text);
  EXPECT_EQ(Detected(), "playwright");
}

TEST_F(Detect, UnreadableDirectoryFails) {
  cfg_.TargetDirectory = (dir_ / "missing").string();
  auto m = NewYamlConfigManager(cfg_, &log_);
  // A missing target directory is an error, not an empty result, and it carries the code
  // ERR::TST::DTCT.
  auto r = detectTestType(*m, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(errs::CodeOf(r.error()), "ERR::TST::DTCT");
}

TEST(NamedCommands, FromPlainLists) {
  std::string long150(150, 'a');
  // 99 ASCII letters then a 3-byte and a 4-byte character: the cut keeps the
  // first whole multi-byte character and never splits one.
  std::string mixed = std::string(99, 'b') + "\xE2\x82\xAC" + "\xF0\x9F\x98\x80" + "tail";
  models::BriselYamlConfig rec;
  // Surrounding whitespace is trimmed, including the multi-byte space characters around "cleanup".
  // The trimmed text becomes both command and name.
  rec.Background = {"  npm test \t", long150, mixed};
  rec.AfterEachScenario = {"\xC2\xA0 cleanup \xE3\x80\x80"};
  assignBackgroundToBackgroundDirectives(rec);
  assignAfterEachScenarioToDirectives(rec);
  ASSERT_EQ(rec.BackgroundDirectives.Commands.size(), 3u);
  EXPECT_EQ(rec.BackgroundDirectives.Commands[0], (models::CommandWithName{"npm test", "npm test"}));
  EXPECT_EQ(rec.BackgroundDirectives.Commands[1].Command, long150);
  // Names keep at most 100 code points. The 150-letter command keeps its full text, but its name
  // is cut to 100 'a'.
  EXPECT_EQ(rec.BackgroundDirectives.Commands[1].Name, std::string(100, 'a'));
  // 99 letters plus the 3-byte character make exactly 100 code points, so the name ends there and
  // the 4-byte character is dropped whole.
  EXPECT_EQ(rec.BackgroundDirectives.Commands[2].Name, std::string(99, 'b') + "\xE2\x82\xAC");
  ASSERT_EQ(rec.AfterEachScenarioDirectives.Commands.size(), 1u);
  EXPECT_EQ(rec.AfterEachScenarioDirectives.Commands[0], (models::CommandWithName{"cleanup", "cleanup"}));

  // A named list already given wins; the plain one is not added.
  models::BriselYamlConfig given;
  given.Background = {"x"};
  given.BackgroundDirectives.Commands = {{"y", "named"}};
  assignBackgroundToBackgroundDirectives(given);
  EXPECT_EQ(given.BackgroundDirectives.Commands, (std::vector<models::CommandWithName>{{"y", "named"}}));

  // The two bytes form an incomplete sequence, so each byte counts as one code point, and asking
  // for one returns only the first byte.
  EXPECT_EQ(FirstCodePoints("\xE2\x82", 1), "\xE2");  // a broken sequence counts byte by byte
}

TEST(Escape, OnlyForAWindowsMatrix) {
  struct Case {
    const char* yaml;
    bool want;
  };
  // Only the matrix "os" list counts, with exact lowercase entries "win", "win10" or "win11".
  // "Win", "windows", a runson value or another matrix key do not.
  const Case cases[] = {{"matrix: {os: [linux, win]}", true}, {"matrix: {os: [win10]}", true},
                        {"matrix: {os: [win11]}", true},      {"matrix: {os: [Win, windows]}", false},
                        {"runson: win", false},                {"matrix: {platform: [win]}", false}};
  for (const auto& c : cases) {
    auto rec = models::DecodeYaml(c.yaml);
    ASSERT_TRUE(rec);
    EXPECT_EQ(NeedsWindowsEscaping(*rec), c.want) << c.yaml;
  }
}

TEST(Escape, WindowsRedirects) {
  // Each '<' or '>' gets one '^' before it. A caret already present is not treated as an escape,
  // so "x ^< y" becomes "x ^^< y".
  auto rec = models::DecodeYaml(R"(version: '0.1'
matrix: {os: [linux, win]}
preDirectives: {commands: ['echo a > out.txt', 'x ^< y']}
postDirectives: {commands: ['type <in']}
testSuites: ['a>b']
jobLabel: ['<l>']
env: {'K>': 'v<'}
testRunnerCommand: 'r > o'
winTestRunnerCommand: 'w>'
macTestRunnerCommand: 'm<'
linuxTestRunnerCommand: 'l>'
testDiscoverer: 'd>'
background: ['b>']
testDiscovery: {command: 'c>', winCommand: 'w>', macCommand: '', linuxCommand: 5, other: 'o>'}
)");
  ASSERT_TRUE(rec) << rec.error().Text();
  // The call is made directly, so escaping does not depend on the matrix check above.
  ASSERT_FALSE(EscapeSpecialChar(core::Context::Background(), *rec));
  EXPECT_EQ(rec->PreDirectives.Commands, (models::StringList{"echo a ^> out.txt", "x ^^< y"}));
  EXPECT_EQ(rec->PostDirectives.Commands, (models::StringList{"type ^<in"}));
  EXPECT_EQ(rec->TestSuits, (models::StringList{"a^>b"}));
  EXPECT_EQ(rec->JobLabel, (models::StringList{"^<l^>"}));
  EXPECT_EQ(rec->Env, (models::StringMap{{"K^>", "v^<"}}));
  EXPECT_EQ(rec->TestRunnerCommand, "r ^> o");
  EXPECT_EQ(rec->WinTestRunnerCommand, "w^>");
  EXPECT_EQ(rec->MacTestRunnerCommand, "m^<");
  EXPECT_EQ(rec->LinuxTestRunnerCommand, "l^>");
  EXPECT_EQ(rec->TestDiscoverer, "d>");  // only for version 0.0
  // Background entries are not escaped.
  EXPECT_EQ(rec->Background, (models::StringList{"b>"}));
  // In testDiscovery, only string values under the four command keys are escaped. "other", the
  // number 5 and the empty string stay as they were.
  yaml::AnyMap td{{"command", "c^>"}, {"winCommand", "w^>"}, {"macCommand", ""}, {"linuxCommand", 5},
                  {"other", "o>"}};
  EXPECT_EQ(rec->TestDiscovery, td);

  models::BriselYamlConfig zero;
  zero.Version = "0.0";
  zero.TestDiscoverer = "find > list";
  zero.TestDiscovery["command"] = "c>";
  // For version 0.0, testDiscoverer is escaped but the testDiscovery command is left alone. No
  // matrix is set here.
  EscapeSpecialChar(core::Context::Background(), zero);
  EXPECT_EQ(zero.TestDiscoverer, "find ^> list");
  EXPECT_EQ(*zero.TestDiscovery["command"].AsString(), "c>");
}

TEST(RetryPatterns, CompileOnlyWhenRetrying) {
  config::Config cfg;
  fakeservice::CaptureLogger log;
  auto m = NewYamlConfigManager(cfg, &log);
  models::BriselYamlConfig rec;
  rec.RetryOptions.ErrorRegexps = {"timeout \\d+", "(unclosed", "[z-a]"};
  // The three patterns are compiled only when RetryOnFailure is set, so invalid ones pass while it
  // is off.
  EXPECT_FALSE(validateRetryOptions(*m, rec));
  rec.RetryOnFailure = true;
  errs::error err = validateRetryOptions(*m, rec);
  ASSERT_TRUE(err);
  // The result is a plain error without an errs code; its text names the failing pattern,
  // "(unclosed".
  EXPECT_EQ(errs::AsErr(err), nullptr);
  EXPECT_EQ(err.Text(), "missing ): (unclosed");
  EXPECT_TRUE(log.Has(Level::kError, "Invalid regexp (unclosed in retry options"));
  // Perl-like classes are accepted; back-references are not part of the family.
  EXPECT_FALSE(validateRegex("(?i)\\bconn(ection)? reset\\b"));
  EXPECT_TRUE(validateRegex("(a)\\1"));
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
