// Version-0.3 Maven projects through `cindral serve`: POST /v1/discover
// fetches the Java engine once into the project, adds the fat-jar profile to
// a copy of the POM, runs the Maven build with the job file's flags (fake
// "mvn") and the engine over the two jars it made (fake "java"), and GET
// /v1/env runs the engine's scan. The project's folder holds a blank and a
// ";", which must reach both tools unchanged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "serve_support.h"
#include "support/faketool.h"
#include "support/files.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

const fs::path kMavenCase = fs::path(CINDRAL_FIXTURES) / "discovery" / "v3_maven";
const fs::path kEngineTree = fs::path(CINDRAL_FIXTURES) / "discovery" / "v3_engine" / "output.json";
constexpr const char* kRange = "/tovald/v1.0/asset-version/taskwell-java-8";
constexpr const char* kEngineLink = "/cindral/java-runner/v2.0/taskwell-java-8-2.1.0.jar";
constexpr const char* kEngineName = "taskwell-java-8-2.1.0.jar";
constexpr const char* kEngineBody = "PK engine";

// The job record of the requests: Java 8, flags with options the build must
// drop, and a discovery flag naming a variable of the job's environment.
constexpr const char* kDiscoverBody = R"({"yamlConfig":{"version":"0.3","project":{"id":"p1"},
  "runtime":[{"language":"Java","version":"1.8"}],
  "framework":{"name":"maven/junit5","flags":["-P ci -DskipITs=true","-f other.xml -X","--file=x.xml"],
               "discoveryFlags":["-Dbrowser=${BROWSER}"]},
  "env":{"BROWSER":"chrome"}},"localEnv":{}})";

class MavenV3Test : public ServeTestBase {
 protected:
  void SetUp() override {
    ServeTestBase::SetUp();
    svc_.Set("GET", "/tovald/v1.0/project/p1",
             fakeservice::Reply(200, R"({"status":"success","data":{"id":"p1","name":"Shop","type":"custom"}})"));
    svc_.Set("GET", kRange, fakeservice::Reply(200, R"({"name":"taskwell-java-8","min":"1.0.0","max":"2.1.0"})"));
    svc_.Set("GET", "/tovald/v1.0/asset-version/taskwell-java",
             fakeservice::Reply(200, R"({"name":"taskwell-java","min":"1.0.0","max":"3.0.0"})"));
    svc_.Set("GET", kEngineLink, fakeservice::Reply(200, kEngineBody));
    fs::create_directories(code_);
    fs::copy_file(kMavenCase / "pom.xml", code_ / "pom.xml");
    // The build keeps a copy of the POM it was given and makes the two jars
    // (a third when asked to); the engine writes its tree or its scan.
    tools_.Add("mvn", "case \"$1\" in\n"
                      "  -v) printf 'Apache Maven 3.9.6 (abc)\\n';;\n"
                      "  clean) cp \"${6#-f=}\" \"$FAKETOOL_DIR/built-pom.xml\"\n"
                      "         mkdir -p target && : > target/app-jar-with-dependencies.jar && : > target/app-tests.jar\n"
                      "         [ -f \"$FAKETOOL_DIR/third-jar\" ] && : > target/own-jar-with-dependencies.jar;;\n"
                      "esac");
    tools_.Add("java", "case \"$3\" in\n"
                       "  -parse) out=\"${4#--output-file=}\"; mkdir -p \"${out%/*}\" && cp '" +
                           kEngineTree.string() +
                           "' \"$out\";;\n"
                           "  -scan) [ -f \"$FAKETOOL_DIR/scan-fails\" ] && exit 1\n"
                           "         cat \"$FAKETOOL_DIR/env.json\" > \"$5\";;\n"
                           "esac");
  }

  httplib::Result Discover(ServeProcess& serve) {
    return serve.Client().Post("/v1/discover", kDiscoverBody, "application/json");
  }
  std::vector<testsupport::FakeTools::Call> CallsOf(const std::string& name) const {
    std::vector<testsupport::FakeTools::Call> out;
    for (auto& c : tools_.Calls()) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  fs::path Work() const { return code_ / ".cindral" / "java"; }

  // Blanks and shell characters that must reach the tools as they are.
  fs::path code_ = tmp_.path() / "shop tests; x";
  testsupport::FakeTools tools_;
};

TEST_F(MavenV3Test, DiscoverBuildsTheFatJarAndRunsTheEngineOverIt) {
  ServeProcess serve(svc_, code_, home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  auto r = Discover(serve);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body << serve.Child().OutputSoFar();
  const std::string summary = ReadFile(Work() / "discovery.json");
  EXPECT_EQ(nlohmann::json::parse(summary), nlohmann::json::parse(ReadFile(kMavenCase / "discovery.expected.json")));
  EXPECT_EQ(nlohmann::json::parse(r->body)["data"], nlohmann::json::parse(summary));

  // The engine of the Java 8 range, fetched once into the project.
  EXPECT_EQ(svc_.RequestsTo("GET", kRange).size(), 1u);
  EXPECT_EQ(svc_.RequestsTo("GET", kEngineLink).size(), 1u);
  EXPECT_EQ(ReadFile(code_ / kEngineName), kEngineBody);

  // The build: the fixed options, a fresh POM beside the project's own, and
  // of the flags only what does not pick another POM or profile, with the
  // job's variable filled in by the shell.
  const fs::path real = fs::canonical(code_);
  const auto mvn = CallsOf("mvn");
  ASSERT_EQ(mvn.size(), 2u);
  EXPECT_EQ(mvn[0].args, std::vector<std::string>{"-v"});
  const auto& build = mvn[1].args;
  ASSERT_EQ(build.size(), 9u) << ::testing::PrintToString(build);
  EXPECT_EQ(std::vector<std::string>(build.begin(), build.begin() + 5),
            (std::vector<std::string>{"clean", "package", "-DskipTests=true", "-P", "cx-fatjar"}));
  const std::string pomPrefix = "-f=" + code_.string() + "/cx-pom-";
  ASSERT_TRUE(build[5].starts_with(pomPrefix) && build[5].ends_with(".xml")) << build[5];
  const std::string stamp = build[5].substr(pomPrefix.size(), build[5].size() - pomPrefix.size() - 4);
  EXPECT_TRUE(!stamp.empty() && stamp.find_first_not_of("0123456789") == std::string::npos) << build[5];
  EXPECT_EQ(std::vector<std::string>(build.begin() + 6, build.end()),
            (std::vector<std::string>{"-DskipITs=true", "-X", "-Dbrowser=chrome"}));
  EXPECT_EQ(fs::path(mvn[1].cwd), real);

  // The profile after the project's own; the project's POM untouched; the
  // build's copy gone.
  EXPECT_EQ(ReadFile(Work() / "cx-pom.xml"), ReadFile(kMavenCase / "cx-pom.expected.xml"));
  EXPECT_EQ(ReadFile(tools_.Fragments() / "built-pom.xml"), ReadFile(Work() / "cx-pom.xml"));
  EXPECT_EQ(ReadFile(code_ / "pom.xml"), ReadFile(kMavenCase / "pom.xml"));
  EXPECT_EQ(ReadFile(Work() / "assembly.xml"), ReadFile(kMavenCase / "assembly.expected.xml"));
  for (const auto& e : fs::directory_iterator(code_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("cx-pom-")) << e.path();
  }

  // The engine over the two jars, each word its own argument.
  const auto java = CallsOf("java");
  ASSERT_EQ(java.size(), 1u);
  const std::string target = (code_ / "target").string();
  EXPECT_EQ(java[0].args, (std::vector<std::string>{
                              "-jar", (code_ / kEngineName).string(), "-parse",
                              "--output-file=" + (Work() / "output.json").string(), "--project-dir=" + code_.string(),
                              "--jar-file=" + target + "/app-jar-with-dependencies.jar," + target + "/app-tests.jar"}));

  // Again: the engine is there, so nothing is fetched.
  r = Discover(serve);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(svc_.RequestsTo("GET", kEngineLink).size(), 1u);

  // A project whose own build makes a jar with dependencies too.
  WriteFile(tools_.Fragments() / "third-jar", "");
  r = Discover(serve);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"status":"failed","error":"expected 2 jar files, found: 3"})");
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// An engine download whose body does not end stops at the ceiling, leaves
// no file in the project, and is fetched again by the next discovery.
TEST_F(MavenV3Test, EngineBodyWithoutEndLeavesNothing) {
  svc_.Set("GET", kEngineLink, {fakeservice::Reply(200, "PK").Endless(), fakeservice::Reply(200, kEngineBody)});
  ServeOptions opts;
  opts.env["CINDRAL_TEST_DOWNLOAD_CEILING"] = "65536";
  ServeProcess serve(svc_, code_, home(), opts);
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  auto r = Discover(serve);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_FALSE(fs::exists(code_ / kEngineName));
  for (const auto& e : fs::directory_iterator(code_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path() << ": no temporary file is left";
  }
  EXPECT_TRUE(CallsOf("java").empty());

  r = Discover(serve);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(svc_.RequestsTo("GET", kEngineLink).size(), 2u);
  EXPECT_EQ(ReadFile(code_ / kEngineName), kEngineBody);
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(MavenV3Test, EnvRunsTheEnginesScanOfTheProject) {
  const std::string env = R"({"envVars":[{"values":[{"filename":".env","value":"chrome"}],"name":"BROWSER"}],)"
                          R"("propertyVars":[{"values":null,"name":"retries"}]})";
  WriteFile(tools_.Fragments() / "env.json", env);
  // The engine that an earlier discovery placed; the scan does not fetch it.
  WriteFile(code_ / "taskwell-java-3.0.0.jar", kEngineBody);
  ServeProcess serve(svc_, code_, home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();

  auto r = serve.Client().Get("/v1/env");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"status":"success","data":)" + env + "}");
  const auto java = CallsOf("java");
  ASSERT_EQ(java.size(), 1u);
  EXPECT_EQ(java[0].args, (std::vector<std::string>{"-jar", (code_ / "taskwell-java-3.0.0.jar").string(), "-scan",
                                                     "--output-file", (Work() / "env.json").string(), "--project-dir",
                                                     code_.string(), "-s", "-e"}));
  EXPECT_EQ(fs::path(java[0].cwd), fs::canonical(code_));
  EXPECT_TRUE(svc_.RequestsTo("GET", "/cindral/java-runner/v2.0/taskwell-java-3.0.0.jar").empty());

  // A failing scan: the earlier file answers.
  WriteFile(tools_.Fragments() / "scan-fails", "");
  r = serve.Client().Get("/v1/env");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"status":"success","data":)" + env + "}");

  // None at all: the reader's error.
  fs::remove(Work() / "env.json");
  r = serve.Client().Get("/v1/env");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("env.json"), std::string::npos) << r->body;
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

}  // namespace
}  // namespace cindral::testing
