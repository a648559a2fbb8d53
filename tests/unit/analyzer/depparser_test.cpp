// The dependency-file readers of C# projects and Gradle lock files, the
// de-duplication they share, the list orderings and the readers' log.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "depparser/gradle/lockfile/lockfile.h"
#include "depparser/log/log.h"
#include "depparser/nuget/csproj/csproj.h"
#include "depparser/nuget/packagesprops/packagesprops.h"
#include "depparser/utils/utils.h"

namespace cindral::depparser {
namespace {

using types::Library;
using Pairs = std::vector<std::pair<std::string, std::string>>;  // name, version

errs::Result<types::ParseResult> ParseWith(const types::Parser& parser, const std::string& text) {
  std::istringstream in(text);
  return parser.Parse(in);
}

Pairs NamesAndVersions(const std::vector<Library>& libs) {
  Pairs out;
  for (const auto& l : libs) out.emplace_back(l.Name, l.Version);
  return out;
}

std::string Project(const std::string& item_groups) {
  return "<Project Sdk=\"Microsoft.NET.Sdk\">\n" + item_groups + "</Project>\n";
}

TEST(CsprojReaderTest, PackageReferences) {
  struct Case {
    const char* what;
    std::string text;
    Pairs want;
  };
  const Case cases[] = {
      {"versions lose trailing dots and stars",
       Project(R"(<ItemGroup><PackageReference Include="A" Version="1.2.*" /><PackageReference Include="B" Version="*" />
                  <PackageReference Include="C" Version="2.0" /><PackageReference Include="D"><Version>9.0</Version></PackageReference>
                  <PackageReference Include="" Version="1" /><PackageReference Update="E" Version="1" /></ItemGroup>)"),
       {{"A", "1.2"}, {"B", ""}, {"C", "2.0"}, {"D", ""}}},
      {"private assets all in any case leaves the package out",
       Project(R"(<ItemGroup><PackageReference Include="A" PrivateAssets="All" /><PackageReference Include="B">
                  <PrivateAssets>aLL</PrivateAssets></PackageReference><PackageReference Include="C" PrivateAssets="contentfiles;ALL" />
                  <PackageReference Include="D" PrivateAssets="none" /></ItemGroup>)"),
       {{"D", ""}}},
      {"a non-empty child element beats the attribute",
       Project(R"(<ItemGroup><PackageReference Include="A" PrivateAssets="all"><PrivateAssets>none</PrivateAssets></PackageReference>
                  <PackageReference Include="B" PrivateAssets="all"><PrivateAssets></PrivateAssets></PackageReference>
                  <PackageReference Include="C" ExcludeAssets="none"><ExcludeAssets>runtime</ExcludeAssets></PackageReference></ItemGroup>)"),
       {{"A", ""}}},
      {"exclude-assets parts are not trimmed",
       Project(R"(<ItemGroup><PackageReference Include="A" ExcludeAssets="build;runtime" />
                  <PackageReference Include="B" ExcludeAssets="build; runtime" /><PackageReference Include="C" ExcludeAssets="All" /></ItemGroup>)"),
       {{"B", ""}}},
      {"only item groups right below the root, in any namespace, duplicates once",
       R"(<?xml version="1.0" encoding="utf-8"?><x:Project xmlns:x="http://schemas.microsoft.com/developer/msbuild/2003">
          <x:ItemGroup><x:PackageReference Include="NUnit" Version="3.14.0" /><PackageReference Include="NUnit" Version="3.14.0" /></x:ItemGroup>
          <Target Name="t"><ItemGroup><PackageReference Include="Hidden" /></ItemGroup></Target>
          <ItemGroup><Group><PackageReference Include="Deeper" /></Group></ItemGroup></x:Project>)",
       {{"NUnit", "3.14.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ParseWith(nuget::csproj::Parser(), c.text);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(NamesAndVersions(r->Libraries), c.want);
    EXPECT_TRUE(r->Dependencies.empty());
    for (const auto& l : r->Libraries) EXPECT_EQ(l.ID, "");
  }
}

TEST(CentralVersionsReaderTest, Entries) {
  auto r = ParseWith(nuget::packagesprops::Parser(), Project(R"xml(
    <ItemGroup>
      <PackageVersion Include="NUnit" Version="3.14.0" />
      <PackageReference Include="NUnit" Version="3.14.0" />
      <PackageVersion Include="Skipped" Version="$(SomeVersion)" />
      <PackageVersion Include="$(Name)" Version="1.0" />
      <PackageVersion Update="  Updated  " Version=" 2.0 " />
      <PackageVersion Include="NoVersion" />
      <PackageVersion Include="" Update="" Version="1" />
      <PackageVersion Include="Half$(x)" Version="1.0" />
    </ItemGroup>
    <ItemGroup><PackageVersion Include="Later" Version="4.0" /></ItemGroup>)xml"));
  ASSERT_TRUE(r) << r.error().Text();
  // References come before versions within a group; the same package and
  // version under both kinds is one library.
  EXPECT_EQ(NamesAndVersions(r->Libraries),
            (Pairs{{"NUnit", "3.14.0"}, {"Updated", "2.0"}, {"Half$(x)", "1.0"}, {"Later", "4.0"}}));
  EXPECT_EQ(r->Libraries[0].ID, "NUnit@3.14.0");
  EXPECT_EQ(r->Libraries[1].ID, "Updated@2.0");
}

TEST(NuGetReadersTest, DecodeErrors) {
  const nuget::csproj::Parser csproj;
  const nuget::packagesprops::Parser props;
  struct Case {
    const char* what;
    std::string text;
    std::string cause;  // part of the error after the reader's prefix
  };
  const Case cases[] = {
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Project></Project>",
       "xml: encoding \"ISO-8859-1\" declared but only UTF-8 is read"},
      {"latin-1 bytes", "<Project><ItemGroup><PackageReference Include=\"Caf\xE9\" /></ItemGroup></Project>",
       "XML syntax error on line 1: invalid UTF-8"},
      {"another root", "<Solution><ItemGroup/></Solution>", "expected element type <Project> but have <Solution>"},
      {"malformed", "<Project><ItemGroup></Project>", "XML syntax error"},
      {"empty", "", "XML syntax error"},
      {"an entity the document declares", "<!DOCTYPE Project [<!ENTITY e \"x\">]><Project>&e;</Project>",
       "XML syntax error on line 1: invalid character entity &e;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [parser, prefix] : {std::pair<const types::Parser*, std::string>{&csproj, "failed to decode .csproj file: "},
                                  {&props, "failed to decode '*.packages.props' file: "}}) {
      auto r = ParseWith(*parser, c.text);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(prefix + c.cause)) << r.error().Text();
    }
  }
  // UTF-8 declared in any case is read.
  auto r = ParseWith(csproj, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Project><ItemGroup>"
                             "<PackageReference Include=\"Caf\xC3\xA9\" /></ItemGroup></Project>");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(NamesAndVersions(r->Libraries), (Pairs{{"Caf\xC3\xA9", ""}}));
}

TEST(LockFileReaderTest, Lines) {
  const std::string longLine = "com.big:lib:" + std::string(70000 - 13, '1') + "\n";
  struct Case {
    const char* what;
    std::string text;
    Pairs want;
  };
  const Case cases[] = {
      {"libraries, comments, empty entries and odd coordinates",
       "# This is a Gradle generated file for dependency locking.\n"
       "com.x:lib:1.0=compileClasspath,runtimeClasspath\n"
       "  org.junit.jupiter:junit-jupiter-api:5.10.0=testCompileClasspath  \n"
       "\n"
       "empty=annotationProcessor\n"
       "a:b:c:d=x\n"
       "  # indented comment:x:y\n"
       "io.y:no-config:2.1\n",
       {{"com.x:lib", "1.0"}, {"org.junit.jupiter:junit-jupiter-api", "5.10.0"}, {"io.y:no-config", "2.1"}}},
      {"CRLF lines and duplicates", "com.x:lib:1.0=a\r\ncom.x:lib:1.0=b\r\ncom.x:lib:2.0=c\r\n",
       {{"com.x:lib", "1.0"}, {"com.x:lib", "2.0"}}},
      {"a line over 64 KiB ends the reading", "com.x:first:1.0=a\n" + longLine + "com.x:after:1.0=a\n",
       {{"com.x:first", "1.0"}}},
      {"a line of 64 KiB with its line feed is read",
       "com.x:fits:" + std::string(65536 - 12, '2') + "\ncom.x:next:1=a",
       {{"com.x:fits", std::string(65536 - 12, '2')}, {"com.x:next", "1"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ParseWith(gradle::lockfile::Parser(), c.text);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(NamesAndVersions(r->Libraries), c.want);
    EXPECT_TRUE(r->Dependencies.empty());
  }
}

TEST(UniqueLibrariesTest, FirstKeptLocationsMergedInOrder) {
  auto lib = [](std::string name, std::string version, std::string path, std::vector<types::Location> locations) {
    Library l;
    l.Name = std::move(name);
    l.Version = std::move(version);
    l.FilePath = std::move(path);
    l.Locations = std::move(locations);
    return l;
  };
  auto out = utils::UniqueLibraries({lib("b", "1", "first", {{30, 31}}), lib("a", "1", "", {}),
                                     lib("b", "1", "second", {{10, 12}, {20, 20}}), lib("b", "2", "", {}),
                                     lib("b", "1", "third", {})});
  ASSERT_EQ(NamesAndVersions(out), (Pairs{{"b", "1"}, {"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(out[0].FilePath, "first");
  std::vector<int> starts;
  for (const auto& l : out[0].Locations) starts.push_back(l.StartLine);
  EXPECT_EQ(starts, (std::vector<int>{10, 20, 30}));
  EXPECT_TRUE(utils::UniqueLibraries({}).empty());
}

TEST(OrderingTest, LibrariesByIDNameVersionDependenciesByID) {
  std::vector<Library> libs(4);
  libs[0].ID = "b";
  libs[1].Name = "z";
  libs[2].Name = "a", libs[2].Version = "2";
  libs[3].Name = "a", libs[3].Version = "10";
  std::sort(libs.begin(), libs.end(), types::Libraries{});
  EXPECT_EQ(NamesAndVersions(libs), (Pairs{{"a", "10"}, {"a", "2"}, {"z", ""}, {"", ""}}));
  EXPECT_EQ(libs.back().ID, "b");

  std::vector<types::Dependency> deps = {{"b", false, {}}, {"B", true, {}}, {"a", false, {}}};
  std::sort(deps.begin(), deps.end(), types::Dependencies{});
  EXPECT_EQ(deps[0].ID, "B");
  EXPECT_EQ(deps[2].ID, "b");
}

TEST(DepparserLogTest, InfoAndWarningLinesOnStandardError) {
  ::testing::internal::CaptureStderr();
  log::Debugf("dropped %d", 1);
  log::Infof("read %d files from %s", 2, "repo");
  log::Warnf("Lopped properties were detected: %s%s", "a", "b");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(log::Enabled(log::Level::kDebug));
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t(INFO|WARN)\tanalyzer/depparser_test\.cpp:\d+\t(.*))");
  std::istringstream in(out);
  std::vector<std::string> messages;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    messages.push_back(m[2].str() + " " + m[3].str());
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"INFO read 2 files from repo",
                                                "WARN Lopped properties were detected: ab"}));
}

}  // namespace
}  // namespace cindral::depparser
