// The Tosca builder: what it takes from the job file and what from the
// workspace file, which workspace file it reads, and the branch prefix.
#include "pkg/frameworks/tosca/tosca.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "pkg/errs/errs.h"
#include "support/capture_logger.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// Writes a minimal workspace file. An empty argument leaves out its element, so cases can build
// files that lack the repository class or the connection data.
std::string Workspace(const std::string& repoClass, const std::string& connection) {
  std::string text = "<TCWorkspace><Settings><CommonRepository>";
  if (!repoClass.empty()) text += "<Repo><RepoClass>" + repoClass + "</RepoClass></Repo>";
  if (!connection.empty()) text += "<ConnectionData>" + connection + "</ConnectionData>";
  return text + "</CommonRepository></Settings></TCWorkspace>";
}

class ToscaBuilderTest : public ::testing::Test {
 public:  // the case table's lambdas reach in
  // Resets the job to a valid tosca job (a user and a discovery object) and empties the directory,
  // so no workspace file from an earlier case remains.
  void Fresh() {
    cfg_ = {};
    cfg_.Framework.Name = "tosca";
    auto& args = cfg_.Framework.ToscaArgs.emplace();
    args.Project.User = "builder";
    args.DiscoveryObject = "executionList";
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
  }
  // Dereferences ToscaArgs, so it is only called while the args are present.
  models::ToscaProject& Project() { return cfg_.Framework.ToscaArgs->Project; }
  errs::error RunSetup() {
    models::Framework unrelated;  // the road passes a copy; the builder must write the record
    // The factory gets the unrelated copy, the logger, the job record and the directory. Setup is
    // then run on that same directory.
    auto builder = tosca::NewToscaBuilderFactory()(unrelated, &log_, cfg_, dir_.str());
    return builder->Setup(core::Context(), dir_.str());
  }

  testsupport::TempDir dir_{"cindral-tosca"};
  models::BriselYamlConfig cfg_;
  testsupport::CaptureLogger log_;
};

TEST_F(ToscaBuilderTest, CompletesTheProjectFromJobFileOrWorkspace) {
  struct Case {
    const char* name;
    std::function<void(ToscaBuilderTest&)> setup;
    std::string err;  // empty: success
    std::string db;
    std::string connection;
  };
  auto write = [](ToscaBuilderTest& t, const std::string& rel, const std::string& text) {
    WriteFile(t.dir_.path() / rel, text);
  };
  // A DB and connection given in the job file need no workspace file. Oracle without a connection
  // needs a workspace file to exist but does not read it. Otherwise a missing DB or connection
  // comes from the workspace, and a given connection is kept.
  const std::vector<Case> cases = {
      {"both given: no workspace needed",
       [](auto& t) {
         t.Project().DB = "mssql";
         t.Project().ConnectionString = "Server=given";
       },
       "", "mssql", "Server=given"},
      {"oracle given without connection: the workspace must exist",
       [](auto& t) { t.Project().DB = "oracle"; }, "no tws file found", "oracle", ""},
      {"oracle given without connection: the workspace is not read",
       [&](auto& t) {
         t.Project().DB = "oracle";
         write(t, "ws/project.tws", Workspace("mssql", "Server=ws"));
       },
       "", "oracle", ""},
      {"neither given: both from the workspace",
       [&](auto& t) { write(t, "ws/project.tws", Workspace("mssql", "Server=ws;Database=tosca")); }, "", "mssql",
       "Server=ws;Database=tosca"},
      {"a connection given is kept",
       [&](auto& t) {
         t.Project().ConnectionString = "Server=given";
         write(t, "project.tws", Workspace("oracle", "Server=ws"));
       },
       "", "oracle", "Server=given"},
      {"the first workspace of a depth-first lexical walk",
       [&](auto& t) {
         write(t, "b.tws", Workspace("mssql", "Server=b"));
         write(t, "a/z/y.tws", Workspace("oracle", "Server=a"));
         write(t, "a/other.TWS", Workspace("mssql", "Server=upper"));
       },
       "", "oracle", "Server=a"},
      {"a relative working directory is the project's",
       [&](auto& t) {
         t.cfg_.Framework.WorkingDirectory = "inner";
         write(t, "a.tws", Workspace("mssql", "Server=outer"));
         write(t, "inner/b.tws", Workspace("oracle", "Server=inner"));
       },
       "", "oracle", "Server=inner"},
      {"an unsupported repository",
       [&](auto& t) { write(t, "p.tws", Workspace("sqlite", "x")); },
       "Support for sqlite DB type is not added yet. Please contact support.", "", ""},
      {"no repository class", [&](auto& t) { write(t, "p.tws", Workspace("", "x")); }, "error finding dbType", "", ""},
      {"no connection data", [&](auto& t) { write(t, "p.tws", Workspace("mssql", "")); },
       "ConnectionData not found in workspace file", "mssql", ""},
      {"not XML", [&](auto& t) { write(t, "p.tws", "<TCWorkspace>"); }, "error finding dbType", "", ""},
      {"texts nested 100,000 elements deep are read in document order",
       [&](auto& t) {
         std::string open, close;
         for (int i = 0; i < 100000; ++i) {
           open += "<a>";
           close += "</a>";
         }
         // Text split across deep nesting is joined in order: "ms", "sq" and "l" make "mssql".
         // Reading 100,000 levels must not fail.
         write(t, "p.tws", Workspace("ms" + open + "sq" + close + "l", "Server=" + open + "deep" + close));
       },
       "", "mssql", "Server=deep"},
      {"a db in capitals", [](auto& t) {
         // The DB name is matched by case, so "MSSQL" is refused. Its log line is checked after
         // the loop.
         t.Project().DB = "MSSQL";
         t.Project().ConnectionString = "Server=given";
       },
       "unsupported db type", "MSSQL", "Server=given"},
      {"no tosca args", [](auto& t) { t.cfg_.Framework.ToscaArgs.reset(); },
       "yaml validation failed: missing tosca args in yaml", "", ""},
      {"no project user", [](auto& t) { t.Project().User.clear(); },
       "yaml validation failed: missing project user in tosca args in yaml", "", ""},
      {"no discovery object", [](auto& t) { t.cfg_.Framework.ToscaArgs->DiscoveryObject.clear(); },
       "yaml validation failed: Discovery object not found in yaml. Please provide one of: \nexecutionList\n"
       "executionEntry\n",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.setup(*this);
    auto err = RunSetup();
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Text();
      // Success always sets a 36-character branch prefix, and the failure branch requires the
      // prefix to stay empty.
      EXPECT_EQ(Project().BranchPrefix.size(), 36u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
      if (cfg_.Framework.ToscaArgs) {
        EXPECT_TRUE(Project().BranchPrefix.empty());
      }
    }
    // The comparison is skipped for the three validation cases. Without args Project() cannot be
    // called, and those rows give no values.
    if (cfg_.Framework.ToscaArgs && !Project().User.empty() && !cfg_.Framework.ToscaArgs->DiscoveryObject.empty()) {
      EXPECT_EQ(Project().DB, c.db);
      EXPECT_EQ(Project().ConnectionString, c.connection);
    }
  }
  // The log gathers lines across all cases, so this finds the line written by the capitals case.
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "MSSQL db type is not supported. Please provide one of: oracle | mssql"));
}

TEST_F(ToscaBuilderTest, WorkingDirectoryDefaultsToTheTargetAndEachRunGetsANewPrefix) {
  Fresh();
  WriteFile(dir_.path() / "deep" / "p.tws", Workspace("mssql", "Server=ws"));
  // A prefix from the job file is overwritten, not kept.
  Project().BranchPrefix = "from-the-job-file";
  ASSERT_FALSE(RunSetup());
  // With no working directory set, the target directory becomes the working directory, and the
  // deep workspace is still found.
  EXPECT_EQ(cfg_.Framework.WorkingDirectory, dir_.str());
  const std::string first = Project().BranchPrefix;
  ASSERT_EQ(first.size(), 36u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef-"), std::string::npos) << first;
  // In the 8-4-4-4-12 layout, index 14 starts the third group, which holds the version digit.
  // Index 8 is the first hyphen.
  EXPECT_EQ(first[14], '4') << "a version-4 identifier";
  EXPECT_EQ(first[8], '-');
  ASSERT_FALSE(RunSetup());
  // Each Setup draws a new prefix rather than reusing the first run's.
  EXPECT_NE(Project().BranchPrefix, first);
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "\nWorkspace DB type: mssql"));
}

TEST_F(ToscaBuilderTest, SelectorsBuilderValidatesAndDoesNothingElse) {
  Fresh();
  // This is the selector's builder, as opposed to the factory one above. It takes the job record,
  // no terminal helper and the logger.
  auto builder = tosca::NewToscaFrameworkBuilder(cfg_, nullptr, &log_);
  EXPECT_FALSE(builder->Validate(core::Context()));
  // Once Appium is set, Validate refuses the job. Every other method is inert: no API server, an
  // empty discovery command, an empty execution command and no asset downloads.
  cfg_.Appium.SetValue(yaml::Any(true));
  auto err = builder->Validate(core::Context());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "appium framework not supported for tosca framework");
  EXPECT_FALSE(builder->RequiresAPIServer());
  EXPECT_TRUE(builder->GetDiscoveryCommandAndArgs(core::Context())->Cmd.empty());
  EXPECT_EQ(builder->GetExecutionCommand("t", true), "");
  EXPECT_FALSE(builder->DownloadAssets(core::Context(), {}));
}

}  // namespace
}  // namespace cindral::testing
