// The version-3 discovery run: a fake engine writes a fixture tree where its
// arguments say; the discoverer writes the filter tree, the runner tree and
// the summary, and fails with the chained texts when the engine or its
// output goes wrong. Also the Maven extensions clean-up at construction.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "config/config.h"
#include "pkg/lumber/logger.h"
#include "pkg/testdiscoverer/version3.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/capture_logger.h"
#include "support/faketool.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// CINDRAL_FIXTURES is a path given at build time; this folder holds the engine output and the
// expected filter tree.
const fs::path kEngineFixtures = fs::path(CINDRAL_FIXTURES) / "discovery" / "v3_engine";

// The engine stand-in: "engine <source> <dest> [exit code]" copies source to
// dest, making dest's folders, then exits with the code.
constexpr const char* kEngine = R"sh(mkdir -p "$(dirname "$2")" && cp "$1" "$2"; exit "${3:-0}")sh";

// lstat reads a symlink's own mode rather than its target's. The mask keeps the permission,
// setuid, setgid and sticky bits. A missing file gives 0, which never matches 0600 or 0644.
unsigned ModeOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class DiscoveryV3Test : public ::testing::Test {
 protected:
  // The "engine" tool runs the copy script; "slow-engine" sleeps 3 seconds, longer than the
  // 1-second limit set in the failure test.
  DiscoveryV3Test() {
    tools_.Add("engine", kEngine);
    tools_.Add("slow-engine", "sleep 3");
  }

  // A new discoverer per call. Its construction runs the Maven extensions clean-up, so the
  // clean-up tests call Make alone.
  std::shared_ptr<testdiscoverer::TestDiscovererv3> Make() {
    return testdiscoverer::NewTestDiscovererV3(&cfg_, &log_, &th_, nullptr, code_.str());
  }
  // The engine writing source as the framework's "output.json".
  execute::CmdWithArgs EngineWrites(const fs::path& source, const std::string& framework, const char* exit = "0") {
    // A throwaway discoverer is asked where the framework's output file goes, so the engine copies
    // its source exactly where Run will read it.
    auto d = Make();
    return {"engine", {source.string(), d->getParserOutputFilePath(framework), exit}};
  }
  errs::Result<model::DiscoveryRespV3> Run(const std::string& framework, const execute::CmdWithArgs& command,
                                           std::chrono::steady_clock::duration limit = testdiscoverer::kDiscoveryV3TimeLimit) {
    auto d = Make();
    // Each run gets its own time limit; only the timeout case passes a shorter one.
    d->SetTimeLimit(limit);
    models::BriselYamlConfig job;
    job.Framework.Name = framework;
    // Working directory and code directory are the same temp folder, so all outputs land under
    // code_.
    job.Framework.WorkingDirectory = code_.str();
    return d->DiscoverWithFramework(core::Background(), job, command, nullptr);
  }
  // The work folder, .cindral, holds the filter tree and the per-language summaries; the runner
  // tree goes directly in the code folder.
  fs::path Work() const { return code_.path() / ".cindral"; }
  fs::path Runner() const { return code_.path() / "runner_output.json"; }
  fs::path Filter() const { return Work() / "filter_output.json"; }

  testsupport::FakeTools tools_;
  testsupport::TempDir code_{"cindral-v3"};
  config::Config cfg_;
  testsupport::CaptureLogger log_;
  // Built after log_, which it receives by address; members are constructed in declaration order.
  terminal::TerminalHelper th_{&log_, /*is_ci=*/true};
};

TEST_F(DiscoveryV3Test, EachFrameworkWritesItsSummaryBesideItsEngineOutput) {
  const struct {
    const char* framework;
    const char* lang;
  } cases[] = {{"nuget", "csharp"}, {"cypress", "javascript"}, {"maven/junit5", "java"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framework);
    // Earlier iterations' outputs are removed, so each framework's files must be written anew.
    fs::remove_all(Work());
    fs::remove(Runner());
    auto resp = Run(c.framework, EngineWrites(kEngineFixtures / "output.json", c.framework));
    ASSERT_TRUE(resp) << resp.error().Text();

    const fs::path summary = Work() / c.lang / "discovery.json";
    for (const auto& file : {summary, Filter(), Runner()}) {
      ASSERT_TRUE(fs::is_regular_file(file)) << file;
      // 0600 is read and write for the owner only.
      EXPECT_EQ(ModeOf(file), 0600u) << file;
      const std::string text = ReadFile(file);
      // Each file is the indented form of a list of objects and does not end in a newline.
      EXPECT_TRUE(text.starts_with("[\n  {\n    \"")) << file;
      EXPECT_NE(text.back(), '\n') << file;
    }
    EXPECT_EQ(ReadFile(summary), model::ToJson(*resp, 2));
    // The summary comes from the engine's own tree, cleaned (ids become paths)
    // and sorted by name.
    ASSERT_EQ(resp->Suites.size(), 1u);
    // Cleaned ids are path-joined and children are sorted by lower-cased name, so Full (t2) comes
    // before Smoke (t1).
    EXPECT_EQ(resp->Suites[0].Children->at(0).RequestID, "s1/t2");  // Full before Smoke
    EXPECT_EQ(resp->Classes.size(), 0u);
    EXPECT_EQ(resp->Methods.size(), 0u);
    ASSERT_EQ(resp->Files.size(), 1u);
    EXPECT_EQ(resp->Files[0].Children->size(), 3u);
    EXPECT_TRUE(log_.Has(lumber::Level::kInfo, "Command execution time: "));
  }
}

TEST_F(DiscoveryV3Test, FilterTreeIsTheTransformAndRunnerTreeMapsItsTypesBack) {
  ASSERT_TRUE(Run("maven/junit5", EngineWrites(kEngineFixtures / "output.json", "maven/junit5")));
  auto filter = model::ParseDiscoverResultV3(ReadFile(Filter()));
  ASSERT_TRUE(filter);
  const std::string id = filter->at(0).RequestID;
  // The package id in the filter tree has the random-UUID layout.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::string text = ReadFile(Filter());
  // With the random id masked, the whole filter file must match the expected file byte for byte.
  text.replace(text.find(id), id.size(), "<package-id>");
  EXPECT_EQ(text, ReadFile(kEngineFixtures / "filter_output.expected.json"));

  const std::string runner = ReadFile(Runner());
  // The runner tree must hold none of the filter-only type names, nor the package's generated id.
  for (const char* filterOnly : {"fileClass", "fileMethod", "suiteTest", id.c_str()}) {
    EXPECT_EQ(runner.find(filterOnly), std::string::npos) << filterOnly;
  }
  auto tree = model::ParseDiscoverResultV3(runner);
  ASSERT_TRUE(tree);
  const auto& pkg = tree->at(0);
  EXPECT_EQ(pkg.Type, "package");
  // The runner tree's package has no request id at all.
  EXPECT_EQ(pkg.RequestID, "");
  EXPECT_EQ(pkg.Children->at(0).Type, "class");
  EXPECT_EQ(pkg.Children->at(0).Children->at(2).Type, "test_function");
  // Under the suite, the runner tree turns the suite test back into test_function but keeps
  // suiteClass and suiteMethod.
  const auto& smoke = tree->at(1).Children->at(0);
  EXPECT_EQ(smoke.Type, "test_function");
  EXPECT_EQ(smoke.Children->at(0).Type, "suiteClass");
  EXPECT_EQ(smoke.Children->at(0).Children->at(0).Type, "suiteMethod");

  // A second discovery gives the package a new id.
  ASSERT_TRUE(Run("maven/junit5", EngineWrites(kEngineFixtures / "output.json", "maven/junit5")));
  auto again = model::ParseDiscoverResultV3(ReadFile(Filter()));
  ASSERT_TRUE(again);
  // Each discovery draws a fresh package id.
  EXPECT_NE(again->at(0).RequestID, id);
}

TEST_F(DiscoveryV3Test, PackageWithoutRunnableFunctionsGivesFourNulls) {
  const fs::path output = code_.path() / "engine-output.json";
  WriteFile(output, R"([{"name":"p","type":"package","requestId":"p","children":[
      {"name":"C","type":"class","requestId":"c","children":[{"name":"f","type":"test_function","requestId":"f"}]}]}])");
  auto resp = Run("cypress", EngineWrites(output, "cypress"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(ReadFile(Work() / "javascript" / "discovery.json"),
            "[\n  {\n    \"suites\": null\n  },\n  {\n    \"classes\": null\n  },\n"
            "  {\n    \"methods\": null\n  },\n  {\n    \"files\": null\n  }\n]");
}

// Every failure ends the run before any tree or summary is written, and its error text starts with
// the name of the failing step.
TEST_F(DiscoveryV3Test, FailuresNameTheirStepAndWriteNothingAfterIt) {
  const fs::path notAList = code_.path() / "not-a-list.json";
  WriteFile(notAList, R"({"name":"p"})");
  struct Case {
    const char* name;
    execute::CmdWithArgs command;
    std::chrono::seconds limit;
    std::string wantPrefix;
    bool wantFilter;
  };
  const Case cases[] = {
      {"engine over its time limit", {"slow-engine", {}}, std::chrono::seconds(1), "test discovery command timed out",
       false},
      {"engine exits 1 after writing its output",
       EngineWrites(kEngineFixtures / "output.json", "maven/junit5", "1"), testdiscoverer::kDiscoveryV3TimeLimit,
       "error in discovering tests: exit status 1, exitcode: 1", false},
      {"output that is not a list", EngineWrites(notAList, "maven/junit5"), testdiscoverer::kDiscoveryV3TimeLimit,
       "error in creating filter JSON: error in unmarshalling filter JSON: json: cannot unmarshal object", false},
      {"no output at all", {"true", {}}, testdiscoverer::kDiscoveryV3TimeLimit,
       "error in creating filter JSON: error in reading filter JSON: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The work folder is cleared between cases, so a filter file found afterwards could only come
    // from the case just run.
    fs::remove_all(Work());
    auto resp = Run("maven/junit5", c.command, c.limit);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Text().starts_with(c.wantPrefix)) << resp.error().Text();
    EXPECT_EQ(fs::exists(Filter()), c.wantFilter);
    EXPECT_FALSE(fs::exists(Runner()));
    EXPECT_FALSE(fs::exists(Work() / "java" / "discovery.json"));
  }
}

TEST_F(DiscoveryV3Test, LinkPlantedAtATreeFileIsReplacedNotFollowed) {
  const fs::path elsewhere = code_.path() / "elsewhere.txt";
  WriteFile(elsewhere, "keep me");
  // Links to another file are planted at both tree paths before the run.
  fs::create_symlink(elsewhere, Runner());
  // The work folder must exist before a link can be made inside it.
  fs::create_directories(Work());
  fs::create_symlink(elsewhere, Filter());

  ASSERT_TRUE(Run("maven/junit5", EngineWrites(kEngineFixtures / "output.json", "maven/junit5")));
  for (const auto& file : {Runner(), Filter()}) {
    // Each path is now a regular 0600 file rather than a link, and the link's target keeps its
    // text, so the write replaced the link instead of writing through it.
    EXPECT_FALSE(fs::is_symlink(file)) << file;
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(ModeOf(file), 0600u) << file;
  }
  EXPECT_EQ(ReadFile(elsewhere), "keep me");
}

// --- Maven extensions clean-up ---

constexpr const char* kOurs = "<extension><groupId>com.morvane</groupId><artifactId>ext</artifactId>"
                              "<version>1.0</version></extension>";
// An entry from another group, which the clean-up must keep.
constexpr const char* kTheirs = "<extension><groupId>org.acme</groupId><artifactId>ext</artifactId>"
                                "<version>2.1</version></extension>";
constexpr const char* kNamespaces =
    R"(xmlns="http://example.test/EXT/1.0.0" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
    R"(xsi:schemaLocation="http://example.test/EXT/1.0.0 ext.xsd")";

TEST_F(DiscoveryV3Test, ExtensionsCleanUpRemovesOnlyOurEntryAndRewritesOnlyThen) {
  const fs::path file = code_.path() / ".mvn" / "extensions.xml";
  // Our only entry removed: the file is rewritten without its declaration, as an empty indented
  // element that keeps its namespace attributes.
  const std::string emptied = std::string("  <extensions ") + kNamespaces + "></extensions>";
  const std::string theirsKept = std::string("  <extensions ") + kNamespaces +
                                 ">\n      <extension>\n          <groupId>org.acme</groupId>\n"
                                 "          <artifactId>ext</artifactId>\n          <version>2.1</version>\n"
                                 "      </extension>\n  </extensions>";
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // same as before: left alone, not even rewritten
  };
  // No entry of ours: with the declaration, a comment and an entry without a group, the file must
  // stay byte for byte and keep its mode.
  const std::string untouched = std::string("<?xml version=\"1.0\"?>\n<!-- ours -->\n<extensions ") + kNamespaces +
                                ">" + kTheirs + "<extension><configuration><a>1</a></configuration></extension>" +
                                "</extensions>\n";
  const Case cases[] = {
      {"only our entry", std::string("<?xml version=\"1.0\"?>\n<extensions ") + kNamespaces + ">" + kOurs +
                             "</extensions>\n",
       emptied},
      {"ours among theirs", std::string("<extensions ") + kNamespaces + ">" + kOurs + kTheirs + "</extensions>",
       theirsKept},
      {"no namespace attributes", std::string("<extensions>") + kOurs + "</extensions>",
       R"(  <extensions xmlns="" xmlns:xsi="" xsi:schemaLocation=""></extensions>)"},
      {"no entry of ours", untouched, untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file, c.before);
    // 0644 makes a rewrite visible, since a rewritten file comes out 0600.
    fs::permissions(file, fs::perms(0644));
    // Constructing the discoverer runs the clean-up.
    Make();
    EXPECT_EQ(ReadFile(file), c.after);
    EXPECT_EQ(ModeOf(file), c.after == c.before ? 0644u : 0600u);
  }
  // No case, changed or untouched, logs an error.
  EXPECT_EQ(log_.Count(lumber::Level::kError), 0) << log_.Text();
}

TEST_F(DiscoveryV3Test, ExtensionsCleanUpFailureOnlyLogs) {
  // No file: nothing happens, nothing is said.
  Make();
  EXPECT_FALSE(fs::exists(code_.path() / ".mvn"));
  EXPECT_EQ(log_.Count(lumber::Level::kError), 0);

  const fs::path file = code_.path() / ".mvn" / "extensions.xml";
  // A malformed file is left as it was; the failure is only logged, and construction still returns
  // a discoverer.
  WriteFile(file, "<extensions><extension>");
  auto d = Make();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ReadFile(file), "<extensions><extension>");
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "Error in Unmarshling extensions.xml file: ")) << log_.Text();
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "Unable to clean up V2 yaml dependencies, trying with existing dependencies"));
}

}  // namespace
}  // namespace cindral::testing
