// "cindral analyze" end to end: the built binary on projects made here, with
// fake node and yarn on PATH and the stand-in service for the host checks and
// the demonstration job's validation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include "fakeservice/fakeservice.h"
#include "support/child_process.h"
#include "support/faketool.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "validate_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;
using testsupport::ReadFile;

bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

// The Value cell of the table row labelled label (its first line), or
// nothing when there is no such row.
std::optional<std::string> Row(const std::string& out, const std::string& label) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| " + label + " ")) continue;
    std::string value = line.substr(line.find(" | ") + 3);
    value = value.substr(0, value.rfind(" |"));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
  }
  return std::nullopt;
}

constexpr std::string_view kDemoJob =
    "\nversion: 0.1\nrunson: linux\n\npre:\n  - echo 'Demo Analyzer Job' > analyzer_output.txt\n\n"
    "uploadArtefacts:\n - name: Demo Artefacts\n   path:\n    - analyzer_output.txt\n";

// What the fake gradle's run of the init script writes: two projects.
constexpr std::string_view kGradleResult =
    R"({"app": {"repos": ["https://nexus.corp.example/repository/gradle/", "https://repo.maven.apache.org/maven2/",)"
    R"( "file:///x", null], "deps": {"org.junit.jupiter:junit-jupiter-api@5.10.0": {"name":)"
    R"( "org.junit.jupiter:junit-jupiter-api", "version": "5.10.0", "parentIds": ["root-node"]}}},)"
    R"( "lib": {"repos": ["https://nexus.corp.example/repository/gradle/"], "deps":)"
    R"( {"io.qameta.allure:allure-testng@2.24.0": {"name": "io.qameta.allure:allure-testng", "version": "2.24.0",)"
    R"( "parentIds": ["root-node"]}}}})";

constexpr std::string_view kNexus = "https://nexus.corp.example/repository/gradle/";

int Occurrences(const std::string& text, std::string_view part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AnalyzeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(tmp_.path() / "tmp");
    tools_.Add("node", "printf 'v20.11.1\\n'");
    tools_.Add("yarn", "printf '4.1.0\\n'");
  }
  void TearDown() override { svc_.Stop(); }

  fs::path Project() const { return tmp_.path() / "proj"; }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((Project() / rel).parent_path());
    std::ofstream(Project() / rel, std::ios::binary) << text;
  }
  void NodeProject() {
    Write("package.json",
          R"({"name":"proj","devDependencies":{"jest":"^29.7.0"},"engines":{"node":">=18"}})");
    Write("yarn.lock", "# yarn lockfile v1\n");
    Write("src/__tests__/a.test.js", "test('a', () => {});\n");
    Write("src/app.js",
          "const api = 'http://10.20.30.40:8080/api';\nconst other = \"https://203.0.113.9/x\";\n"
          "module.exports = { api, other };\n");
  }
  void PythonProject() {
    Write("main.py", "print('hi')\n");
    Write("tests/test_main.py", "def test_x():\n    pass\n");
  }

  // The C# fixture as the project, with a fake dotnet on PATH.
  void CSharpProject() {
    fs::copy(fs::path(CINDRAL_FIXTURES) / "analyze" / "csharp", Project(), fs::copy_options::recursive);
    tools_.Add("dotnet",
               "case \"$1\" in --version) printf '8.0.101\\r\\n' ;; "
               "nuget) printf 'NuGet Command Line\\n6.8.0.122\\n' ;; esac");
  }

  // The Maven fixture as the project, its imported list in a local
  // repository named by the user's Maven settings, fake java and mvn.
  void MavenProject() {
    fs::copy(fs::path(CINDRAL_FIXTURES) / "analyze" / "maven", Project(), fs::copy_options::recursive);
    const fs::path repo = tmp_.path() / "m2repo";
    testsupport::WriteFile(tmp_.path() / "home/.m2/settings.xml",
                           "<settings><localRepository>" + repo.string() + "</localRepository></settings>\n");
    testsupport::WriteFile(repo / "org/example/bom/1.0/bom-1.0.pom",
                           "<project><groupId>org.example</groupId><artifactId>bom</artifactId><version>1.0</version>"
                           "<dependencyManagement><dependencies><dependency><groupId>io.qameta.allure</groupId>"
                           "<artifactId>allure-junit5</artifactId><version>2.24.0</version></dependency>"
                           "</dependencies></dependencyManagement></project>\n");
    tools_.Add("java", "printf 'openjdk version \"17.0.9\" 2023-10-17\\n' >&2");
    tools_.Add("mvn", "printf 'Apache Maven 3.9.6'");
  }

  // A Gradle fixture as the project.
  void GradleProject(const std::string& name) {
    fs::copy(fs::path(CINDRAL_FIXTURES) / "analyze" / name, Project(), fs::copy_options::recursive);
  }
  // A fake gradle that checks its arguments, records the modes of the init
  // script and of its folder, prints a version framed by hyphen lines and
  // writes the result file of two projects into the -PdirName folder.
  void FakeGradle() {
    const std::string rule(60, '-');
    tools_.Add("gradle",
               "if [ \"$1\" = -v ]; then printf '%s\\nGradle 8.5\\n%s\\n' " + rule + " " + rule + "; exit 0; fi\n"
               "case \"$5\" in -PdirName=/*) dir=${5#-PdirName=} ;; *) echo \"bad arguments: $*\" >&2; exit 9 ;; esac\n"
               "if [ \"$1 $2 $4 $#\" != '-q -I projects 5' ] || [ \"$3\" != \"$dir/init.gradle\" ]; then\n"
               "  echo \"bad arguments: $*\" >&2; exit 9\nfi\n"
               "printf '%s %s\\n' \"$(stat -c %a \"$3\")\" \"$(stat -c %a \"$dir\")\" >>'" +
                   (tmp_.path() / "modes.txt").string() + "'\n"
               "cat >\"$dir/analyze.json\" <<'JSON'\n" + std::string(kGradleResult) + "\nJSON\n");
  }

  // Runs "cindral analyze -t <target>" from cwd (the test's folder when empty).
  RunResult Analyze(std::vector<std::string> extra, const std::string& target = "proj", const fs::path& cwd = {}) {
    return RunProgram(Args(std::move(extra), target), cwd.empty() ? tmp_.str() : cwd.string(), Env());
  }
  std::vector<std::string> Args(std::vector<std::string> extra, const std::string& target = "proj") {
    std::vector<std::string> args = {CINDRAL_BINARY, "analyze", "-t", target};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::map<std::string, std::string> Env() {
    return {{"CI", "true"},
            {"HOME", (tmp_.path() / "home").string()},
            {"TMPDIR", (tmp_.path() / "tmp").string()},
            {"CINDRAL_TEST_SERVICE_URL", svc_.BaseURL()},
            {"CINDRAL_WAIT_SCALE", "0.001"},
            {"BRS_ENV!", ""},
            {"BRS_LOGFILE!", ""},
            {"BRS_YML_CONFIG_FILE!", ""},
            {"BRS_NO_TRACK!", ""},
            {"BRISEL_CONCURRENCY!", ""}};
  }

  fakeservice::FakeService svc_;
  testsupport::TempDir tmp_{"cindral-analyze-e2e"};
  testsupport::FakeTools tools_;
};

TEST_F(AnalyzeTest, ANodeProjectWithTheLocalResolver) {
  NodeProject();
  auto r = Analyze({"--local-resolver"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Primary Language"), "JavaScript") << r.out;
  EXPECT_EQ(Row(r.out, "Runtime Version"), "v20.11.1") << r.out;
  EXPECT_TRUE(Has(r.out, "| Engine >=18")) << r.out;
  EXPECT_EQ(Row(r.out, "Package Manager"), "yarn") << r.out;
  EXPECT_EQ(Row(r.out, "Package Manager Version"), "4.1.0") << r.out;
  EXPECT_EQ(Row(r.out, "Test Frameworks"), "jest@^29.7.0") << r.out;
  EXPECT_EQ(Row(r.out, "Private Registry"), "N/A") << r.out;
  EXPECT_EQ(Row(r.out, "Private Endpoints"), "10.20.30.40, 203.0.113.9") << r.out;
  EXPECT_EQ(Row(r.out, "Inaccessible URLs"), "N/A") << r.out;
  EXPECT_EQ(Row(r.out, "External Reporters"), std::nullopt) << r.out;
  // The tree follows the table: its title, then the test file by base name.
  auto table = r.out.find("Cindral Analyzer");
  auto title = r.out.find("\x1b[1;4;91m\nTest Files Tree\n\x1b[0m\n");
  ASSERT_NE(table, std::string::npos) << r.out;
  ASSERT_NE(title, std::string::npos) << r.out;
  EXPECT_LT(table, title);
  EXPECT_TRUE(Has(r.out.substr(title), "└── __tests__\n")) << r.out;
  EXPECT_TRUE(Has(r.out.substr(title), "└── a.test.js\n")) << r.out;
  EXPECT_TRUE(svc_.Requests().empty()) << "the local resolver asks the service nothing";
  // Without "remote" nothing is written into the project.
  EXPECT_FALSE(fs::exists(Project() / ".cindral"));

  r = Analyze({"--local-resolver", "--hide-file-tree"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Primary Language"), "JavaScript") << r.out;
  EXPECT_FALSE(Has(r.out, "Test Files Tree")) << r.out;
  EXPECT_FALSE(Has(r.out, "a.test.js")) << r.out;
}

// The walk shares the archive's ignore rules: a rule with many stars that
// fails only at its end is answered at once, and the analysis ends (the guard
// only catches a hang).
TEST_F(AnalyzeTest, ManyStarIgnoreRuleDoesNotStallTheWalk) {
  NodeProject();
  std::string rule;
  for (int i = 0; i < 16; ++i) rule += "*a";
  Write(".gitignore", rule + "*b\n");
  Write("src/" + std::string(60, 'a') + ".js", "module.exports = 1;\n");
  ChildProcess child(Args({"--local-resolver"}), tmp_.str(), Env());
  ASSERT_TRUE(child.Started());
  auto r = child.WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(r) << "the analysis did not end: " << child.OutputSoFar();
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_EQ(Row(r->out, "Primary Language"), "JavaScript") << r->out;
}

TEST_F(AnalyzeTest, TheServiceChecksEveryURLWithTheUsersCredentials) {
  NodeProject();
  svc_.Set("GET", "/reception/api/verifyURLs",
           Reply(200, R"({"status":"success","data":{"analyzed":[{"url":"x","hostName":"intranet.corp.example",)"
                      R"("isPrivate":true,"isInAccessible":true}]}})"));
  auto r = Analyze({"-u", "e2e-user", "-k", "e2e-key"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Private Endpoints"), "intranet.corp.example") << r.out;
  EXPECT_EQ(Row(r.out, "Inaccessible URLs"), "intranet.corp.example") << r.out;
  const auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), 2u) << "one check per distinct URL";
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.path, "/reception/api/verifyURLs");
    EXPECT_EQ(q.BasicAuth(), std::make_pair(std::string("e2e-user"), std::string("e2e-key")));
  }
}

TEST_F(AnalyzeTest, UnsupportedOrMissingLanguagesFailTheCommand) {
  PythonProject();
  auto r = Analyze({"--local-resolver"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "Analyzer currently does not support language Python")) << r.out;
  EXPECT_TRUE(Has(r.out, "error while running analyze Unsupported Language")) << r.out;
  EXPECT_FALSE(Has(r.out, "Cindral Analyzer")) << r.out;

  fs::remove_all(Project());
  Write("docs/README.md", "# Nothing to run here\n");
  r = Analyze({"--local-resolver"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "No language detected")) << r.out;
  EXPECT_FALSE(Has(r.out, "Cindral Analyzer")) << r.out;
}

constexpr std::string_view kShopModule = "Module: \x1b[1morg.example:shop:1.0.0\x1b[0m -> [maven.compiler.release: 17";

TEST_F(AnalyzeTest, AMavenProject) {
  MavenProject();
  auto r = Analyze({"-u", "e2e-user", "-k", "e2e-key"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Primary Language"), "Java") << r.out;
  EXPECT_EQ(Row(r.out, "Build Tool"), "maven") << r.out;
  EXPECT_EQ(Row(r.out, "Build Tool Version"), "Apache Maven 3.9.6") << r.out;
  EXPECT_TRUE(Has(r.out, "junit5 -> org.junit.jupiter:junit-jupiter-api:5.10.0")) << r.out;
  // The table wraps the cell; the result file below holds the exact lines.
  EXPECT_TRUE(Has(r.out, "testng ->")) << r.out;
  EXPECT_TRUE(Has(r.out, "org.testng:testng:7.8.0")) << r.out;
  EXPECT_EQ(Row(r.out, "External Reporters"), "allure -> io.qameta.allure:allure-junit5:2.24.0") << r.out;
  EXPECT_EQ(Row(r.out, "Private Repository"), "https://user:xxxxx@nexus.corp.example:8443/repository/maven/")
      << r.out;
  EXPECT_FALSE(Has(r.out, "s3cret")) << r.out;
  auto runtime = Row(r.out, "Runtime Version");
  ASSERT_TRUE(runtime) << r.out;
  EXPECT_TRUE(runtime->starts_with("openjdk version \"17.0.9\" 2023-10-17")) << r.out;
  EXPECT_TRUE(Has(r.out, std::string(kShopModule))) << r.out;
  EXPECT_TRUE(Has(r.out, "CartTest.java")) << r.out;
  EXPECT_TRUE(Has(r.out, "PriceTests.java")) << r.out;
  // One run of each tool: the POM files are read once for all four needs.
  int mvn = 0;
  for (const auto& call : tools_.Calls()) mvn += call.name == "mvn";
  EXPECT_EQ(mvn, 1);
}

TEST_F(AnalyzeTest, MavenProjectsAtTheirEdges) {
  tools_.Add("mvn", "printf 'Apache Maven 3.9.6'");
  tools_.Add("java", "printf 'openjdk 21' >&2");
  Write("src/test/java/x/AppTest.java", "class AppTest {}\n");
  Write("build.gradle", "plugins { id 'java' }\n");
  // Its own parent, and a module leading back to itself: the walk ends.
  Write("pom.xml",
        "<project><parent><groupId>g</groupId><artifactId>a</artifactId><version>1</version>"
        "<relativePath>pom.xml</relativePath></parent><groupId>g</groupId><artifactId>a</artifactId>"
        "<version>1</version><modules><module>.</module></modules></project>\n");
  auto r = Analyze({"--local-resolver"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Build Tool"), "maven") << "pom.xml beside build.gradle: " << r.out;

  // No java at all: the runtime is unknown.
  tools_.Remove("java");
  auto env = Env();
  env["PATH"] = tools_.Bin().string();
  r = RunProgram(Args({"--local-resolver"}), tmp_.str(), env);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Runtime Version"), "Unknown") << r.out;

  Write("pom.xml", "<project><groupId>g</groupId>\n");
  r = Analyze({"--local-resolver"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "failed to parse POM: xml decode error: ")) << r.out;

  // An external entity is never read.
  testsupport::WriteFile(tmp_.path() / "secret.txt", "TOP-SECRET-TEXT\n");
  Write("pom.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE project [<!ENTITY x SYSTEM \"file://" +
                       (tmp_.path() / "secret.txt").string() +
                       "\">]>\n<project><groupId>&x;</groupId><artifactId>a</artifactId><version>1</version></project>\n");
  r = Analyze({"--local-resolver"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "failed to parse POM: xml decode error: ")) << r.out;
  EXPECT_FALSE(Has(r.out, "TOP-SECRET-TEXT")) << r.out;
}

// Generated project files that once took minutes or the whole stack: ten
// levels of ten properties, each naming all ten of the next level (the
// version alone would expand to 10^10 characters), and a parent chain of
// 3,000 documents in the local repository.
TEST_F(AnalyzeTest, HostileMavenProjectsEndPromptly) {
  tools_.Add("mvn", "printf 'Apache Maven 3.9.6'");
  tools_.Add("java", "printf 'openjdk 21' >&2");
  Write("src/test/java/x/AppTest.java", "class AppTest {}\n");
  std::string props;
  for (int level = 0; level < 10; ++level) {
    for (int i = 0; i < 10; ++i) {
      std::string value;
      for (int j = 0; j < 10; ++j) value += level == 9 ? "v" : "${p" + std::to_string(level + 1) + "_" + std::to_string(j) + "}";
      const std::string name = "p" + std::to_string(level) + "_" + std::to_string(i);
      props += "<" + name + ">" + value + "</" + name + ">";
    }
  }
  Write("pom.xml", "<project><groupId>g</groupId><artifactId>a</artifactId><version>${p0_0}</version><properties>" +
                       props + "</properties></project>\n");
  auto r = Analyze({"--local-resolver"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Build Tool"), "maven") << r.out;

  const fs::path repo = tmp_.path() / "m2repo";
  testsupport::WriteFile(tmp_.path() / "home/.m2/settings.xml",
                         "<settings><localRepository>" + repo.string() + "</localRepository></settings>\n");
  auto chain = [&](int length) {
    for (int i = 1; i <= length; ++i) {
      const std::string id = "p" + std::to_string(i);
      const std::string parent = i < length ? "<parent><groupId>g</groupId><artifactId>p" + std::to_string(i + 1) +
                                                  "</artifactId><version>1</version></parent>"
                                            : "";
      testsupport::WriteFile(repo / "g" / id / "1" / (id + "-1.pom"),
                             "<project>" + parent + "<groupId>g</groupId><artifactId>" + id +
                                 "</artifactId><version>1</version></project>\n");
    }
    Write("pom.xml", "<project><parent><groupId>g</groupId><artifactId>p1</artifactId><version>1</version>"
                     "<relativePath>none</relativePath></parent><artifactId>a</artifactId></project>\n");
  };
  chain(100);
  r = Analyze({"--local-resolver"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Build Tool"), "maven") << r.out;
  chain(3000);
  r = Analyze({"--local-resolver"});
  EXPECT_TRUE(Has(r.out, "parent or import chain too deep: more than 256 documents")) << r.out;
}

TEST_F(AnalyzeTest, AKotlinGradleBuild) {
  GradleProject("gradle-kotlin");
  FakeGradle();
  auto r = Analyze({"-u", "e2e-user", "-k", "e2e-key"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Primary Language"), "Java") << r.out;
  EXPECT_EQ(Row(r.out, "Build Tool"), "gradle") << r.out;
  EXPECT_EQ(Row(r.out, "Build Tool Version"), "Gradle 8.5") << r.out;
  EXPECT_EQ(Row(r.out, "Test Frameworks"), "junit5 -> 5.10.0") << r.out;
  EXPECT_EQ(Row(r.out, "External Reporters"), "allure -> 2.24.0") << r.out;
  EXPECT_EQ(Occurrences(r.out, kNexus), 2) << r.out;
  EXPECT_TRUE(Has(r.out, "AppTest.java")) << r.out;
  // The script and its folder were ours alone, and nothing is left behind.
  EXPECT_EQ(ReadFile(tmp_.path() / "modes.txt"), "600 700\n");
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path() / "tmp")) {
    EXPECT_NE(e.path().filename(), "init.gradle") << e.path();
    EXPECT_NE(e.path().filename(), "analyze.json") << e.path();
    EXPECT_FALSE(e.path().filename().string().starts_with("cindral-gradle")) << e.path();
  }
  // One version probe and one run of the script for the whole analysis.
  std::vector<std::string> firsts;
  for (const auto& call : tools_.Calls())
    if (call.name == "gradle") firsts.push_back(call.args.at(0));
  EXPECT_EQ(firsts, (std::vector<std::string>{"-v", "-q"}));
  for (const auto& call : tools_.Calls()) {
    if (call.name == "gradle" && call.args.at(0) == "-q") {
      EXPECT_EQ(call.cwd, fs::canonical(Project()).string());
    }
  }
}

TEST_F(AnalyzeTest, TheGradleWrapperRunsByItsFullPathInTheProject) {
  GradleProject("gradle-kotlin");
  const fs::path log = tmp_.path() / "wrapper.log";
  Write("gradlew", "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$(cat /proc/$$/comm)\" \"$0\" \"$(pwd -P)\" \"$1\" >>'" +
                       log.string() + "'\n[ \"$1\" = -v ] && printf 'Gradle 8.6\\n'\nexit 0\n");
  fs::permissions(Project() / "gradlew", fs::perms::owner_all);
  FakeGradle();
  auto r = Analyze({"--local-resolver"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Build Tool Version"), "Gradle 8.6") << r.out;
  const std::string wrapper = fs::canonical(Project() / "gradlew").string();
  const std::string project = fs::canonical(Project()).string();
  // The probe starts the wrapper itself by its full path; the analysis run
  // goes through /bin/sh in the project folder.
  EXPECT_EQ(ReadFile(log), "gradlew|" + wrapper + "|" + tmp_.str() + "|-v\n" + "sh|" + wrapper + "|" + project + "|-q\n");
  for (const auto& call : tools_.Calls()) EXPECT_NE(call.name, "gradle");
}

TEST_F(AnalyzeTest, AGradleFileInTheProjectIsNeverStarted) {
  GradleProject("gradle-kotlin");
  const fs::path marker = tmp_.path() / "started";
  Write("gradle", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(Project() / "gradle", fs::perms::owner_all);
  auto env = Env();
  env["PATH"] = ".:bin";
  auto r = RunProgram(Args({"--local-resolver"}, "."), Project().string(), env);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(Row(r.out, "Build Tool"), "gradle") << r.out;
  EXPECT_EQ(Row(r.out, "Test Frameworks"), "N/A") << r.out;
}

TEST_F(AnalyzeTest, WithoutGradleTheLockFilesAnswer) {
  GradleProject("gradle-kotlin");
  auto env = Env();
  env["PATH"] = tools_.Bin().string();  // no gradle, no java
  Write("gradle.lockfile", "# locked\norg.junit.jupiter:junit-jupiter-api:5.9.2=testCompileClasspath\n");
  auto r = RunProgram(Args({"--local-resolver"}), tmp_.str(), env);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Test Frameworks"), "junit5 -> 5.9.2") << r.out;
  EXPECT_EQ(Row(r.out, "Runtime Version"), "Unknown") << r.out;

  fs::remove(Project() / "gradle.lockfile");
  r = RunProgram(Args({"--local-resolver"}), tmp_.str(), env);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Row(r.out, "Test Frameworks"), "N/A") << r.out;
  EXPECT_EQ(Row(r.out, "Private Repository"), "N/A") << r.out;
  EXPECT_EQ(Row(r.out, "External Reporters"), std::nullopt) << "the report leaves an empty reporter list out: " << r.out;
}

class AnalyzeRemoteTest : public AnalyzeTest {
 protected:
  void SetUp() override {
    AnalyzeTest::SetUp();
    SetValidateRoutes(svc_);
  }
  RunResult Remote() { return Analyze({"--remote", "--validate", "--local-resolver", "-u", "e2e-user", "-k", "e2e-key"}); }
};

TEST_F(AnalyzeRemoteTest, TheDemoJobCarriesTheResultAndValidates) {
  NodeProject();
  fs::create_directories(Project() / ".cindral");
  std::ofstream(Project() / ".cindral" / "cindral_demo.yml") << "an older, longer file that is replaced entirely\n";
  auto r = Remote();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Running demo job!")) << r.out;
  EXPECT_TRUE(Has(r.out, kValidatedLine)) << r.out;
  EXPECT_LT(r.out.find("Running demo job!"), r.out.find(kValidatedLine));

  const fs::path job = Project() / ".cindral" / "cindral_demo.yml";
  EXPECT_EQ(ReadFile(job), kDemoJob);
  struct stat st {};
  ASSERT_EQ(::stat(job.c_str(), &st), 0);
  const fs::path result = Project() / ".cindral" / "analyze_result.json";
  ASSERT_EQ(::stat(result.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto json = nlohmann::json::parse(ReadFile(result));
  EXPECT_EQ(json.size(), 11u) << json.dump();
  EXPECT_EQ(json["packageManager"], "yarn");
  EXPECT_EQ(json["language"], "JavaScript");
  EXPECT_TRUE(json["langStat"].is_null());
}

TEST_F(AnalyzeRemoteTest, ACSharpProjectWritesItsResult) {
  CSharpProject();
  auto check = [&](const RunResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "Cindral Analyzer")) << r.out;
    // The title and the header, and no rows for C#.
    EXPECT_TRUE(Has(r.out, "| ITEM |   VALUE   |\n+------+-----------+\n")) << r.out;
    std::istringstream lines(r.out);
    int cells = 0;
    for (std::string line; std::getline(lines, line);) cells += line.starts_with("| ");
    EXPECT_EQ(cells, 2) << r.out;
    EXPECT_TRUE(Has(r.out, kValidatedLine)) << r.out;

    const fs::path result = Project() / ".cindral" / "analyze_result.json";
    struct stat st {};
    ASSERT_EQ(::stat(result.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    auto json = nlohmann::json::parse(ReadFile(result));
    EXPECT_EQ(json["language"], "C#");
    EXPECT_EQ(json["runtimeVersion"], "8.0.101\r");
    EXPECT_EQ(json["packageManager"], "nuget");
    EXPECT_EQ(json["packageManagerVersion"], "6.8.0.122");
    EXPECT_EQ(json["testFrameworks"], nlohmann::json::array({"nunit -> NUnit3TestAdapter"}));
    EXPECT_EQ(json["externalReporters"], nlohmann::json::array({"extent -> ExtentReports"}));
    EXPECT_EQ(json["privateRegistry"], nlohmann::json::array());
    std::set<std::string> names;
    for (const auto& f : json["testFiles"]) names.insert(fs::path(f.get<std::string>()).filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"CalcMsTest.cs", "CalcTests.cs", "ParserTests.cs"})) << json.dump();
  };
  // Host checks at the stand-in: no local resolver.
  check(Analyze({"--remote", "--validate", "-u", "e2e-user", "-k", "e2e-key"}));
  // Started from an empty sibling folder: the same lists.
  fs::create_directories(tmp_.path() / "sibling");
  fs::remove_all(Project() / ".cindral");
  check(Analyze({"--remote", "--validate", "-u", "e2e-user", "-k", "e2e-key"}, "../proj", tmp_.path() / "sibling"));
}

TEST_F(AnalyzeRemoteTest, AMavenProjectWritesItsResult) {
  MavenProject();
  auto r = Analyze({"--remote", "--validate", "-u", "e2e-user", "-k", "e2e-key"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kValidatedLine)) << r.out;
  const std::string text = ReadFile(Project() / ".cindral" / "analyze_result.json");
  EXPECT_FALSE(Has(text, "s3cret")) << text;
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["language"], "Java");
  EXPECT_EQ(json["packageManager"], "maven");
  EXPECT_EQ(json["packageManagerVersion"], "Apache Maven 3.9.6");
  std::set<std::string> frameworks(json["testFrameworks"].begin(), json["testFrameworks"].end());
  EXPECT_EQ(frameworks, (std::set<std::string>{"junit5 -> org.junit.jupiter:junit-jupiter-api:5.10.0",
                                               "testng -> org.testng:testng:7.8.0"}));
  EXPECT_EQ(json["externalReporters"], nlohmann::json::array({"allure -> io.qameta.allure:allure-junit5:2.24.0"}));
  EXPECT_EQ(json["privateRegistry"],
            nlohmann::json::array({"https://user:xxxxx@nexus.corp.example:8443/repository/maven/"}));
  const std::string runtime = json["runtimeVersion"];
  EXPECT_TRUE(runtime.starts_with("openjdk version \"17.0.9\" 2023-10-17\n\n" + std::string(kShopModule)))
      << runtime;
  std::set<std::string> names;
  for (const auto& f : json["testFiles"]) names.insert(fs::path(f.get<std::string>()).filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"CartTest.java", "PriceTests.java"})) << json.dump();
}

TEST_F(AnalyzeRemoteTest, AGroovyGradleBuildWritesItsResult) {
  GradleProject("gradle-groovy");
  FakeGradle();
  auto r = Analyze({"--remote", "--validate", "-u", "e2e-user", "-k", "e2e-key"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kValidatedLine)) << r.out;
  // No rows for Groovy: the title and the header only.
  std::istringstream lines(r.out);
  int cells = 0;
  for (std::string line; std::getline(lines, line);) cells += line.starts_with("| ");
  EXPECT_EQ(cells, 2) << r.out;
  auto json = nlohmann::json::parse(ReadFile(Project() / ".cindral" / "analyze_result.json"));
  EXPECT_EQ(json["language"], "Groovy");
  EXPECT_EQ(json["packageManager"], "gradle");
  EXPECT_EQ(json["packageManagerVersion"], "Gradle 8.5\n");
  EXPECT_EQ(json["testFrameworks"], nlohmann::json::array({"junit5 -> 5.10.0"}));
  EXPECT_EQ(json["externalReporters"], nlohmann::json::array({"allure -> 2.24.0"}));
  EXPECT_EQ(json["privateRegistry"], nlohmann::json::array({kNexus, kNexus}));
}

TEST_F(AnalyzeRemoteTest, AWorkFolderThatIsAFileSendsTheJobToAPrivateFolder) {
  NodeProject();
  std::ofstream(Project() / ".cindral") << "not a folder\n";
  auto r = Remote();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kValidatedLine)) << r.out;
  EXPECT_TRUE(Has(r.out, "error while writing analyze results to file")) << r.out;
  EXPECT_EQ(ReadFile(Project() / ".cindral"), "not a folder\n");

  // The fallback: a folder of its own under the temporary folder, 0700.
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(tmp_.path() / "tmp")) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(made[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((made[0] / "cindral_demo.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(made[0] / "cindral_demo.yml"), kDemoJob);
  EXPECT_FALSE(fs::exists(made[0] / "analyze_result.json"));
}

TEST_F(AnalyzeRemoteTest, AFailedAnalysisStillRunsTheDemoJobButFails) {
  PythonProject();
  auto r = Remote();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "error while running analyze Unsupported Language")) << r.out;
  EXPECT_TRUE(Has(r.out, kValidatedLine)) << r.out;
  EXPECT_TRUE(fs::exists(Project() / ".cindral" / "cindral_demo.yml"));
  EXPECT_FALSE(fs::exists(Project() / ".cindral" / "analyze_result.json"));
}

}  // namespace
}  // namespace cindral::testing
