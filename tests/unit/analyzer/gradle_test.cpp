// Gradle builds: the result of the init-script run, the lock files, the
// order in which they are used, the run's own time limit, and the init
// script itself on a real Gradle when one is installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analyzer/cmdutils/cmdutils.h"
#include "analyzer/dependencies/java/java.h"
#include "support/address_space.h"
#include "support/faketool.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::analyzer::dependencies::java {
namespace {

namespace fs = std::filesystem;

// Answers the Gradle run by writing result into the -PdirName folder.
class ResultWriter : public core::CommandRunner {
 public:
  explicit ResultWriter(std::string result) : result_(std::move(result)) {}
  core::CommandOutput RunWithin(const core::Context&, core::RunLimit, const std::string&, const std::string& program,
                                const std::vector<std::string>& args) override {
    calls.push_back(program);
    for (const auto& a : args) {
      if (a.starts_with("-PdirName=") && !result_.empty()) {
        testsupport::WriteFile(fs::path(a.substr(10)) / "analyze.json", result_);
      }
    }
    return {"", "", nullptr};
  }
  std::vector<std::string> calls;

 private:
  std::string result_;
};

const std::string kTwoProjects = R"({
  "app": {"repos": ["https://nexus.corp.example/repository/gradle/", "https://repo.maven.apache.org/maven2/",
                    "file:///x", null, "https://u:pw@repo1.maven.org:8443/m2/"],
          "deps": {"org.junit.jupiter:junit-jupiter-api@5.9.0": {"name": "org.junit.jupiter:junit-jupiter-api",
                                                                  "version": "5.9.0", "parentIds": ["root-node"]},
                   "org.junit.jupiter:junit-jupiter-engine@5.10.0": {"name": "org.junit.jupiter:junit-jupiter-engine",
                                                                      "version": "5.10.0", "parentIds": ["root-node"]},
                   "org.slf4j:slf4j-api@2.0.9": {"name": "org.slf4j:slf4j-api", "version": "2.0.9"}}},
  "lib": {"repos": ["https://nexus.corp.example/repository/gradle/"],
          "deps": {"io.qameta.allure:allure-testng@2.24.0": {"name": "io.qameta.allure:allure-testng",
                                                              "version": "2.24.0", "extra": [1, 2]}}}
})";

TEST(GradleRunTest, ResultFileGivesVersionsAndRepositoriesOfEveryProject) {
  testsupport::TempDir dir("cindral-gradle");
  testsupport::WriteFile(dir.path() / "build.gradle", "");
  ResultWriter runner(kTwoProjects);
  javaAnalyzer a(nullptr, runner);
  const auto& d = a.parseGradleDeps(core::Context::Background(), dir.str());
  // A later node under the same key replaces an earlier one.
  EXPECT_EQ(d.testFrameworks, (std::vector<std::string>{"junit5 -> 5.10.0"}));
  EXPECT_EQ(d.testReporters, (std::vector<std::string>{"allure -> 2.24.0"}));
  EXPECT_EQ(d.privateRepos, (std::vector<std::string>{"https://nexus.corp.example/repository/gradle/",
                                                      "https://u:xxxxx@repo1.maven.org:8443/m2/",
                                                      "https://nexus.corp.example/repository/gradle/"}));
  // Cached: one run per analysis.
  a.parseGradleDeps(core::Context::Background(), dir.str());
  EXPECT_EQ(runner.calls, std::vector<std::string>{"gradle"});
}

// The result file read as the library's ordered tree reads it: projects and
// nodes in document order, a repeated name where it first came with its last
// value; the first wrong member, in that order, fails the whole file.
TEST(GradleRunTest, ResultFileReadingKeepsItsOrderAndErrors) {
  testsupport::TempDir dir("cindral-gradle");
  testsupport::WriteFile(dir.path() / "build.gradle", "");
  const std::string kTestNG71 = R"({"name": "org.testng:testng", "version": "7.1"})";
  const std::string kJunit = R"({"name": "org.junit.jupiter:junit-jupiter-api", "version": "5.9.0"})";
  using Lines = std::vector<std::string>;
  struct Case {
    std::string result;
    Lines frameworks, reporters, repos;
    std::string error;  // "" when it is read
  };
  const Case cases[] = {
      {R"({"a": {"repos": ["https://one.corp.example/"], "deps": {"x": )" + kTestNG71 + R"(}},
           "b": {"repos": ["https://two.corp.example/"]}, "a": {"repos": ["https://three.corp.example/"]}})",
       {}, {}, {"https://three.corp.example/", "https://two.corp.example/"}, ""},
      {R"({"p": {"deps": {"x": )" + kTestNG71 + R"(, "y": )" + kJunit +
           R"(, "x": {"name": "io.qameta.allure:allure-junit5", "version": "2.2"}}}})",
       {"junit5 -> 5.9.0"}, {"allure -> 2.2"}, {}, ""},
      {R"({"p": {"deps": {"x": )" + kTestNG71 + R"(, "y": )" + kJunit +
           R"(, "x": {"name": "org.testng:testng", "version": "7.8"}}}})",
       {"testng -> 7.8", "junit5 -> 5.9.0"}, {}, {}, ""},
      {R"({"p": {"repos": ["https://one.corp.example/"], "repos": null,
                 "deps": {"n": {"name": "a", "name": "org.testng:testng", "version": "1", "version": "2"}}},
           "q": null, "r": {"repos": [null], "deps": {"m": null, "o": {"name": null, "version": null}}},
           "s": {"deps": null}, "t": {}})",
       {"testng -> 2"}, {}, {}, ""},
      {"[]", {}, {}, {}, "analyze.json: not an object of projects"},
      {"null", {}, {}, {}, "analyze.json: not an object of projects"},
      {R"({"a": 1, "b": 2, "a": {}})", {}, {}, {}, "analyze.json: project b is not an object"},
      {R"({"a": {}, "b": {}, "a": 1})", {}, {}, {}, "analyze.json: project a is not an object"},
      {R"({"a": {"deps": [], "repos": {}}})", {}, {}, {}, "analyze.json: repos of a is not a list"},
      {R"({"a": {"repos": ["https://one.corp.example/", 1]}})", {}, {}, {}, "analyze.json: a repository is not a text"},
      {R"({"a": {"deps": []}})", {}, {}, {}, "analyze.json: deps of a is not an object"},
      {R"({"a": {"deps": {"n": [], "m": 1}}})", {}, {}, {}, "analyze.json: node n is not an object"},
      {R"({"a": {"deps": {"n": {"name": 1}}}})", {}, {}, {}, "analyze.json: a name is not a text"},
      {R"({"a": {"deps": {"n": {"name": "x", "version": false}}}})", {}, {}, {},
       "analyze.json: a version is not a text"},
      {R"({"a": {"deps": {"n": {"name": "x", "version": "1", "version": []}}}})", {}, {}, {},
       "analyze.json: a version is not a text"},
      {"{\"a\": {}", {}, {}, {},
       "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing object - "
       "unexpected end of input; expected '}'"},
      {std::string("{}") + '\0', {}, {}, {},
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - invalid "
       "literal; last read: '<U+0000>'; expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    ResultWriter runner(c.result);
    javaAnalyzer a(nullptr, runner);
    auto got = a.analyzeGradleProjects(core::Context::Background(), dir.str());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->testFrameworks, c.frameworks);
    EXPECT_EQ(got->testReporters, c.reporters);
    EXPECT_EQ(got->privateRepos, c.repos);
  }
}

// Short of memory at any allocation, the result file's reading leaves as
// std::bad_alloc, which the server answers 503; nothing else escapes it, and
// nothing ends the process.
TEST(GradleRunTest, ALackOfMemoryLeavesAsBadAllocWhereverItStrikes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limits this test sets";
#endif
  testsupport::TempDir dir("cindral-gradle");
  testsupport::WriteFile(dir.path() / "build.gradle", "");
  std::string result = "{";
  for (int p = 0; p < 200; ++p) {
    result += "\"p" + std::to_string(p) + R"(": {"repos": ["https://one.corp.example/"], "deps": {)";
    for (int d = 0; d < 100; ++d) {
      result += "\"org.x:y" + std::to_string(d) + R"(@1": {"name": "org.x:y", "version": "1", "parentIds": ["a"]},)";
    }
    result += R"("t": {"name": "org.testng:testng", "version": "7.8"}}},)";
  }
  result += R"("last": null})";
  ResultWriter runner(result);
  // Exit codes: those of ExitAfterStepsWhereBadAllocLeaves, 1 an error, 2
  // another result.
  EXPECT_EXIT(testsupport::ExitAfterStepsWhereBadAllocLeaves([&] {
                javaAnalyzer a(nullptr, runner);
                auto got = a.analyzeGradleProjects(core::Context::Background(), dir.str());
                if (!got) std::_Exit(1);
                const std::vector<std::string> frameworks{"testng -> 7.8"};
                if (got->testFrameworks != frameworks || got->privateRepos.size() != 200) std::_Exit(2);
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(GradleRunTest, LockFilesFillOrReplaceWhatTheRunLeftEmpty) {
  testsupport::TempDir dir("cindral-gradle");
  testsupport::WriteFile(dir.path() / "gradle.lockfile",
                         "# comment\norg.junit.jupiter:junit-jupiter-api:5.9.2=testCompileClasspath\n");
  testsupport::WriteFile(dir.path() / "buildscript-gradle.lockfile",
                         "org.testng:testng:7.8.0=classpath\ncom.epam.reportportal:agent-java-testng:5.2=classpath\n");
  struct Case {
    std::string result;  // "" for none written
    std::vector<std::string> frameworks, reporters;
  } cases[] = {
      // Frameworks but no reporter: the lock files' frameworks replace the run's.
      {R"({"p": {"deps": {"a": {"name": "org.junit.jupiter:junit-jupiter-api", "version": "5.10.0"}}}})",
       {"junit5 -> 5.9.2", "testng -> 7.8.0"},
       {"reportportal -> 5.2"}},
      // Both found: the lock files are not read.
      {R"({"p": {"deps": {"a": {"name": "org.junit.jupiter:junit-jupiter-api", "version": "5.10.0"},
                          "b": {"name": "com.aventstack.extentreports:extentreports", "version": "5.1.1"}}}})",
       {"junit5 -> 5.10.0"},
       {"extent -> 5.1.1"}},
      // No result file, and a result that is not JSON.
      {"", {"junit5 -> 5.9.2", "testng -> 7.8.0"}, {"reportportal -> 5.2"}},
      {"[1, 2", {"junit5 -> 5.9.2", "testng -> 7.8.0"}, {"reportportal -> 5.2"}},
  };
  for (const auto& c : cases) {
    ResultWriter runner(c.result);
    javaAnalyzer a(nullptr, runner);
    const auto& d = a.parseGradleDeps(core::Context::Background(), dir.str());
    EXPECT_EQ(d.testFrameworks, c.frameworks) << c.result;
    EXPECT_EQ(d.testReporters, c.reporters) << c.result;
  }
}

TEST(GradleRunTest, ARunPastItsLimitIsStoppedAndTheLockFilesAreRead) {
  testsupport::TempDir dir("cindral-gradle");
  testsupport::WriteFile(dir.path() / "build.gradle", "");
  testsupport::WriteFile(dir.path() / "gradle.lockfile", "org.junit.jupiter:junit-jupiter-api:5.9.2=testRuntimeClasspath\n");
  testsupport::FakeTools tools;
  tools.Add("gradle", "sleep 600");
  javaAnalyzer a(nullptr, cmdutils::SharedRunner(), core::kVersionProbeLimit, core::RunLimit{300});
  const auto& d = a.parseGradleDeps(core::Context::Background(), dir.str());
  EXPECT_EQ(d.testFrameworks, (std::vector<std::string>{"junit5 -> 5.9.2"}));
  ASSERT_EQ(tools.Calls().size(), 1u);
  EXPECT_EQ(tools.Calls()[0].args.at(3), "projects");
}

// The init script on a real Gradle: a two-project build resolving offline
// from a Maven repository on disc.
TEST(GradleInitScriptTest, ARealGradleWritesBothProjects) {
  testsupport::TempDir dir("cindral-gradle-real");
  testsupport::FakeTools none;  // keeps PATH as it is, with no fake added
  core::CommandOutput probe = cmdutils::SharedRunner().Run(core::Context::Background(), "gradle", {"-v"});
  if (probe.Err) GTEST_SKIP() << "no gradle on PATH";

  const fs::path repo = dir.path() / "repo";
  auto module = [&](const std::string& id, const std::string& deps) {
    const fs::path folder = repo / "org/example" / id / "1.0";
    testsupport::WriteFile(folder / (id + "-1.0.pom"),
                           "<project><modelVersion>4.0.0</modelVersion><groupId>org.example</groupId><artifactId>" +
                               id + "</artifactId><version>1.0</version>" + deps + "</project>\n");
    testsupport::WriteFile(folder / (id + "-1.0.jar"), "");
  };
  module("leaf", "");
  module("unit", "<dependencies><dependency><groupId>org.example</groupId><artifactId>leaf</artifactId>"
                 "<version>1.0</version></dependency></dependencies>");
  const fs::path build = dir.path() / "build";
  testsupport::WriteFile(build / "settings.gradle", "rootProject.name = 'top'\ninclude 'sub'\n");
  testsupport::WriteFile(build / "build.gradle",
                         "allprojects {\n  apply plugin: 'java'\n  repositories { maven { url '" + repo.string() +
                             "' } }\n  dependencies { testImplementation 'org.example:unit:1.0' }\n}\n");
  const fs::path script = dir.path() / "init.gradle";
  testsupport::WriteFile(script, std::string(kInitGradleScript));
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  core::CommandOutput run = cmdutils::SharedRunner().RunInDir(
      core::Context::Background(), build.string(), "gradle",
      {"--offline", "-q", "-I", script.string(), "projects", "-PdirName=" + out.string()}, kGradleRunLimit);
  ASSERT_FALSE(run.Err) << run.Err.Text() << "\n" << run.Stderr;
  auto json = nlohmann::json::parse(testsupport::ReadFile(out / "analyze.json"));
  for (const char* project : {"top", "sub"}) {
    ASSERT_TRUE(json.contains(project)) << json.dump();
    const auto& p = json[project];
    EXPECT_EQ(p["repos"].size(), 1u) << p.dump();
    EXPECT_NE(p["repos"][0].get<std::string>().find("repo"), std::string::npos) << p.dump();
    const auto& unit = p["deps"]["org.example:unit@1.0"];
    EXPECT_EQ(unit["name"], "org.example:unit") << p.dump();
    EXPECT_EQ(unit["version"], "1.0") << p.dump();
    EXPECT_EQ(unit["parentIds"], nlohmann::json::array({"root-node"})) << p.dump();
    EXPECT_EQ(p["deps"]["org.example:leaf@1.0"]["parentIds"], nlohmann::json::array({"org.example:unit@1.0"}))
        << p.dump();
  }
}

}  // namespace
}  // namespace cindral::analyzer::dependencies::java
