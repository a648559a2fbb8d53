// The Maven project reader: the document, versions, placeholders, property
// tables and inheritance, and the offline walk over parents, modules,
// managed lists and the local repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "depparser/java/pom/pom.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace cindral::depparser::java::pom {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::WriteFile;

// Counts every occurrence, overlapping ones included, because each search restarts one character
// past the last hit. The tests use it to check that a warning is logged exactly once.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PomVersionTest, BracketsAndRanges) {
  struct Case {
    std::string text, ver;
    bool hard;
  } cases[] = {
      {"[1.2]", "1.2", true}, {"[1.0,2.0)", "", false}, {"[1.0,2.0]", "", true},
      {"1.5", "1.5", false},  {"[2.0]", "2.0", true},   {"[1,2)", "", false},
      {"", "", false},
  };
  // newVersion takes a single bracketed version "[x]" as x with hard set. A range gives no ver,
  // with hard set only when ']' closes the upper bound. A bare version is soft, and empty input
  // gives an empty, soft version.
  for (const auto& c : cases) {
    version v = newVersion(c.text);
    EXPECT_EQ(v.ver, c.ver) << c.text;
    EXPECT_EQ(v.hard, c.hard) << c.text;
  }
}

TEST(PomPlaceholderTest, SubstitutionLoopsAndBounds) {
  // HOME is pinned so that ${env.HOME} has a known value for the first row.
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    std::string text;
    properties props;
    std::string want;
    std::string warning;  // "" for none
  } cases[] = {
      {"${env.HOME}/x", {}, "/home/tester/x", ""},
      {"${env.CINDRAL_SURELY_UNSET_VAR}-1", {}, "-1", ""},
      {"${missing}-1", {}, "-1", ""},
      {"${a}-${a}", {{"a", "1"}}, "1-1", ""},
      {"${a b} and ${}", {{"a", "1"}}, "${a b} and ${}", ""},
      {"${a}", {{"a", "${b}"}, {"b", "${a}"}}, "", "Lopped properties were detected: ${b} -> ${a} -> ${a}"},
      {"${a}", {{"a", "${x}${y}"}, {"x", "1"}, {"y", "${a}"}}, "1",
       "Lopped properties were detected: ${x}${y} -> ${a} -> ${a}"},
      {"v${outer}", {{"outer", "${inner}.0"}, {"inner", "2"}}, "v2.0", ""},
  };
  // The rows show the following. env.-prefixed names read the process environment. An unknown name
  // or unset variable becomes empty. A name with a space and an empty ${} stay as written.
  // Repeated names expand each time. A reference loop logs one warning naming the chain, and the
  // looping part expands to nothing, so "${x}${y}" keeps x's 1.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    std::string got = evaluateVariable(c.text, &c.props);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.text;
    if (c.warning.empty()) {
      EXPECT_EQ(err, "") << c.text;
    } else {
      EXPECT_EQ(Count(err, "Lopped properties were detected"), 1) << c.text << "\n" << err;
      EXPECT_NE(err.find(c.warning), std::string::npos) << c.text << "\n" << err;
    }
  }
}

TEST(PomPlaceholderTest, DoublingAndDeepChainsStopAtTheBound) {
  // p40 would be 2^40 characters long.
  properties doubling = {{"p0", "x"}};
  // Each p_i is two copies of p_{i-1}, so p_i is 2^i characters long. p10 is therefore 1024 x's,
  // and p40 passes kMaxPlaceholderResult, which must cut the result and log the 1 MiB message
  // once.
  for (int i = 1; i <= 40; ++i) {
    doubling["p" + std::to_string(i)] = "${p" + std::to_string(i - 1) + "}${p" + std::to_string(i - 1) + "}";
  }
  ::testing::internal::CaptureStderr();
  std::string got = evaluateVariable("${p40}", &doubling);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(got.size(), kMaxPlaceholderResult);
  EXPECT_EQ(Count(err, "expands to more than 1 MiB"), 1) << err;

  // Below the bound the doubling expands in full.
  EXPECT_EQ(evaluateVariable("${p10}", &doubling), std::string(1024, 'x'));

  properties deep = {{"d0", "end"}};
  // Each d_i names d_{i-1}, building a chain 100 deep. Past a depth of 64 the result is empty with
  // one warning, while d60, still inside the bound, resolves all the way to end.
  for (int i = 1; i <= 100; ++i) deep["d" + std::to_string(i)] = "${d" + std::to_string(i - 1) + "}";
  ::testing::internal::CaptureStderr();
  got = evaluateVariable("${d100}", &deep);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "");
  EXPECT_EQ(Count(err, "nests deeper than 64"), 1) << err;
  EXPECT_EQ(evaluateVariable("${d60}", &deep), "end");
}

// Ten levels of ten properties, each naming all ten of the next level: every
// property is expanded once per call, so the size bound ends it in
// milliseconds, and a shallower top expands in full.
TEST(PomPlaceholderTest, FanOutExpandsEachPropertyOnce) {
  properties fan;
  for (int level = 0; level < 10; ++level) {
    for (int i = 0; i < 10; ++i) {
      std::string value;
      // Level 9 values are ten v's, and every other value names all ten properties of the next
      // level. So p_k_i expands to 10^(10-k) v's: p5_3 gives 100000 and p6_0 gives 10000, while
      // p0_0 would give 10^10.
      for (int j = 0; j < 10; ++j) value += level == 9 ? "v" : "${p" + std::to_string(level + 1) + "_" + std::to_string(j) + "}";
      fan["p" + std::to_string(level) + "_" + std::to_string(i)] = value;
    }
  }
  ::testing::internal::CaptureStderr();
  std::string got = evaluateVariable("${p0_0}", &fan);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The full p0_0 would pass the size bound, so the result is empty and the "left empty" warning
  // appears once.
  EXPECT_EQ(got, "");
  EXPECT_EQ(Count(err, "and was left empty"), 1) << err;
  got = evaluateVariable("${p5_3}-${p6_0}", &fan);
  EXPECT_TRUE(got == std::string(100000, 'v') + "-" + std::string(10000, 'v')) << got.size();

  // A text of 50,000 distinct placeholders: each is replaced over the whole
  // text, so the work budget of one call ends it.
  properties many;
  std::string text;
  for (int i = 0; i < 50000; ++i) {
    many["a" + std::to_string(i)] = "1";
    text += "${a" + std::to_string(i) + "}";
  }
  ::testing::internal::CaptureStderr();
  got = evaluateVariable(text, &many);
  err = ::testing::internal::GetCapturedStderr();
  // Once the budget runs out, the whole result is empty rather than partly expanded.
  EXPECT_EQ(got, "");
  EXPECT_EQ(Count(err, "takes too much work to expand and was left empty"), 1) << err;

  // Half a megabyte of unclosed "${" is read once, not once per start.
  std::string open(1 << 19, '$');
  // Odd indexes become '{', giving 2^18 repeats of "${" with no closing brace anywhere.
  for (std::size_t i = 1; i < open.size(); i += 2) open[i] = '{';
  // Unclosed openings are kept verbatim, and a real placeholder that follows them still expands.
  EXPECT_TRUE(evaluateVariable(open, &many) == open);
  got = evaluateVariable(open + " ${a7}", &many);
  EXPECT_TRUE(got == open + " 1") << got.size();
}

// Lets the tests decode XML text directly, without a file on disc.
errs::Result<pomXML> Decode(const std::string& text) { return parsePomText(text); }

TEST(PomDocumentTest, FieldsPropertiesAndOptional) {
  // The root element is not named project here, and the document still decodes.
  auto doc = Decode(R"(<?xml version="1.0"?>
<anything xmlns:m="urn:x">
  <parent><groupId>g</groupId><artifactId>p</artifactId><version>1</version><relativePath>../p</relativePath></parent>
  <groupId>g</groupId><artifactId>a</artifactId><version>2</version>
  <licenses><license><name>MIT</name></license><license><name></name></license></licenses>
  <modules><module>core</module><module>api</module></modules>
  <properties><m:foo> 1 </m:foo><foo>2</foo><project.build.sourceEncoding>UTF-8</project.build.sourceEncoding></properties>
  <dependencies>
    <dependency><groupId>x</groupId><artifactId>y</artifactId><optional> true </optional>
      <exclusions><exclusion><groupId>*</groupId><artifactId>z</artifactId></exclusion></exclusions></dependency>
    <dependency><groupId>x</groupId><artifactId>w</artifactId><optional></optional></dependency>
  </dependencies>
</anything>)");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Parent.RelativePath, "../p");
  EXPECT_EQ(doc->Modules, (std::vector<std::string>{"core", "api"}));
  ASSERT_TRUE(doc->Properties);
  EXPECT_EQ(doc->Properties->at("foo"), "2") << "a later element replaces an earlier one";
  ASSERT_EQ(doc->Dependencies.size(), 2u);
  // An optional written with spaces around true reads as true, and an empty optional reads as
  // false.
  EXPECT_TRUE(doc->Dependencies[0].Optional);
  EXPECT_FALSE(doc->Dependencies[1].Optional);
  ASSERT_EQ(doc->Dependencies[0].Exclusions.size(), 1u);
  // The exclusion keeps "*" literally. Its use as a wildcard over group ids shows up in the reader
  // test below.
  EXPECT_EQ(doc->Dependencies[0].Exclusions[0].GroupID, "*");

  pom p{std::move(*doc), "pom.xml"};
  // propertyTable adds a project.-prefixed alias for each declared property, plus project.version,
  // version and project.parent.version taken from the document. A key that already starts with
  // project. gets no second prefix.
  properties table = p.propertyTable();
  EXPECT_EQ(table["foo"], "2");
  EXPECT_EQ(table["project.foo"], "2");
  EXPECT_EQ(table["project.version"], "2");
  EXPECT_EQ(table["version"], "2");
  EXPECT_EQ(table["project.parent.version"], "1");
  EXPECT_EQ(table["project.build.sourceEncoding"], "UTF-8");
  EXPECT_FALSE(table.contains("project.project.build.sourceEncoding"));
  // The license with an empty name is left out of the joined list.
  EXPECT_EQ(p.artifact().JoinLicenses(), "MIT");
  EXPECT_EQ(p.artifact().String(), "g:a:2");
}

TEST(PomDocumentTest, BadDocumentsFailWithTheDecodeError) {
  // Builds a minimal project whose only dependency carries the given optional text.
  auto dep = [](const std::string& optional) {
    return "<project><dependencies><dependency><optional>" + optional +
           "</optional></dependency></dependencies></project>";
  };
  // Each of these fails: an optional that is not a boolean word (a placeholder included), an
  // unclosed element, an unknown declared charset, and a DOCTYPE declaring an external entity. All
  // report through the "xml decode error: " prefix.
  for (const std::string& text : {dep("yes"), dep("${opt}"), std::string("<project><groupId>g</project>"),
                                  std::string("<?xml version=\"1.0\" encoding=\"no-such-charset\"?><project/>"),
                                  std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE project [<!ENTITY x SYSTEM "
                                              "\"file:///etc/passwd\">]>\n<project><groupId>&x;</groupId></project>")}) {
    auto doc = Decode(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(doc.error().Text().starts_with("xml decode error: ")) << doc.error().Text();
  }
  // These are the spellings read as true; any other word fails, as shown above.
  for (std::string word : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto doc = Decode(dep(word));
    ASSERT_TRUE(doc) << word;
    EXPECT_TRUE(doc->Dependencies[0].Optional) << word;
  }
  // Whitespace alone reads as false, like the empty optional in the first document test.
  for (std::string word : {"0", "f", "F", "false", "FALSE", "False", " "}) {
    auto doc = Decode(dep(word));
    ASSERT_TRUE(doc) << word;
    EXPECT_FALSE(doc->Dependencies[0].Optional) << word;
  }
}

TEST(PomDocumentTest, DeclaredEncodingsAreConverted) {
  // "Müller" in Latin-1.
  auto doc = Decode("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><project><licenses><license><name>M\xFCller"
                    "</name></license></licenses></project>");
  ASSERT_TRUE(doc) << doc.error().Text();
  // The declared encoding is converted, so the name comes back as UTF-8.
  EXPECT_EQ(doc->Licenses.at(0).Name, "M\xC3\xBCller");
}

TEST(PomDocumentTest, InheritanceTakesGroupVersionAndPropertiesButNotTheArtifact) {
  analysisResult parent;
  // The parent's version is the hard bracketed form "[3.0]", and the child's artifact string shows
  // it unwrapped to 3.0.
  parent.artifact = newArtifact("org.p", "parent", "[3.0]", {"Apache-2.0"}, nullptr);
  parent.properties = properties{{"shared", "p"}, {"mine", "parent's"}};
  auto doc = Decode("<project><artifactId>child</artifactId><properties><mine>child's</mine></properties></project>");
  ASSERT_TRUE(doc);
  pom p{std::move(*doc), ""};
  // inherit fills the child's missing group, version and licenses from the parent and merges the
  // property tables. Where both define a key, the child's own entry wins.
  inherit(p, parent);
  artifact a = p.artifact();
  EXPECT_EQ(a.String(), "org.p:child:3.0");
  EXPECT_EQ(a.JoinLicenses(), "Apache-2.0");
  EXPECT_EQ(p.content->Properties->at("shared"), "p");
  EXPECT_EQ(p.content->Properties->at("mine"), "child's");
  // The parent's table is not changed by the child.
  EXPECT_EQ(parent.properties->at("mine"), "parent's");
}

// A project tree on disc with HOME pointing at a private local repository.
class PomReaderTest : public ::testing::Test {
 protected:
  // Points localRepository in the user settings under the fake HOME at Repo(), so repository
  // lookups stay inside the temp folder.
  void SetUp() override {
    WriteFile(dir_.path() / "home/.m2/settings.xml",
              "<settings><localRepository>" + Repo().string() + "</localRepository></settings>");
  }
  fs::path Repo() const { return dir_.path() / "repo"; }
  fs::path Root() const { return dir_.path() / "proj"; }
  void Write(const std::string& rel, const std::string& text) { WriteFile(Root() / rel, text); }
  // Lays a POM out the way a local repository stores it: the group's dots become folders, followed
  // by the artifact id, the version, and id-version.pom. The body goes after the coordinates
  // inside project.
  void Stock(const std::string& group, const std::string& id, const std::string& ver, const std::string& body) {
    std::string folder = group;
    std::replace(folder.begin(), folder.end(), '.', '/');
    WriteFile(Repo() / folder / id / ver / (id + "-" + ver + ".pom"),
              "<project><groupId>" + group + "</groupId><artifactId>" + id + "</artifactId><version>" + ver +
                  "</version>" + body + "</project>");
  }

  struct parsed {
    std::unique_ptr<parser> reader;
    errs::Result<types::ParseResult> result;
  };
  // Keeps the reader alive next to the result, so tests can ask it for repositories and stored
  // property tables afterwards. Offline is on by default.
  parsed Parse(const std::string& rel = "pom.xml", std::vector<Option> opts = {WithOffline(true)}) {
    auto reader = newPomParser((Root() / rel).string(), opts);
    std::istringstream in(testsupport::ReadFile(Root() / rel));
    auto result = reader->Parse(in);
    return {std::move(reader), std::move(result)};
  }
  // The DependsOn of the record with id, or nothing.
  static std::optional<std::vector<std::string>> Record(const types::ParseResult& r, const std::string& id) {
    for (const auto& d : r.Dependencies)
      if (d.ID == id) return d.DependsOn;
    return std::nullopt;
  }

  // Members initialise in declaration order, so dir_ exists before home_ points HOME into it.
  // MAVEN_HOME is unset through nullptr, so an installed copy's settings do not take part.
  testsupport::TempDir dir_{"cindral-pom"};
  ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
  ScopedEnv mavenHome_{"MAVEN_HOME", nullptr};
};

// Leaves out the version element when v is empty, so a managed version can fill it. extra, such as
// scope, optional or exclusions, is appended verbatim inside the element.
std::string Dep(const std::string& g, const std::string& a, const std::string& v = "", const std::string& extra = "") {
  std::string out = "<dependency><groupId>" + g + "</groupId><artifactId>" + a + "</artifactId>";
  if (!v.empty()) out += "<version>" + v + "</version>";
  return out + extra + "</dependency>";
}
std::string Deps(const std::string& deps) { return "<dependencies>" + deps + "</dependencies>"; }
std::string Managed(const std::string& deps) { return "<dependencyManagement>" + Deps(deps) + "</dependencyManagement>"; }

TEST_F(PomReaderTest, LocalRepositoryFromTheSettingsFiles) {
  // The lookup order shown is: the user settings under HOME, then MAVEN_HOME/conf/settings.xml,
  // then the default HOME/.m2/repository.
  EXPECT_EQ(newPomParser("pom.xml")->localRepository(), Repo().string());

  fs::remove(dir_.path() / "home/.m2/settings.xml");
  WriteFile(dir_.path() / "maven/conf/settings.xml", "<s><localRepository>/opt/m2</localRepository></s>");
  ScopedEnv maven("MAVEN_HOME", (dir_.path() / "maven").c_str());
  EXPECT_EQ(newPomParser("pom.xml")->localRepository(), "/opt/m2");

  ScopedEnv none("MAVEN_HOME", nullptr);
  EXPECT_EQ(newPomParser("pom.xml")->localRepository(), (dir_.path() / "home/.m2/repository").string());
}

TEST_F(PomReaderTest, RootWithoutDependenciesGivesNoRecord) {
  Write("pom.xml", "<project><groupId>g</groupId><artifactId>a</artifactId><version>1</version></project>");
  auto p = Parse();
  ASSERT_TRUE(p.result) << p.result.error().Text();
  // A project with no dependencies produces no dependency record, yet it still yields one Library
  // named group:artifact.
  EXPECT_TRUE(p.result->Dependencies.empty());
  // With no repositories declared, only the default repository is listed.
  EXPECT_EQ(p.reader->remoteRepositories(), (std::vector<std::string>{"https://repo.maven.apache.org/maven2/"}));
  ASSERT_EQ(p.result->Libraries.size(), 1u);
  EXPECT_EQ(p.result->Libraries[0].Name, "g:a");
}

TEST_F(PomReaderTest, ScopesOptionalAndOnlyTestDeps) {
  Write("pom.xml", "<project><groupId>g</groupId><artifactId>a</artifactId><version>1</version>" +
                       Deps(Dep("x", "plain", "1") + Dep("x", "compile", "1", "<scope>compile</scope>") +
                            Dep("x", "test", "1", "<scope>test</scope>") +
                            Dep("x", "provided", "1", "<scope>provided</scope>") +
                            Dep("x", "runtime", "1", "<scope>runtime</scope>") +
                            Dep("x", "system", "1", "<scope>system</scope>") +
                            Dep("x", "optional", "1", "<optional>true</optional>")) +
                       "</project>");
  auto all = Parse();
  ASSERT_TRUE(all.result);
  // Only the default and the compile and test scopes are kept. Provided, runtime, system and
  // optional dependencies are left out of the root's DependsOn.
  EXPECT_EQ(Record(*all.result, "g:a:1"), (std::vector<std::string>{"x:plain:1", "x:compile:1", "x:test:1"}));
  EXPECT_TRUE(all.result->Dependencies[0].Root);

  // WithOnlyTestDeps narrows the same project to its test-scoped entries.
  auto tests = Parse("pom.xml", {WithOffline(true), WithOnlyTestDeps(true)});
  ASSERT_TRUE(tests.result);
  EXPECT_EQ(Record(*tests.result, "g:a:1"), (std::vector<std::string>{"x:test:1"}));
}

TEST_F(PomReaderTest, ParentsByRelativePathAndRepository) {
  // The parent declared as org.p:base:1 lies at ../pom.xml with another
  // artifact id but the same group: accepted.
  WriteFile(dir_.path() / "pom.xml",
            "<project><groupId>org.p</groupId><artifactId>other</artifactId><version>9</version>"
            "<properties><lib.version>2.5</lib.version></properties>" +
                Deps(Dep("x", "both", "1.0") ) + "</project>");
  Write("pom.xml",
        "<project><parent><groupId>org.p</groupId><artifactId>base</artifactId><version>1</version></parent>"
        "<artifactId>child</artifactId>" +
            Deps(Dep("x", "lib", "${lib.version}") + Dep("x", "both", "2.0")) + "</project>");
  auto p = Parse();
  ASSERT_TRUE(p.result) << p.result.error().Text();
  // Group and version from the parent; the parent's own dependency wins over
  // the child's of the same name.
  EXPECT_EQ(Record(*p.result, "org.p:child:9"), (std::vector<std::string>{"x:both:1.0", "x:lib:2.5"}));

  // All three differ: rejected, the repository is tried next, and the
  // rejected candidate's repository is still collected.
  WriteFile(dir_.path() / "pom.xml",
            "<project><groupId>q</groupId><artifactId>r</artifactId><version>7</version>"
            "<repositories><repository><url>https://seen.example/${x}</url></repository></repositories></project>");
  Stock("org.p", "base", "1", "<properties><lib.version>3.1</lib.version></properties>");
  p = Parse();
  ASSERT_TRUE(p.result);
  // The repository parent supplies lib.version 3.1 and the version 1. With the rejected
  // candidate's dependency gone, the child's own x:both:2.0 stays, and the order follows the
  // child's declarations.
  EXPECT_EQ(Record(*p.result, "org.p:child:1"), (std::vector<std::string>{"x:lib:3.1", "x:both:2.0"}));
  EXPECT_EQ(p.reader->remoteRepositories(),
            (std::vector<std::string>{"https://repo.maven.apache.org/maven2/", "https://seen.example/${x}"}));
}

TEST_F(PomReaderTest, AParentVersionPlaceholderIsStillLookedFor) {
  // ${revision} substitutes to nothing: the parent is looked for under the
  // empty version, found in the repository and kept under that key.
  Stock("org.p", "base", "", "<properties><from>repository</from></properties>");
  Write("pom.xml",
        "<project><parent><groupId>org.p</groupId><artifactId>base</artifactId><version>${revision}</version>"
        "</parent><artifactId>child</artifactId><version>1</version>" +
            Deps(Dep("x", "y", "1")) + "</project>");
  auto p = Parse();
  ASSERT_TRUE(p.result) << p.result.error().Text();
  // Stored tables are keyed by group, artifact and version as they were looked up, so the empty
  // version finds the parent.
  const properties* parent = p.reader->GetProperties("org.p", "base", "");
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->at("from"), "repository");
  EXPECT_TRUE(Record(*p.result, "org.p:child:1"));
  // The child's table inherits that parent's entry.
  EXPECT_EQ(p.reader->GetProperties("org.p", "child", "1")->at("from"), "repository");
}

TEST_F(PomReaderTest, ManagementOrderImportsAndExclusions) {
  // The imported list supplies from-bom 4.0 and managed 9.9. The project's own managed entry, 2.0,
  // wins over the imported 9.9.
  Stock("org.b", "bom", "1.0", Managed(Dep("x", "from-bom", "4.0") + Dep("x", "managed", "9.9")));
  Stock("x", "lib", "1",
        Deps(Dep("y", "kept", "1") + Dep("z", "gone", "1") + Dep("w", "gone", "1") + Dep("x", "root-wins", "1.0")));
  Write("pom.xml",
        "<project><groupId>g</groupId><artifactId>a</artifactId><version>1</version>" +
            Managed(Dep("x", "managed", "2.0", "<scope>test</scope>") +
                    Dep("org.b", "bom", "1.0", "<scope>import</scope>") +
                    Dep("org.none", "missing", "1", "<scope>import</scope>") + Dep("x", "root-wins", "5.0")) +
            Deps(Dep("x", "managed") + Dep("x", "from-bom") + Dep("x", "root-wins", "1.0") +
                 Dep("${project.groupId}", "managed") +
                 Dep("x", "lib", "1", "<exclusions><exclusion><groupId>*</groupId><artifactId>gone</artifactId>"
                                      "</exclusion></exclusions>")) +
            "</project>");
  auto p = Parse();
  ASSERT_TRUE(p.result) << p.result.error().Text();
  // The project's own managed entries (with the import, the missing import
  // adding nothing) only fill gaps, and a group written as a placeholder
  // never matches.
  EXPECT_EQ(Record(*p.result, "g:a:1"),
            (std::vector<std::string>{"x:managed:2.0", "x:from-bom:4.0", "x:root-wins:1.0", "g:managed:", "x:lib:1"}));
  // Below the root, the root's managed version overrides a written one, and
  // "*" excludes every artifact with that id.
  EXPECT_EQ(Record(*p.result, "x:lib:1"), (std::vector<std::string>{"y:kept:1", "x:root-wins:5.0"}));
}

TEST_F(PomReaderTest, RepositoriesAndReleases) {
  Write("pom.xml",
        "<project><groupId>g</groupId><artifactId>a</artifactId><version>1</version><repositories>"
        "<repository><url>https://off.example/</url><releases><enabled>false</enabled></releases></repository>"
        "<repository><url>https://on.example/</url><releases><enabled>False</enabled></releases></repository>"
        "<repository><url>https://repo.maven.apache.org/maven2/</url></repository>"
        "</repositories></project>");
  auto p = Parse();
  ASSERT_TRUE(p.result);
  // The repository with releases disabled by "false" is dropped, while "False" with a capital
  // letter does not disable one. The default repository, listed again, appears only once and stays
  // first.
  EXPECT_EQ(p.reader->remoteRepositories(),
            (std::vector<std::string>{"https://repo.maven.apache.org/maven2/", "https://on.example/"}));
}

TEST_F(PomReaderTest, ModulesAreWalkedAsRootsAndCyclesEnd) {
  // The root names itself as parent through relativePath pom.xml and lists itself as ".". Module m
  // lists ".." and ".". Each folder is walked once, and the missing module is passed over.
  Write("pom.xml",
        "<project><parent><groupId>g</groupId><artifactId>a</artifactId><version>1</version>"
        "<relativePath>pom.xml</relativePath></parent>"
        "<groupId>g</groupId><artifactId>a</artifactId><version>1</version>"
        "<properties><maven.compiler.release>17</maven.compiler.release></properties>"
        "<modules><module>m</module><module>.</module><module>missing</module></modules>" +
            Deps(Dep("x", "root-dep", "1")) + "</project>");
  Write("m/pom.xml",
        "<project><parent><groupId>g</groupId><artifactId>a</artifactId><version>1</version></parent>"
        "<artifactId>m</artifactId><properties><m.only>x</m.only></properties>"
        "<modules><module>..</module><module>.</module></modules>" +
            Deps(Dep("x", "m-dep", "1")) + "</project>");
  auto p = Parse();
  ASSERT_TRUE(p.result) << p.result.error().Text();
  std::vector<std::pair<std::string, bool>> records;
  for (const auto& d : p.result->Dependencies) records.emplace_back(d.ID, d.Root);
  // Only projects walked as roots get records, and both come out with Root set.
  EXPECT_EQ(records, (std::vector<std::pair<std::string, bool>>{{"g:a:1", true}, {"g:m:1", true}}));
  // The module inherits the parent's dependency, which is listed before its own.
  EXPECT_EQ(Record(*p.result, "g:m:1"), (std::vector<std::string>{"x:root-dep:1", "x:m-dep:1"}));
  const properties* m = p.reader->GetProperties("g", "m", "1");
  ASSERT_NE(m, nullptr);
  // The module's table holds the parent's property and its own entry under the project. alias.
  EXPECT_EQ(m->at("maven.compiler.release"), "17");
  EXPECT_EQ(m->at("project.m.only"), "x");
  // Inheritance copies the parent's table: the module's entries stay its own.
  EXPECT_FALSE(p.reader->GetProperties("g", "a", "1")->contains("m.only"));
}

TEST_F(PomReaderTest, AModuleLinkedBackToItsProjectIsSkipped) {
  // Both names lead back to the project's own file once links are resolved.
  Write("pom.xml", "<project><groupId>g</groupId><artifactId>a</artifactId><version>1</version>"
                   "<modules><module>self</module><module>nested/up</module></modules>" +
                       Deps(Dep("x", "y", "1")) + "</project>");
  // self points at the project folder through a relative link, and nested/up through an absolute
  // one.
  fs::create_directory_symlink(".", Root() / "self");
  fs::create_directories(Root() / "nested");
  fs::create_directory_symlink(Root(), Root() / "nested/up");
  auto p = Parse();
  ASSERT_TRUE(p.result) << p.result.error().Text();
  // Only the project itself produces a record.
  ASSERT_EQ(p.result->Dependencies.size(), 1u);
  EXPECT_EQ(p.result->Dependencies[0].ID, "g:a:1");
}

TEST_F(PomReaderTest, ManyModulesComeOutInTheirOrderEveryTime) {
  // Modules and repository documents are read ahead on other threads; the
  // result keeps the order of the declarations, broken and missing ones
  // included, run after run.
  std::string modules;
  std::vector<std::string> want = {"g:a:1"};
  for (int i = 0; i < 40; ++i) {
    std::string name = "m" + std::to_string(i);
    modules += "<module>" + name + "</module>";
    // For indexes ending in 3 a missing folder is added to the list. For indexes ending in 7 the
    // module's XML is broken; it is written but left out of want, since it yields no root record.
    if (i % 10 == 3) modules += "<module>missing" + std::to_string(i) + "</module>";
    if (i % 10 == 7) {
      Write(name + "/pom.xml", "<project><unclosed>");
      continue;
    }
    // Modules share seven libraries, so the same repository document is needed by many of them.
    // The absent libraries are never stocked.
    std::string lib = "lib" + std::to_string(i % 7);
    Write(name + "/pom.xml", "<project><parent><groupId>g</groupId><artifactId>a</artifactId><version>1</version>"
                             "</parent><artifactId>" + name + "</artifactId>" +
                                 Deps(Dep("x", lib, "1") + Dep("x", "absent" + std::to_string(i), "1")) + "</project>");
    want.push_back("g:" + name + ":1");
  }
  for (int k = 0; k < 7; ++k) {
    Stock("x", "lib" + std::to_string(k), "1", Deps(Dep("x", "leaf" + std::to_string(k), "1")));
  }
  Write("pom.xml", "<project><groupId>g</groupId><artifactId>a</artifactId><version>1</version><modules>" + modules +
                       "</modules>" + Deps(Dep("x", "lib0", "1")) + "</project>");

  std::vector<std::string> first;
  // Three runs must give the same roots and the same full listing of records and libraries, which
  // would show any order that depends on thread timing.
  for (int run = 0; run < 3; ++run) {
    auto p = Parse();
    ASSERT_TRUE(p.result) << p.result.error().Text();
    std::vector<std::string> roots, all;
    for (const auto& d : p.result->Dependencies) {
      if (d.Root) roots.push_back(d.ID);
      std::string line = d.ID + " ->";
      for (const auto& on : d.DependsOn) line += " " + on;
      all.push_back(line);
    }
    for (const auto& l : p.result->Libraries) all.push_back(l.Name + "@" + l.Version);
    EXPECT_EQ(roots, want);
    if (run == 0) first = all;
    EXPECT_EQ(all, first) << "run " << run;
  }
  // A stocked library's own dependency is followed as well.
  EXPECT_NE(std::find(first.begin(), first.end(), "x:lib3:1 -> x:leaf3:1"), first.end());
}

TEST_F(PomReaderTest, ParentChainsThatComeBackEnd) {
  // one and two name each other as parents. The relativePath none leads to no file, so the chain
  // is read from the repository and the walk must still finish.
  Stock("c", "one", "1", "<parent><groupId>c</groupId><artifactId>two</artifactId><version>1</version></parent>");
  Stock("c", "two", "1", "<parent><groupId>c</groupId><artifactId>one</artifactId><version>1</version></parent>");
  Write("pom.xml",
        "<project><parent><groupId>c</groupId><artifactId>one</artifactId><version>1</version>"
        "<relativePath>none</relativePath></parent><artifactId>a</artifactId>" +
            Deps(Dep("x", "y", "1")) + "</project>");
  auto p = Parse();
  ASSERT_TRUE(p.result) << p.result.error().Text();
  // The child's record uses group c and version 1 taken from the parent.
  EXPECT_TRUE(Record(*p.result, "c:a:1"));
}

// Each document imports the managed list of the next: 3,000 documents nest
// the analysis past its bound, which ends that import instead of the stack.
TEST_F(PomReaderTest, ALongImportChainEndsAtTheBound) {
  const std::string use = Deps(Dep("x", "y", "1"));
  // Each import uses scope import and type pom and names the next document; the last one imports
  // nothing.
  auto import = [](int i) {
    return "<dependencyManagement><dependencies><dependency><groupId>i</groupId><artifactId>i" + std::to_string(i) +
           "</artifactId><version>1</version><type>pom</type><scope>import</scope></dependency></dependencies>"
           "</dependencyManagement>";
  };
  for (int i = 1; i <= 3000; ++i) Stock("i", "i" + std::to_string(i), "1", (i < 3000 ? import(i + 1) : "") + use);
  Write("pom.xml", "<project><groupId>g</groupId><artifactId>a</artifactId><version>1</version>" + import(1) + use +
                       "</project>");
  auto p = Parse();
  ASSERT_TRUE(p.result) << p.result.error().Text();
  // The root's own x:y:1 comes through intact even though the import chain was cut.
  EXPECT_EQ(Record(*p.result, "g:a:1"), (std::vector<std::string>{"x:y:1"}));
}

TEST_F(PomReaderTest, ABrokenRootFailsAndBrokenNeighboursDoNot) {
  Write("pom.xml", "<project><groupId>g</groupId>");
  auto p = Parse();
  ASSERT_FALSE(p.result);
  // A broken root fails the whole parse, with the XML error wrapped under "failed to parse POM: ".
  EXPECT_TRUE(p.result.error().Text().starts_with("failed to parse POM: xml decode error: ")) << p.result.error().Text();

  Stock("x", "broken", "1", "<unclosed>");
  Write("bad/pom.xml", "not xml");
  Write("pom.xml", "<project><groupId>g</groupId><artifactId>a</artifactId><version>1</version>"
                   "<modules><module>bad</module></modules>" +
                       Deps(Dep("x", "broken", "1")) + "</project>");
  p = Parse();
  ASSERT_TRUE(p.result) << p.result.error().Text();
  // A broken repository POM and a module folder holding text that is not XML do not fail the
  // parse, and the dependency on the broken document is still listed.
  EXPECT_EQ(Record(*p.result, "g:a:1"), (std::vector<std::string>{"x:broken:1"}));
}

}  // namespace
}  // namespace cindral::depparser::java::pom
