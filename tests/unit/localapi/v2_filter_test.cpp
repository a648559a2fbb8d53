// The version-2 discovery as a filter text: Maven option grouping, suite files
// from the options or the POM, and the filter built from the test names.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "pkg/server/apis/discovery/v2filter.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::server::apis::discovery {
namespace {

namespace fs = std::filesystem;

// Builds a record with only the framework's flags, discovery flags and discovery type set. An
// empty type is the default, which the cases show as method level.
models::BriselYamlConfig Record(std::vector<std::string> flags, std::vector<std::string> discovery_flags = {},
                                std::string type = "") {
  models::BriselYamlConfig r;
  r.Framework.Flags = std::move(flags);
  r.Framework.DiscoveryFlags = std::move(discovery_flags);
  r.Framework.DiscoveryType = std::move(type);
  return r;
}

// Class-qualified names in the class#method form, used by several cases.
const std::vector<std::string> kTwoTests = {"shop.LoginTest#testValid", "shop.CartTest#testAdd"};

TEST(V2Filter, OutcomeIsWrittenAsTheLibraryDumpsIt) {
  // Members left out when empty; escapes, control bytes and bytes that are
  // not UTF-8 as the library writes them with its replacing error handler.
  const DiscoveryV2 records[] = {
      {},
      {"", "success", "", ""},
      {"f", "failed", "m", "suiteClass"},
      {"a = \"q\\\"", "", "line\nnext\ttab\x01\x7f", ""},
      {"\xff\xfe", "\xc3", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\xed\xa0\x80"},
      {std::string("nul\0in", 6), "s", "", "x"},
  };
  for (const auto& v : records) {
    // The expected text comes from nlohmann ordered_json. Members go in the order filter, status,
    // message, executionLevel, and every empty one except status is skipped.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!v.Filter.empty()) j["filter"] = v.Filter;
    j["status"] = v.Status;
    if (!v.Message.empty()) j["message"] = v.Message;
    if (!v.ExecutionLevel.empty()) j["executionLevel"] = v.ExecutionLevel;
    // Compact dump, no ASCII escaping, and invalid UTF-8 replaced rather than thrown on. ToJson
    // must match this byte for byte, including for NUL, control bytes and lone surrogates.
    EXPECT_EQ(ToJson(v), j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) << v.Message;
  }
}

TEST(V2Filter, FilterFromNamesAndSuites) {
  struct Case {
    const char* name;
    models::BriselYamlConfig record;
    std::vector<std::string> tests;
    std::string want;  // the JSON form
  };
  // Method names are the part after the last '#'. "a.D#m#n" gives "n", while "a.B" (no '#') and
  // "a.C#" (empty method) give nothing. Suite paths keep only their last component, so
  // "src/test/smoke.xml" gives "smoke.xml" and "dir/x.xml//" gives "x.xml". Class level uses the
  // whole name.
  const Case cases[] = {
      {"methods by default", Record({}), kTwoTests,
       R"j({"filter":"suiteMethod.name = \"testValid\" OR suiteMethod.name = \"testAdd\"","status":"success","executionLevel":"suiteMethod"})j"},
      {"classes", Record({}, {}, "class"), kTwoTests,
       R"j({"filter":"suiteClass.name = \"shop.LoginTest#testValid\" OR suiteClass.name = \"shop.CartTest#testAdd\"","status":"success","executionLevel":"suiteClass"})j"},
      {"suites from the property, with tests",
       Record({"-Dsurefire.suiteXmlFiles=src/test/smoke.xml,regression.xml"}), kTwoTests,
       R"j({"filter":"(suiteMethod.name = \"testValid\" OR suiteMethod.name = \"testAdd\") AND (suite.path ~ \"smoke.xml\" OR suite.path ~ \"regression.xml\")","status":"success","executionLevel":"suiteMethod"})j"},
      {"suites alone", Record({"-Dsurefire.suiteXmlFiles=a/one.xml"}), {},
       R"j({"filter":"(suite.path ~ \"one.xml\")","status":"success","executionLevel":"suiteMethod"})j"},
      {"a blank after the comma ends the value: an empty piece matches every dotted path",
       Record({"-Dsurefire.suiteXmlFiles=src/test/smoke.xml, regression.xml"}), {},
       R"j({"filter":"(suite.path ~ \"smoke.xml\" OR suite.path ~ \".\")","status":"success","executionLevel":"suiteMethod"})j"},
      {"nothing found", Record({}), {}, R"j({"status":"success","executionLevel":"suiteMethod"})j"},
      {"names without a method part give nothing", Record({}), {"a.B", "a.C#", "a.D#m#n"},
       R"j({"filter":"suiteMethod.name = \"n\"","status":"success","executionLevel":"suiteMethod"})j"},
      {"empty class names give nothing, repeats stay", Record({}, {}, "class"), {"", "x", "x"},
       R"j({"filter":"suiteClass.name = \"x\" OR suiteClass.name = \"x\"","status":"success","executionLevel":"suiteClass"})j"},
      {"quotes and backslashes escaped", Record({}), {"a#say\"hi\\"},
       R"j({"filter":"suiteMethod.name = \"say\\\"hi\\\\\"","status":"success","executionLevel":"suiteMethod"})j"},
      {"a suite path with trailing slashes and no slash", Record({"-Dsurefire.suiteXmlFiles=dir/x.xml//,plain"}), {},
       R"j({"filter":"(suite.path ~ \"x.xml\" OR suite.path ~ \"plain\")","status":"success","executionLevel":"suiteMethod"})j"},
      {"an unknown discovery type", Record({}, {}, "x"), kTwoTests,
       R"j({"status":"failed","message":"Unsupported discovery type: x"})j"},
  };
  // ToJson is applied to each outcome, so a case checks both the filter text and which members are
  // present.
  for (const auto& c : cases) EXPECT_EQ(ToJson(getV2DiscoveryFilter(c.record, c.tests)), c.want) << c.name;
}

TEST(V2Filter, GroupingOfMavenOptions) {
  struct Case {
    std::vector<std::vector<std::string>> lists;
    std::vector<std::string> want;
  };
  // Traced grouping: "-f  pom2.xml -q" gives "-f=pom2.xml" and "-q". Leading backticks are
  // stripped from a flag but kept in a value. "-F" is not grouped because case counts. "-s=a.xml
  // b" is already joined, so "b" stays a token of its own.
  const Case cases[] = {
      {{{"-f  pom2.xml -q"}, {"-Dx=1"}}, {"-f=pom2.xml", "-q", "-Dx=1"}},
      {{{"``-P ci", "-T 4"}}, {"-P=ci", "-T=4"}},
      {{{"-pl `mod`"}}, {"-pl=`mod`"}},
      {{{"-D name=value"}}, {"-D=name=value"}},
      {{{"-f"}}, {"-f"}},                 // no next token
      {{{"-F x"}}, {"-F", "x"}},          // case counts
      {{{"-s=a.xml b"}}, {"-s=a.xml", "b"}},
      {{{"--file\tp.xml\n--define a=b"}}, {"--file=p.xml", "--define=a=b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAndGroupMavenFlags(c.lists), c.want);

  // A later -Da replaces an earlier one. -Db has no '=' and is dropped. Only the first '=' splits,
  // lower-case -d is ignored, and "-D=n=v" gives an empty key.
  EXPECT_EQ(extractSystemProperties({"-Da=1", "-Da=2", "-Db", "-Dc=x=y", "-dz=1", "-D=n=v"}),
            (std::map<std::string, std::string>{{"a", "2"}, {"c", "x=y"}, {"", "n=v"}}));
  // Only -f is read here, so "--file" leaves the default pom.xml.
  EXPECT_EQ(extractPomFile({"--file=other.xml"}), "pom.xml");
  // A bare "-f" is skipped, and the value has surrounding blanks and quotes trimmed off.
  EXPECT_EQ(extractPomFile({"-f", "-f= \"'sub/pom.xml'\" "}), "sub/pom.xml");
  EXPECT_EQ(extractPomFile({"-f=", "-f=b.xml"}), "") << "the first one counts, also when empty";
  // Only ${name} with a known name is replaced. Unknown, empty, unbraced and unclosed forms stay
  // as written.
  EXPECT_EQ(expandPlaceholders("${a}/${b}/${}/$x/${a", {{"a", "A"}}), "A/${b}/${}/$x/${a");
}

TEST(V2Filter, SuiteFilesFromThePom) {
  testsupport::TempDir dir{"cindral-v2filter"};
  const auto pom = (dir.path() / "pom.xml").string();
  testsupport::WriteFile(pom, R"(<?xml version="1.0"?>
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <build>
    <pluginManagement><plugins><plugin>
      <artifactId>maven-surefire-plugin</artifactId>
      <configuration><suiteXmlFiles><suiteXmlFile>managed.xml</suiteXmlFile></suiteXmlFiles></configuration>
    </plugin></plugins></pluginManagement>
    <plugins>
      <plugin>
        <artifactId> maven-surefire-plugin</artifactId>
        <configuration><suiteXmlFiles><suiteXmlFile>padded-id.xml</suiteXmlFile></suiteXmlFiles></configuration>
      </plugin>
      <plugin>
        <artifactId>maven-surefire-plugin</artifactId>
        <configuration><suiteXmlFiles>
          <suiteXmlFile> suites/${suite}.xml </suiteXmlFile>
          <suiteXmlFile>a<!-- note -->b.xml</suiteXmlFile>
          <suiteXmlFile>${other}.xml</suiteXmlFile>
        </suiteXmlFiles></configuration>
      </plugin>
    </plugins>
  </build>
  <profiles><profile><build><plugins><plugin>
    <artifactId>maven-surefire-plugin</artifactId>
    <configuration><suiteXmlFiles><suiteXmlFile>profile.xml</suiteXmlFile></suiteXmlFiles></configuration>
  </plugin></plugins></build></profile></profiles>
</project>)");
  // Grouping first turns "-f <path>" into "-f=<path>", and -Dsuite=smoke supplies the placeholder
  // value.
  auto files = extractTestNgXMLFiles(splitAndGroupMavenFlags({{"-f " + pom}, {"-Dsuite=smoke"}}));
  ASSERT_TRUE(files) << files.error().Text();
  // The managed plugin and the one with a padded artifactId are skipped. Values are trimmed, the
  // XML comment is dropped, an unknown placeholder stays, and the profile's plugin counts.
  EXPECT_EQ(*files, (std::vector<std::string>{"suites/smoke.xml", "ab.xml", "${other}.xml", "profile.xml"}));

  // The one-token form reads the same file; "--file" leaves pom.xml of the
  // working directory, which is not there.
  auto same = extractTestNgXMLFiles({"-f=" + pom});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 4u);
  // The --file form is ignored, and a -f naming a file that is not there gives an empty list, not
  // an error.
  auto missing = extractTestNgXMLFiles({"--file=" + pom, "-f=" + (dir.path() / "none.xml").string()});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // A POM that is not well-formed fails the filter, without the cause.
  testsupport::WriteFile(pom, "<project><build></project>");
  // Built from the rewritten, ill-formed POM, so the whole discovery outcome turns into the
  // generic failure message.
  auto record = Record({"-f=" + pom});
  EXPECT_EQ(ToJson(getV2DiscoveryFilter(record, kTwoTests)),
            R"j({"status":"failed","message":"Failed to process flags for suite extraction"})j");
  // Read directly, the same POM gives a failed result.
  EXPECT_FALSE(extractXMLFilesFromPom(pom, {}));
}

}  // namespace
}  // namespace cindral::server::apis::discovery
