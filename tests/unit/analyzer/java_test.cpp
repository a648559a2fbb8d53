// The Java analyser's tables and its Maven details: classification of
// dependencies, report lines, private repositories, compiler properties and
// the build tool's version text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "analyzer/dependencies/java/java.h"
#include "analyzer/dependencies/java/tables.h"
#include "analyzer/errs/errs.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace cindral::analyzer::dependencies::java {
namespace {

namespace fs = std::filesystem;

TEST(JavaTablesTest, FindDep) {
  struct Case {
    std::string text;
    bool cut;
    std::string key, kind;
  } cases[] = {
      {"org.example:junit:1.0", true, "junit4", "framework"},  // the artifact id alone counts
      {"org.junit.jupiter:junit-jupiter-api:5.9.2", true, "junit5", "framework"},
      {"io.cucumber:cucumber-junit:7.0", true, "junit4", "framework"},  // first key in table order
      {"io.cucumber:cucumber-testng:7.0", true, "cucumber", "framework"},
      {"org.testng:testng", false, "testng", "framework"},
      {"org.testng:testng", true, "", ""},  // cut to "org.testng": no artifact id
      {"io.qameta.allure:allure-testng:2.24.0", true, "allure", "reporter"},
      {"com.aventstack.extentreports:extentreports:5.1.1", true, "extent", "reporter"},
      {"com.epam.reportportal:agent-java-testng:5.2", true, "reportportal", "reporter"},
      {"ioXqameta.allure:allure-testng:2.24.0", true, "", ""},  // the dots are literal
      {"org.slf4j:slf4j-api:2.0.9", true, "", ""},
  };
  for (const auto& c : cases) {
    auto [key, kind] = findDep(c.text, c.cut);
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(kind, c.kind) << c.text;
  }
  EXPECT_EQ(publicMavenHosts().size(), 36u);
  for (const char* host : {"repo.maven.apache.org", "repo1.maven.org", "plugins.gradle.org", "maven.google.com",
                           "repo.spring.io", "oss.sonatype.org", "jitpack.io"}) {
    EXPECT_TRUE(publicMavenHosts().contains(host)) << host;
  }
}

TEST(JavaTablesTest, ParseMavenDepsKeepsTheFirstOfEachKeyFromRootRecords) {
  std::vector<depparser::types::Dependency> records = {
      {"g:a:1", true, {"org.slf4j:slf4j-api:2", "org.junit.jupiter:junit-jupiter-api:5.9.2", "org.junit.jupiter:junit-jupiter-engine:5.9.3"}},
      {"x:lib:1", false, {"org.testng:testng:7.8.0"}},
      {"g:m:1", true, {"org.junit.jupiter:junit-jupiter:5.10.0", "io.qameta.allure:allure-testng:2.24.0"}},
  };
  auto [frameworks, reporters, roots] = parseMavenDeps(records);
  EXPECT_EQ(frameworks, (std::vector<std::string>{"junit5 -> org.junit.jupiter:junit-jupiter-api:5.9.2"}));
  EXPECT_EQ(reporters, (std::vector<std::string>{"allure -> io.qameta.allure:allure-testng:2.24.0"}));
  EXPECT_EQ(roots, (std::vector<std::string>{"g:a:1", "g:m:1"}));
}

TEST(JavaGradleTest, VersionTextAndWrapper) {
  const std::string rule(60, '-');
  EXPECT_EQ(trimGradleVersion("\r\n" + rule + "\r\nGradle 8.5\r\n" + rule + "\r\n\r\nBuild time: x\r\n"),
            "\nGradle 8.5\n\nBuild time: x\n");
  EXPECT_EQ(trimGradleVersion(rule + "-\nkept\n"), rule + "-\nkept\n");

  testsupport::TempDir dir("cindral-java");
  EXPECT_EQ(getGradleBinary(dir.str()), "gradle");
  testsupport::WriteFile(dir.path() / "gradlew", "#!/bin/sh\n");
  EXPECT_EQ(getGradleBinary(dir.str()), "gradlew");
}

class FixedRunner : public core::CommandRunner {
 public:
  core::CommandOutput RunWithin(const core::Context&, core::RunLimit, const std::string&, const std::string& program,
                                const std::vector<std::string>&) override {
    if (program == "java") return {"", "openjdk version \"17.0.9\"\n", nullptr};
    return {"Apache Maven 3.9.6\n", "", nullptr};
  }
};

TEST(JavaAnalyzerTest, MavenDetailsRepositoriesAndModules) {
  testsupport::TempDir dir("cindral-java");
  testsupport::ScopedEnv home("HOME", dir.str());
  testsupport::WriteFile(
      dir.path() / "pom.xml",
      "<project><groupId>g</groupId><artifactId>a</artifactId><version>1</version>"
      "<properties><v>11</v><maven.compiler.source>${v}</maven.compiler.source>"
      "<maven.compiler.target>${v}</maven.compiler.target></properties><repositories>"
      "<repository><url>https://user:s3cret@nexus.corp.example:8443/maven/</url></repository>"
      "<repository><url>https://repo.maven.apache.org:443/maven2/</url></repository>"
      "<repository><url>https://repo1.maven.org/maven2/</url></repository>"
      "<repository><url>file:///opt/repo</url></repository>"
      "<repository><url>repo.example/no-scheme</url></repository>"
      "</repositories><dependencies><dependency><groupId>junit</groupId><artifactId>junit</artifactId>"
      "<version>4.13.2</version></dependency></dependencies></project>");
  FixedRunner runner;
  javaAnalyzer a(nullptr, runner);
  auto r = a.Analyze(core::Context::Background(), dir.str(), "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->PackageManager, "maven");
  EXPECT_EQ(r->PackageManagerVersion, "Apache Maven 3.9.6\n");
  EXPECT_EQ(r->RuntimeVersion,
            "openjdk version \"17.0.9\"\n\nModule: \x1b[1mg:a:1\x1b[0m -> [maven.compiler.target: 11\n"
            "maven.compiler.source: 11\n]\n");
  EXPECT_EQ(r->TestFrameworks, (std::vector<std::string>{"junit4 -> junit:junit:4.13.2"}));
  EXPECT_EQ(r->ExternalReporters, std::nullopt) << "no reporter found: null, not an empty list";
  // A public host with an explicit port is private; the password is hidden.
  EXPECT_EQ(r->PrivateRegistry, (std::vector<std::string>{"https://user:xxxxx@nexus.corp.example:8443/maven/",
                                                          "https://repo.maven.apache.org:443/maven2/"}));

  // A broken pom.xml fails the analysis and is not kept: mended, it is read.
  testsupport::WriteFile(dir.path() / "sub/pom.xml", "<project>");
  testsupport::WriteFile(dir.path() / "sub/build.gradle", "");
  r = a.Analyze(core::Context::Background(), (dir.path() / "sub").string(), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to parse POM: xml decode error: ")) << r.error().Text();
  testsupport::WriteFile(dir.path() / "sub/pom.xml", "<project/>");
  r = a.Analyze(core::Context::Background(), (dir.path() / "sub").string(), "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->PackageManager, "maven") << "pom.xml beside build.gradle is Maven";

  auto none = a.DetectPackageManager(core::Context::Background(), (dir.path() / "nothing").string());
  ASSERT_FALSE(none);
  EXPECT_TRUE(::cindral::errs::Is(none.error(), errs::ErrNoPackageManagerDetected));
  auto other = a.DetectTestFramework(core::Context::Background(), "ant", dir.str());
  ASSERT_FALSE(other);
  EXPECT_TRUE(::cindral::errs::Is(other.error(), errs::ErrUnsupportedFeature));
}

}  // namespace
}  // namespace cindral::analyzer::dependencies::java
