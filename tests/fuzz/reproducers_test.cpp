// Inputs that once made a reader of outside input hang, exhaust the stack or
// expand without bound, generated here rather than kept as files. Each must
// end quickly with a bounded error or the right result.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "config/config.h"
#include "depparser/java/pom/pom.h"
#include "fuzz/fuzz_target.h"
#include "pkg/core/context.h"
#include "pkg/core/models/codec.h"
#include "pkg/core/models/job_record.h"
#include "pkg/frameworks/tosca/tosca.h"
#include "pkg/server/apis/discovery/discovery.h"
#include "pkg/testdiscoverer/model/tree.h"
#include "pkg/testdiscoverer/testdiscoverer.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/scoped_env.h"
#include "support/slow_build.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace cindral;
using std::chrono::steady_clock;

// Each reproducer must end within the window; the faults took tens of seconds
// or never ended.
void ExpectQuick(const std::function<void()>& run) {
  const auto start = steady_clock::now();
  run();
  EXPECT_LT(steady_clock::now() - start, testsupport::kEndsWindow);
}

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- Project documents -----------------------------------------------------

// A project tree with HOME pointing at its own local repository.
class PomReproducer : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("home/.m2/settings.xml", "<settings><localRepository>" + (dir_.path() / "repo").string() +
                                       "</localRepository></settings>");
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_.path() / rel).parent_path());
    std::ofstream(dir_.path() / rel, std::ios::binary) << text;
  }
  // Artifact g:<id>:1 in the local repository with body inside <project>.
  void Stock(const std::string& id, const std::string& body) {
    Write("repo/g/" + id + "/1/" + id + "-1.pom",
          "<project><groupId>g</groupId><artifactId>" + id + "</artifactId><version>1</version>" + body +
              "</project>");
  }
  errs::Result<depparser::types::ParseResult> ParseRoot(const std::string& text) {
    Write("proj/pom.xml", text);
    auto reader = depparser::java::pom::newPomParser((dir_.path() / "proj/pom.xml").string(),
                                                     {depparser::java::pom::WithOffline(true)});
    std::istringstream in(text);
    return reader->Parse(in);
  }
  static const depparser::types::Library* Root(const depparser::types::ParseResult& r) {
    for (const auto& lib : r.Libraries)
      if (lib.Name == "g:root") return &lib;
    return nullptr;
  }

  testsupport::TempDir dir_{"cindral-pom-repro"};
  testsupport::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  testsupport::ScopedEnv mavenHome_{"MAVEN_HOME", nullptr};
};

// Ten levels of ten properties, each value naming all ten of the next level:
// the version would expand to ten billion characters.
TEST_F(PomReproducer, PropertiesExpandingExponentiallyStayBounded) {
  std::string props;
  for (int level = 0; level < 10; ++level) {
    for (int i = 0; i < 10; ++i) {
      std::string value;
      if (level == 9) {
        value = "v";
      } else {
        for (int j = 0; j < 10; ++j) value += "${p" + std::to_string(level + 1) + "_" + std::to_string(j) + "}";
      }
      props += "<p" + std::to_string(level) + "_" + std::to_string(i) + ">" + value + "</p" + std::to_string(level) +
               "_" + std::to_string(i) + ">";
    }
  }
  ExpectQuick([&] {
    auto r = ParseRoot("<project><groupId>g</groupId><artifactId>root</artifactId><version>${p0_0}</version>"
                       "<properties>" + props + "</properties></project>");
    if (!r) return;
    // A version left empty leaves the project out of the libraries.
    if (const auto* root = Root(*r)) {
      EXPECT_LE(root->Version.size(), depparser::java::pom::kMaxPlaceholderResult);
    }
  });
}

constexpr int kChainDepth = 3000;

// g:p1:1 has the parent g:p2:1, and so on 3,000 deep.
TEST_F(PomReproducer, DeepParentChainInTheRepositoryEnds) {
  for (int i = 1; i <= kChainDepth; ++i) {
    const std::string next = i < kChainDepth ? "<parent><groupId>g</groupId><artifactId>p" + std::to_string(i + 1) +
                                                   "</artifactId><version>1</version><relativePath/></parent>"
                                             : "";
    Stock("p" + std::to_string(i), next);
  }
  ExpectQuick([&] {
    auto r = ParseRoot("<project><parent><groupId>g</groupId><artifactId>p1</artifactId><version>1</version>"
                       "<relativePath/></parent><artifactId>root</artifactId></project>");
    if (r) {
      EXPECT_NE(Root(*r), nullptr);
    }
  });
}

// The same chain through imports of managed dependencies.
TEST_F(PomReproducer, DeepImportChainInTheRepositoryEnds) {
  auto import = [](int i) {
    return "<dependencyManagement><dependencies><dependency><groupId>g</groupId><artifactId>p" + std::to_string(i) +
           "</artifactId><version>1</version><type>pom</type><scope>import</scope></dependency></dependencies>"
           "</dependencyManagement>";
  };
  for (int i = 1; i <= kChainDepth; ++i) Stock("p" + std::to_string(i), i < kChainDepth ? import(i + 1) : "");
  ExpectQuick([&] {
    auto r = ParseRoot("<project><groupId>g</groupId><artifactId>root</artifactId><version>1</version>" + import(1) +
                       "</project>");
    if (r) {
      EXPECT_NE(Root(*r), nullptr);
    }
  });
}

// A project whose parent cannot be found has no version, and its dependency
// on itself (a version that expands to nothing) names it again: found by the
// project-walk fuzz target, which walked it for ever.
TEST_F(PomReproducer, ProjectWithoutVersionDependingOnItselfEnds) {
  Write("pom.xml", "<project><groupId>g</groupId><artifactId>room</artifactId></project>");
  Write("proj/m/pom.xml", "<project>ndencyManagement></project>");
  ExpectQuick([&] {
    auto r = ParseRoot(
        "<project><parent><groupId>g</groupId><artifactId>root</artifactId><version>1</version></parent>"
        "<artifactId>a</artifactId><modules><module>m</module></modules><dependencyManagement><dependencies>"
        "<dependency><groupId>g</groupId><artifactId>p</artifactId><version>0</version><type>pom</type>"
        "<scope>import</scope></dependency></dependencies></dependencyManagement><dependencies><dependency>"
        "<groupId>g</groupId><artifactId>a</artifactId><version>${v}</version></dependency></dependencies>"
        "</project>");
    EXPECT_TRUE(r) << r.error().Text();
  });
}

// ---- Test trees, workspaces, discovery output -------------------------------

TEST(FuzzReproducers, DeeplyNestedDependsOnGroupsOfATestTree) {
  constexpr int kDepth = 50000;
  const std::string tree = R"([{"type":"suite","name":"s","suites":[{"file":"x.xml","dependsOnGroups":)" +
                           Repeat(R"({"a":)", kDepth) + "1" + std::string(kDepth, '}') + "}]}]";
  ExpectQuick([&] {
    auto parsed = model::ParseDiscoverResultV3(tree);
    if (!parsed) return;
    ASSERT_EQ(parsed->size(), 1u);
    ASSERT_EQ((*parsed)[0].Suites.size(), 1u);
    EXPECT_EQ((*parsed)[0].Suites[0].DependsOnGroups.substr(0, 10), R"({"a":{"a":)");
  });
}

TEST(FuzzReproducers, ToscaRepoClassNestedDeeply) {
  constexpr int kDepth = 100000;
  testsupport::TempDir dir("cindral-tosca-repro");
  std::ofstream(dir.path() / "workspace.tws")
      << "<TCWorkspace><CommonRepository><RepoClass>" << Repeat("<x>", kDepth) << "oracle"
      << Repeat("</x>", kDepth) << "</RepoClass><ConnectionData>c</ConnectionData></CommonRepository></TCWorkspace>";
  models::BriselYamlConfig cfg;
  models::ToscaArgs args;
  args.Project.User = "u";
  args.DiscoveryObject = "executionList";
  cfg.Framework.ToscaArgs = args;
  fuzzing::QuietLogger logger;
  tosca::toscaFrameWork builder(&cfg.Framework, &logger, dir.str(), &cfg);
  ExpectQuick([&] {
    if (auto err = builder.Setup(core::Background(), dir.str()); err) return;
    EXPECT_EQ(cfg.Framework.ToscaArgs->Project.DB, "oracle");
    EXPECT_EQ(cfg.Framework.ToscaArgs->Project.ConnectionString, "c");
  });
}

// One line of many path components, at the folder level of discovery: the
// holding folder is the line without its file, or nothing when refused.
TEST(FuzzReproducers, ProvarLineOfManyPathComponents) {
  for (int components : {20000, 200000}) {
    SCOPED_TRACE(components);
    const std::string folder = "." + Repeat("/d", components - 1);
    models::BriselYamlConfig cfg;
    cfg.Framework.Name = "provar";
    models::AdditionalArgs extra;
    extra.DiscoveryLevel = "folder";
    cfg.Framework.AdditionalArgs = extra;
    config::Config settings;
    fuzzing::QuietLogger logger;
    terminal::TerminalHelper th(&logger, /*is_ci=*/true);
    testdiscoverer::testDiscoverer discoverer(&settings, &logger, &th, "/project");
    ExpectQuick([&] {
      auto found = discoverer.discoveryForProvar(folder + "/t.testcase\n", cfg);
      if (!found.empty()) {
        EXPECT_EQ(found, std::vector<std::string>{folder});
      }
    });
  }
}

// ---- Local API bodies -------------------------------------------------------

constexpr int kBodyDepth = 100000;

TEST(FuzzReproducers, DiscoverBodyNestedDeeply) {
  const std::string body =
      R"({"yamlConfig":{"a":)" + std::string(kBodyDepth, '[') + std::string(kBodyDepth, ']') + "}}";
  ExpectQuick([&] { (void)server::apis::discovery::DecodeDiscoverBody(body); });
}

TEST(FuzzReproducers, AnalyzeBodyWithDeeplyNestedNetwork) {
  const std::string body = R"({"cypressOps":{"network":)" + std::string(kBodyDepth, '[') +
                           std::string(kBodyDepth, ']') + "}}";
  ExpectQuick([&] { (void)models::FromJson(body); });
}

}  // namespace
