// The C# analyser in-process, with a fake dotnet on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/cmdutils/cmdutils.h"
#include "analyzer/dependencies/csharp/csharp.h"
#include "analyzer/errs/errs.h"
#include "fakeservice/client_seam.h"
#include "support/faketool.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace cindral::analyzer {
namespace {

namespace fs = std::filesystem;
using dependencies::csharp::csharpAnalyzer;
using dependencies::csharp::NewCSharpAnalyzer;
using lumber::Level;
using Lines = std::vector<std::string>;

// A fake dotnet script: "--version" prints a version ending in CRLF, and "nuget" prints a title
// line and then the version.
constexpr const char* kDotnet =
    "case \"$1\" in\n"
    "  --version) printf '8.0.101\\r\\n' ;;\n"
    "  nuget) printf 'NuGet Command Line\\n6.8.0.122\\n' ;;\n"
    "esac";

using testsupport::WriteFile;

std::string Csproj(const std::string& refs) {
  return "<Project Sdk=\"Microsoft.NET.Sdk\"><ItemGroup>" + refs + "</ItemGroup></Project>";
}
std::string Ref(const std::string& name) { return "<PackageReference Include=\"" + name + "\" />"; }

class CSharpTest : public ::testing::Test {
 protected:
  // Builds a new analyser for each call over the project folder; logger_ is shared, so log checks
  // see every call made so far in the test.
  core::Result<core::AnalysisResult> Analyze(const std::string& project_file = "") {
    auto a = NewCSharpAnalyzer(&logger_);
    return a->Analyze(core::Context::Background(), project_.str(), project_file);
  }
  fs::path Project() const { return project_.path(); }

  testsupport::TempDir project_{"cindral-cs-project"};
  fakeservice::CaptureLogger logger_;
};

TEST_F(CSharpTest, FrameworksAndReportersFromTheLastProjectFile) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    Lines frameworks, reporters;
  };
  // Each case gets its own folder with only the listed files; the expected lines show the name
  // matched in lower case, then the package that matched it.
  const Case cases[] = {
      {"NUnit is not nunit; the adapter is",
       {{"App.csproj", Csproj(Ref("NUnit") + Ref("NUnit3TestAdapter") + Ref("nunit.framework"))}},
       {"nunit -> NUnit3TestAdapter"}, {}},
      {"the central file beside a project file is met last and read",
       {{"App.csproj", Csproj(Ref("NUnit3TestAdapter"))},
        {"Directory.Packages.props",
         "<Project><ItemGroup><PackageVersion Include=\"SpecFlow.NUnit\" Version=\"3.9.74\" />"
         "<PackageVersion Include=\"ExtentReports\" Version=\"5.0.1\" /></ItemGroup></Project>"}},
       {"specflow.nunit -> SpecFlow.NUnit"}, {"extent -> ExtentReports"}},
      {"one extent line, for the package listed first",
       {{"App.csproj", Csproj(Ref("ExtentReports.Core") + Ref("ExtentReports") + Ref("nunit"))}},
       {"nunit -> nunit"}, {"extent -> ExtentReports.Core"}},
      {"xUnit and MSTest give no line",
       {{"App.csproj", Csproj(Ref("xunit") + Ref("xunit.runner.visualstudio") + Ref("MSTest.TestFramework") +
                              Ref("MSTest.TestAdapter"))}},
       {}, {}},
      {"a project file below the top is read where it was found, the last in lexical order",
       {{"Calc.sln", ""},
        {"src/A/A.csproj", Csproj(Ref("ExtentReports"))},
        {"tests/B/B.csproj", Csproj(Ref("NUnit3TestAdapter"))}},
       {"nunit -> NUnit3TestAdapter"}, {}},
      {"development-only references are left out",
       {{"App.csproj", "<Project><ItemGroup><PackageReference Include=\"NUnit3TestAdapter\" PrivateAssets=\"all\" />"
                       "</ItemGroup></Project>"}},
       {}, {}},
  };
  // One set of fake tools serves every case; the cases differ only in their files.
  testsupport::FakeTools tools(/*isolated=*/true);
  tools.Add("dotnet", kDotnet);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir("cindral-cs-case");
    for (const auto& [rel, text] : c.files) WriteFile(dir.path() / rel, text);
    auto a = NewCSharpAnalyzer(&logger_);
    auto r = a->Analyze(core::Context::Background(), dir.str(), "");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->PackageManager, "nuget");
    EXPECT_EQ(r->TestFrameworks, core::Found(c.frameworks));
    EXPECT_EQ(r->ExternalReporters, core::Found(c.reporters));
    EXPECT_EQ(r->PrivateRegistry, std::nullopt) << "the C# analyser finds no registry";
  }
}

TEST_F(CSharpTest, VersionsFromDotnet) {
  testsupport::FakeTools tools(/*isolated=*/true);
  tools.Add("dotnet", kDotnet);
  WriteFile(Project() / "App.csproj", Csproj(Ref("NUnit3TestAdapter")));
  auto r = Analyze();
  ASSERT_TRUE(r) << r.error().Text();
  // Only the line feed is dropped, so the carriage return from the script's "\r\n" remains in the
  // runtime version.
  EXPECT_EQ(r->RuntimeVersion, "8.0.101\r");  // the line feed goes, the carriage return stays
  EXPECT_EQ(r->PackageManagerVersion, "6.8.0.122");
  auto calls = tools.Calls();
  // Exactly two dotnet runs: the runtime version first, then the NuGet version.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, Lines{"--version"});
  EXPECT_EQ(calls[1].args, (Lines{"nuget", "--version"}));

  struct Case {
    const char* what;
    std::string fragment;
    std::string runtime, manager;
  };
  // Each fragment replaces the dotnet script and answers both runs alike. In the first case every
  // line feed is dropped from the runtime output, leaving each carriage return, while the NuGet
  // output fails to match and is kept whole. The second case joins the two lines for the runtime
  // and extracts "6.8.0-122" for NuGet.
  const Case cases[] = {
      {"CRLF NuGet output does not match and is taken whole",
       "printf 'NuGet Command Line\\r\\n6.8.0.122\\r\\n'", "NuGet Command Line\r6.8.0.122\r",
       "NuGet Command Line\r\n6.8.0.122\r\n"},
      {"the last dot of the version matches any character", "printf 'NuGet Command Line\\n6.8.0-122 extra'",
       "NuGet Command Line6.8.0-122 extra", "6.8.0-122"},
      {"standard error when the output is empty", "echo 9.0.100 >&2", "9.0.100", "Unknown"},
      {"a failing dotnet", "echo broken >&2; exit 3", "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tools.Add("dotnet", c.fragment);
    auto v = Analyze();
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->RuntimeVersion, c.runtime);
    EXPECT_EQ(v->PackageManagerVersion, c.manager);
    // The project file is unchanged across cases, so the framework line must not depend on what
    // dotnet prints.
    EXPECT_EQ(v->TestFrameworks, Lines{"nunit -> NUnit3TestAdapter"});
  }
  // logger_ accumulates over all cases; the last expected line carries no exit status, unlike the
  // lines from the failing run.
  EXPECT_TRUE(logger_.Has(Level::kError, "not able find runtime version exit status 3, stderr broken"));
  EXPECT_TRUE(logger_.Has(Level::kError, "error while finding build tool version exit status 3, stderr broken"));
  EXPECT_TRUE(logger_.Has(Level::kError, "error while detecting package manager version exit status 3"));
  EXPECT_TRUE(logger_.Has(Level::kError, "error while detecting package manager version Unknown Dependency"));
}

TEST_F(CSharpTest, WithoutDotnetOrWithAHangingOneTheVersionsAreUnknown) {
  // The project file sits two folders down, and the analyser still finds it from the top folder.
  WriteFile(Project() / "src/App/App.csproj", Csproj(Ref("NUnit3TestAdapter") + Ref("ExtentReports")));
  {
    // Scoped so these tools are gone before the hanging dotnet is installed below.
    testsupport::FakeTools tools(/*isolated=*/true);  // no dotnet at all
    auto r = Analyze();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->RuntimeVersion, "Unknown");
    EXPECT_EQ(r->PackageManagerVersion, "Unknown");
    EXPECT_EQ(r->TestFrameworks, Lines{"nunit -> NUnit3TestAdapter"});
    EXPECT_EQ(r->ExternalReporters, Lines{"extent -> ExtentReports"});
  }
  testsupport::FakeTools tools;
  tools.Add("dotnet", "sleep 60");
  // Built directly to set a 500 ms limit for each dotnet run; a 30 s bound on the whole call shows
  // neither 60 s sleep ran to its end.
  csharpAnalyzer a(&logger_, cmdutils::SharedRunner(), std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  auto r = a.Analyze(core::Context::Background(), project_.str(), "");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_LT(took, std::chrono::seconds(30)) << "both runs were stopped at the limit";
  EXPECT_EQ(r->RuntimeVersion, "Unknown");
  EXPECT_EQ(r->PackageManagerVersion, "Unknown");
  EXPECT_TRUE(logger_.Has(Level::kError, "not able find runtime version dotnet did not end within 500ms and was stopped"));
  EXPECT_EQ(r->TestFrameworks, Lines{"nunit -> NUnit3TestAdapter"});
}

TEST_F(CSharpTest, ProjectFilePathChoosesTheFrameworksFolder) {
  testsupport::FakeTools tools(/*isolated=*/true);
  // With no path given, zz/Last.csproj is the last file in lexical order, so its adapter gives the
  // framework line, although App.csproj at the top lists nunit.
  WriteFile(Project() / "App.csproj", Csproj(Ref("ExtentReports") + Ref("nunit")));
  WriteFile(Project() / "other/Other.csproj", Csproj(Ref("SpecFlow.NUnit")));
  WriteFile(Project() / "zz/Last.csproj", Csproj(Ref("NUnit3TestAdapter")));
  // Empty: the analysed folder, whatever the working folder is.
  auto r = Analyze();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->TestFrameworks, Lines{"nunit -> NUnit3TestAdapter"});
  // A path: the file found under its folder gives the frameworks; the
  // reporters still come from the analysed folder.
  r = Analyze((Project() / "other/Other.csproj").string());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->TestFrameworks, Lines{"specflow.nunit -> SpecFlow.NUnit"});
  // The reporters come from zz/Last.csproj, which lists no reporter, so they are absent even
  // though App.csproj lists ExtentReports.
  EXPECT_EQ(r->ExternalReporters, std::nullopt);
}

TEST_F(CSharpTest, FailuresOfTheWalkAndOfTheProjectFile) {
  testsupport::FakeTools tools(/*isolated=*/true);
  // A source file alone is no project file, so detection fails with the package manager error.
  WriteFile(Project() / "Program.cs", "class P {}\n");
  auto r = Analyze();
  ASSERT_FALSE(r);
  EXPECT_TRUE(::cindral::errs::Is(r.error(), errs::ErrNoPackageManagerDetected));
  EXPECT_TRUE(logger_.Has(Level::kError, "error while detecting package manager No package manager or build tool detected"));

  // A pipe named like a project file fails the read instead of blocking it.
  ASSERT_EQ(::mkfifo((Project() / "App.csproj").c_str(), 0600), 0);
  r = Analyze();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->PackageManager, "nuget");
  EXPECT_FALSE(r->TestFrameworks);
  EXPECT_FALSE(r->ExternalReporters);
  EXPECT_TRUE(logger_.Has(Level::kDebug, "failed to parse csproj file read "));
  EXPECT_TRUE(logger_.Has(Level::kError, "error while detecting test frameworks read "));
  EXPECT_TRUE(logger_.Has(Level::kError, "error while finding external test reporters read "));
  // Removed so WriteFile below creates a regular file in its place.
  fs::remove(Project() / "App.csproj");

  // The ItemGroup is never closed, so decoding fails; the failure is logged at debug and leaves
  // the frameworks absent without failing the analysis.
  WriteFile(Project() / "App.csproj", "<Project><ItemGroup></Project>");
  r = Analyze();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->TestFrameworks);
  EXPECT_TRUE(logger_.Has(Level::kDebug, "failed to parse csproj file failed to decode .csproj file: XML syntax error"));

  // Any other package manager is not this analyser's.
  auto a = NewCSharpAnalyzer(&logger_);
  // Asked about "npm", the C# analyser answers with ErrUnsupportedFeature instead of a framework
  // list.
  auto f = a->DetectTestFramework(core::Context::Background(), "npm", Project().string());
  ASSERT_FALSE(f);
  EXPECT_TRUE(::cindral::errs::Is(f.error(), errs::ErrUnsupportedFeature));
}

TEST(FindCSConfigFileTest, LastMatchInLexicalOrderWithoutFollowingLinks) {
  testsupport::TempDir dir("cindral-cs-find");
  WriteFile(dir.path() / "b/B.csproj", "");
  WriteFile(dir.path() / "a/Directory.Packages.props", "");
  WriteFile(dir.path() / "outside/Z.csproj", "");
  fs::create_directories(dir.path() / "tree");
  fs::create_symlink(dir.path() / "outside", dir.path() / "tree/zlink");
  fs::create_directories(dir.path() / "tree/c.csproj");  // a folder named like one counts too
  WriteFile(dir.path() / "tree/c.csproj/readme.txt", "");
  auto found = dependencies::csharp::FindCSConfigFile((dir.path() / "tree").string());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, (dir.path() / "tree/c.csproj").string());
  // From the top, candidates run a/…, b/…, outside/…, tree/…, so tree/c.csproj is still the last.
  found = dependencies::csharp::FindCSConfigFile(dir.str());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (dir.path() / "tree/c.csproj").string());
  fs::remove_all(dir.path() / "tree");
  // Without tree, outside/Z.csproj becomes the last match.
  found = dependencies::csharp::FindCSConfigFile(dir.str());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (dir.path() / "outside/Z.csproj").string());
  // A folder that does not exist gives an error, not an empty result.
  EXPECT_FALSE(dependencies::csharp::FindCSConfigFile((dir.path() / "missing").string()));
}

}  // namespace
}  // namespace cindral::analyzer
