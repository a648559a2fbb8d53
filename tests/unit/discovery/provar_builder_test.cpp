// The Provar builder: version order, the cloud pre-commands and links per
// version, the checks of the job file, and the rewritten copy of the Ant
// build file beside the project's own.
#include "pkg/frameworks/provar/provar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <pugixml.hpp>

#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "support/capture_logger.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// An Ant build file with the three properties Setup rewrites and one Run-Test-Case whose fileset
// uses dir. The tests compare the copy against it.
constexpr const char* kBuildFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<project name="suite" default="runtests">
  <property name="provar.home" value="/opt/provar"/>
  <property name="testproject.home" value=".."/>
  <property name="testproject.results" value="results"/>
  <target name="runtests">
    <Run-Test-Case provarHome="${provar.home}">
      <fileset dir="../tests"/>
    </Run-Test-Case>
  </target>
</project>
)";

// compareVersion returns -1, 0 or 1 after comparing dot-separated parts as numbers. A non-numeric
// part counts as 0, so "2.x.1" equals "2.0.1" and "latest" is below "2.12.2". Leading zeros are
// ignored, and with equal leading parts the longer version is greater ("2.12.0" above "2.12").
TEST(ProvarVersionTest, ComparesPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const std::vector<Case> cases = {
      {"2.12.2", "2.12.2", 0},      {"2.12.10", "2.12.9", 1},    {"2.9.2.04", "2.12.2", -1},
      {"2.12", "2.12.0", -1},       {"2.12.0", "2.12", 1},       {"2.11.3.11", "2.11.3.11", 0},
      {"2.11.3.12", "2.11.3.11", 1}, {"2.x.1", "2.0.1", 0},      {"latest", "2.12.2", -1},
      {"3", "2.99.99", 1},          {"", "", 0},                 {"2.12.1.9", "2.12.2", -1},
      {"02.12.2", "2.12.2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(provar::compareVersion(c.a, c.b), c.want);
  }
  // A four-part version loses its last part, a non-numeric name passes through unchanged, and a
  // lone number gives the empty string.
  EXPECT_EQ(provar::getBaseProvarVersion("2.9.2.04"), "2.9.2");
  EXPECT_EQ(provar::getBaseProvarVersion("Latest_v3"), "Latest_v3");
  EXPECT_EQ(provar::getBaseProvarVersion("7"), "");
}

using FileNames = std::vector<std::string>;

// The names in dir, sorted: what a step left behind.
FileNames NamesIn(const fs::path& dir) {
  FileNames names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorting makes the comparison independent of directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh temporary directory holding ANT/build.xml and a provar job with test
// discovery at file level. Removing any of these fields makes Setup refuse the job.
class ProvarBuilderTest : public ::testing::Test {
 protected:
  ProvarBuilderTest() {
    cfg_.Framework.Name = "provar";
    cfg_.Framework.DiscoveryType = "test";
    // emplace creates the optional additional arguments and sets the level in one step.
    cfg_.Framework.AdditionalArgs.emplace().DiscoveryLevel = "file";
    WriteFile(dir_.path() / "ANT" / "build.xml", kBuildFile);
  }
  // Extra is valid only while cfg_ holds additional arguments.
  models::AdditionalArgs& Extra() { return *cfg_.Framework.AdditionalArgs; }
  // The builder is made from cfg_ on each call, so a test's earlier edits are seen. Setup writes
  // its changes back into cfg_.
  errs::error RunSetup() {
    auto builder = provar::NewProvarFrameworkBuilder(cfg_, nullptr, &log_);
    return builder->Setup(core::Context(), dir_.str());
  }
  // Setup writes its copy beside the build file under this hidden name.
  fs::path Copy() const { return dir_.path() / "ANT" / ".morvaneBuild.xml"; }
  pugi::xml_document CopyDocument() {
    pugi::xml_document doc;
    // A missing or unreadable copy fails the test here and leaves an empty document.
    EXPECT_TRUE(doc.load_file(Copy().c_str())) << "no readable copy of the build file";
    return doc;
  }

  testsupport::TempDir dir_{"cindral-provar"};
  models::BriselYamlConfig cfg_;
  testsupport::CaptureLogger log_;
};

// These are the eight pre-commands Setup appends after the user's own. They unpack the Provar zip
// into ProvarHome, then fetch the given Ant release and move its folder to ant_latest. The double
// slash and the two spaces must match exactly.
std::vector<std::string> StandardCommands(const std::string& provarLink, const std::string& antVersion) {
  const std::string antLink = global::ApacheDownloadHost() + "//ant/binaries/apache-ant-" + antVersion + "-bin.zip";
  return {"mkdir ProvarHome",
          "curl -o Provar_ANT.zip " + provarLink,
          "unzip -o Provar_ANT.zip -d ProvarHome",
          "rm Provar_ANT.zip",
          "curl  " + antLink + " -o ant.zip",
          "mkdir ant_temp",
          "unzip -o ant.zip -d ant_temp",
          "mv ant_temp/apache-ant-" + antVersion + "/ ant_latest"};
}

// Each row resets cfg_, applies its change and runs Setup. It then checks the full pre-command
// list, the cloud option, the values Setup fills in and whether the copy was written.
TEST_F(ProvarBuilderTest, PreCommandsAndLinksFollowTheVersion) {
  const std::string vendor = global::ProvarDownloadHost();
  const std::vector<std::string> jnaCleanup = {"rm -f ProvarHome/lib/com.sun.jna.platform_5.8.0.jar",
                                               "rm -f ProvarHome/lib/com.sun.jna_5.8.0.jar"};
  struct Case {
    const char* name;
    std::function<void(models::BriselYamlConfig&)> setup;
    std::string provarLink;
    std::string antVersion;
    bool extraCleanup;
    std::optional<bool> mapOption;
    bool copyWritten;
  };
  const std::vector<Case> cases = {
      {"no version means latest", [](auto&) {}, vendor + "/latest/Provar_ANT_latest.zip", "1.9.16", false, true, true},
      {"2.9.2.04", [](auto& c) { c.Framework.Version = "2.9.2.04"; }, vendor + "/2.9.2/Provar_ANT_2.9.2.04.zip",
       "1.9.16", true, std::nullopt, true},
      {"2.10.1.05", [](auto& c) { c.Framework.Version = "2.10.1.05"; }, vendor + "/2.10.1/Provar_ANT_2.10.1.05.zip",
       "1.9.16", true, std::nullopt, true},
      {"2.11.3.11 keeps the base folder", [](auto& c) { c.Framework.Version = "2.11.3.11"; },
       vendor + "/2.11.3/Provar_ANT_2.11.3.11.zip", "1.9.16", false, std::nullopt, true},
      {"2.11.3.12 gets a folder of its own", [](auto& c) { c.Framework.Version = "2.11.3.12"; },
       vendor + "/2.11.3.12/Provar_ANT_2.11.3.12.zip", "1.9.16", false, std::nullopt, true},
      {"2.12.2 maps the cloud option", [](auto& c) { c.Framework.Version = "2.12.2"; },
       vendor + "/2.12.2/Provar_ANT_2.12.2.zip", "1.9.16", false, true, true},
      {"2.12.1.9 does not, and a user value stays",
       [](auto& c) {
         c.Framework.Version = "2.12.1.9";
         c.Framework.AdditionalArgs->MapCloudOptionToMVOption = false;
       },
       vendor + "/2.12.1.9/Provar_ANT_2.12.1.9.zip", "1.9.16", false, false, true},
      {"a newer version replaces the user's value",
       [](auto& c) {
         c.Framework.Version = "2.13";
         c.Framework.AdditionalArgs->MapCloudOptionToMVOption = false;
       },
       vendor + "/2.13/Provar_ANT_2.13.zip", "1.9.16", false, true, true},
      {"downloadURL wins whatever the version",
       [](auto& c) {
         c.Framework.Version = "2.9.2.04";
         c.Framework.DownloadURL = "https://mirror.example/provar.zip";
       },
       "https://mirror.example/provar.zip", "1.9.16", true, std::nullopt, true},
      {"antVersion 1.10.13", [](auto& c) { c.Framework.AdditionalArgs->AntVersion = "1.10.13"; },
       vendor + "/latest/Provar_ANT_latest.zip", "1.10.13", false, true, true},
      {"quick-run mode appends and writes nothing", [](auto& c) { c.QuickRunMode = true; },
       vendor + "/latest/Provar_ANT_latest.zip", "1.9.16", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reassigning cfg_ clears what Setup wrote in the previous row before the minimal job is
    // rebuilt.
    cfg_ = {};
    cfg_.Framework.Name = "provar";
    cfg_.Framework.DiscoveryType = "test";
    cfg_.Framework.AdditionalArgs.emplace().DiscoveryLevel = "file";
    // The user's own pre-command must stay first, ahead of Setup's.
    cfg_.PreDirectives.Commands = {"echo first"};
    c.setup(cfg_);
    // Removing the copy lets each row show whether Setup wrote one.
    fs::remove(Copy());
    auto err = RunSetup();
    ASSERT_FALSE(err) << err.Text();
    std::vector<std::string> want = {"echo first"};
    for (auto& command : StandardCommands(c.provarLink, c.antVersion)) want.push_back(command);
    if (c.extraCleanup) want.insert(want.end(), jnaCleanup.begin(), jnaCleanup.end());
    EXPECT_EQ(cfg_.PreDirectives.Commands, want);
    // nullopt means Setup left the option unset.
    EXPECT_EQ(Extra().MapCloudOptionToMVOption, c.mapOption);
    // Auto-splitting is on after Setup in every row.
    EXPECT_TRUE(cfg_.AutoSplit);
    // With no path in the job, the build file is ANT/build.xml.
    EXPECT_EQ(Extra().BuildFilePath, "ANT/build.xml");
    EXPECT_EQ(Extra().LicenseKeyName, "provarLicense");
    EXPECT_EQ(fs::exists(Copy()), c.copyWritten);
    // Only a written copy comes with a discovery command of the builder's own.
    EXPECT_EQ(Extra().DiscoveryCommand.empty(), !c.copyWritten);
  }
}

// Each row breaks one field of the minimal job. Setup must answer with a YAML validation error
// ending in the row's text, and must write no copy.
TEST_F(ProvarBuilderTest, RefusesWhatTheJobFileGetsWrong) {
  struct Case {
    const char* name;
    std::function<void(models::BriselYamlConfig&)> setup;
    std::string text;  // after "Invalid yaml content: "
  };
  // Both name and level are matched case-sensitively, so "Provar" and "File" fail. Ant 1.10.13
  // passes in the other test, but 1.10.14 is refused.
  const std::vector<Case> cases = {
      {"another framework", [](auto& c) { c.Framework.Name = "Provar"; }, "Invalid framework name"},
      {"no additional_args", [](auto& c) { c.Framework.AdditionalArgs.reset(); }, "additional_args not defined"},
      {"level in capitals", [](auto& c) { c.Framework.AdditionalArgs->DiscoveryLevel = "File"; },
       "invalid discovery level mentioned for provar framework"},
      {"no level", [](auto& c) { c.Framework.AdditionalArgs->DiscoveryLevel.clear(); },
       "invalid discovery level mentioned for provar framework"},
      {"antVersion 1.10.14", [](auto& c) { c.Framework.AdditionalArgs->AntVersion = "1.10.14"; },
       "ant version 1.10.14 is not supported"},
      {"unknown discovery type", [](auto& c) { c.Framework.DiscoveryType = "suite"; },
       "invalid discovery type mentioned for provar framework"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The job is reset field by field. emplace replaces any additional arguments, undoing the
    // previous row's reset.
    cfg_.Framework.Name = "provar";
    cfg_.Framework.DiscoveryType = "test";
    cfg_.Framework.AdditionalArgs.emplace().DiscoveryLevel = "file";
    cfg_.AutoSplit = false;
    c.setup(cfg_);
    auto err = RunSetup();
    ASSERT_TRUE(err);
    EXPECT_EQ(errs::CodeOf(err), "ERR::YML::VAL");
    EXPECT_TRUE(err.Text().ends_with("Invalid yaml content: " + c.text)) << err.Text();
    // Splitting is turned on before any check.
    EXPECT_TRUE(cfg_.AutoSplit);
    EXPECT_FALSE(fs::exists(Copy()));
  }
  // An empty level also logs an error of its own.
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "no discovery level mentioned for provar framework"));
}

// With the fixture's job, Setup leaves build.xml as it was. Its copy points provar.home and the
// results at folders beside ANT, keeps testproject.home, and appends license.path and unit.test as
// the last properties.
TEST_F(ProvarBuilderTest, CopyOfTheBuildFilePointsAtOneTestPerCall) {
  const std::string original = ReadFile(dir_.path() / "ANT" / "build.xml");
  ASSERT_FALSE(RunSetup());
  EXPECT_EQ(ReadFile(dir_.path() / "ANT" / "build.xml"), original);

  pugi::xml_document doc = CopyDocument();
  pugi::xml_node project = doc.child("project");
  EXPECT_STREQ(project.find_child_by_attribute("property", "name", "provar.home").attribute("value").value(),
               "../ProvarHome");
  EXPECT_STREQ(project.find_child_by_attribute("property", "name", "testproject.results").attribute("value").value(),
               "../ProvarReport/Junit");
  EXPECT_STREQ(project.find_child_by_attribute("property", "name", "testproject.home").attribute("value").value(),
               "..");
  pugi::xml_node last = project.last_child();
  EXPECT_STREQ(last.attribute("name").value(), "unit.test");
  EXPECT_STREQ(last.attribute("value").value(), "*.testcase");
  EXPECT_STREQ(last.previous_sibling().attribute("name").value(), "license.path");
  EXPECT_STREQ(last.previous_sibling().attribute("value").value(), "../licenseCindral");
  pugi::xml_node run = project.child("target").child("Run-Test-Case");
  EXPECT_STREQ(run.attribute("licensePath").value(), "${license.path}");
  // The fileset's dir gives way to a file attribute, so each Ant call runs the one test named in
  // unit.test. With no browsers, the device attribute is absent.
  EXPECT_FALSE(run.child("fileset").attribute("dir"));
  EXPECT_STREQ(run.child("fileset").attribute("file").value(), "../${unit.test}");
  EXPECT_FALSE(run.attribute("webBrowserDeviceName"));

  // With no user discovery command, Setup stores a FORFILES listing of *.testcase files and leaves
  // UserDefineDiscovery false.
  EXPECT_EQ(Extra().DiscoveryCommand, "FORFILES /S /P . /M *.testcase /C \"cmd /c echo @relpath\"");
  EXPECT_FALSE(cfg_.Framework.UserDefineDiscovery);
  // A new builder made from the updated cfg_ returns that stored command.
  auto builder = provar::NewProvarFrameworkBuilder(cfg_, nullptr, &log_);
  EXPECT_EQ(builder->GetDiscoveryCommandAndArgs(core::Context())->Cmd, Extra().DiscoveryCommand);
  // The test name comes from the shell's $test and reaches the copy through -Dunit.test.
  EXPECT_EQ(builder->GetExecutionCommand("ignored", true),
            "cd ANT ; ./ant_latest/apache-ant-1.9.16/bin/ant -f .morvaneBuild.xml -Dunit.test=\"$test\"");
}

// At folder level with a plan and one browser, unit.test selects *.testinstance and an empty
// browserDevice property is added. Every Run-Test-Case gains the license and browser attributes,
// and each fileset uses dir.
TEST_F(ProvarBuilderTest, FolderLevelPlansAndBrowsers) {
  // No property of its own and a test run without a file set.
  WriteFile(dir_.path() / "suite" / "build.xml",
            "<project><target><Run-Test-Case/><Run-Test-Case><fileset file=\"x\"/></Run-Test-Case></target></project>");
  Extra().BuildFilePath = "suite/build.xml";
  Extra().DiscoveryLevel = "folder";
  Extra().DiscoveryCommand = "ant -q list";
  // One browser entry is enough to bring in the browser property and attributes.
  Extra().Browsers = {{"chrome", "120", {}, {}}};
  cfg_.Framework.DiscoveryType = "plan";
  ASSERT_FALSE(RunSetup());

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((dir_.path() / "suite" / ".morvaneBuild.xml").c_str()));
  std::vector<std::pair<std::string, std::string>> properties;
  for (pugi::xml_node p : doc.child("project").children("property")) {
    properties.emplace_back(p.attribute("name").value(), p.attribute("value").value());
  }
  // The properties come in this order, with browserDevice last and empty.
  EXPECT_EQ(properties, (std::vector<std::pair<std::string, std::string>>{
                            {"license.path", "../licenseCindral"}, {"unit.test", "*.testinstance"}, {"browserDevice", ""}}));
  // Both Run-Test-Case elements get the attributes, including the one without a fileset.
  for (pugi::xml_node run : doc.child("project").child("target").children("Run-Test-Case")) {
    EXPECT_STREQ(run.attribute("licensePath").value(), "${license.path}");
    EXPECT_STREQ(run.attribute("webBrowserDeviceName").value(), "${browserDevice}");
    EXPECT_STREQ(run.attribute("webBrowserProviderName").value(), "CindralInternal");
    EXPECT_STREQ(run.attribute("webBrowserConfiguration").value(), "${browserDevice}");
  }
  // At folder level, the file attribute the user wrote is replaced by dir.
  pugi::xml_node fileset = doc.child("project").child("target").last_child().child("fileset");
  EXPECT_FALSE(fileset.attribute("file"));
  EXPECT_STREQ(fileset.attribute("dir").value(), "../${unit.test}");
  // The user's own command stays and marks the discovery as theirs.
  EXPECT_EQ(Extra().DiscoveryCommand, "ant -q list");
  EXPECT_TRUE(cfg_.Framework.UserDefineDiscovery);
}

// Each row leaves a bad build file or none at all. Setup must fail, and the ANT folder must hold
// only what the row put there.
TEST_F(ProvarBuilderTest, BuildFileFaultsWriteNothing) {
  struct Case {
    const char* name;
    std::string content;  // empty: no build file
    std::string text;
  };
  // A missing file's error names its relative path, and another root names the full path.
  // Unparsable XML and the document-type row have no fixed text to match.
  const std::vector<Case> cases = {
      {"no build file", "", "ANT/build.xml"},
      {"not XML", "<project>", ""},
      {"another root", "<build><property name=\"provar.home\"/></build>",
       "failed to find <project> element in " + (dir_.path() / "ANT" / "build.xml").string()},
      // An entity of the document itself is not expanded into the copy.
      {"a document type", "<!DOCTYPE project [<!ENTITY x SYSTEM \"/etc/passwd\">]><project>&x;</project>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / "ANT" / "build.xml");
    if (!c.content.empty()) WriteFile(dir_.path() / "ANT" / "build.xml", c.content);
    auto err = RunSetup();
    ASSERT_TRUE(err);
    if (!c.text.empty()) {
      EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
    }
    // With no build file the folder is empty; otherwise it holds only build.xml.
    EXPECT_EQ(NamesIn(dir_.path() / "ANT"), c.content.empty() ? FileNames{} : FileNames{"build.xml"});
  }
  // A read failure is logged at error level.
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "error occurred while reading xml file"));
}

// A symlink already at the copy's name is replaced by a regular file. The file it pointed to keeps
// its content, and the copy gets mode 0644.
TEST_F(ProvarBuilderTest, CopyReplacesALinkPlantedAtItsName) {
  const fs::path victim = dir_.path() / "victim.txt";
  WriteFile(victim, "keep me");
  fs::create_symlink(victim, Copy());
  ASSERT_FALSE(RunSetup());
  EXPECT_FALSE(fs::is_symlink(Copy()));
  EXPECT_TRUE(fs::is_regular_file(Copy()));
  EXPECT_EQ(ReadFile(victim), "keep me");
  struct stat st {};
  ASSERT_EQ(::stat(Copy().c_str(), &st), 0);
  // Only the permission bits are compared, so the file-type bits do not affect the check.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left beside the two.
  EXPECT_EQ(NamesIn(dir_.path() / "ANT"), (FileNames{".morvaneBuild.xml", "build.xml"}));
}

// Validate fails only when appium holds the boolean true. The builder needs no API server, and
// DownloadAssets succeeds without fetching anything.
TEST_F(ProvarBuilderTest, ValidateRefusesAppiumAndTheRestIsFixed) {
  auto builder = provar::NewProvarFrameworkBuilder(cfg_, nullptr, &log_);
  EXPECT_FALSE(builder->Validate(core::Context()));
  // The builder made above sees later changes to cfg_.Appium, because Validate reads the job when
  // it runs.
  cfg_.Appium.SetValue(yaml::Any("true"));
  EXPECT_FALSE(builder->Validate(core::Context())) << "a text is not the boolean true";
  cfg_.Appium.SetValue(yaml::Any(true));
  auto err = builder->Validate(core::Context());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "appium framework not supported for provar framework");
  EXPECT_FALSE(builder->RequiresAPIServer());
  EXPECT_FALSE(builder->DownloadAssets(core::Context(), {}));
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "Skipping download assets"));
}

}  // namespace
}  // namespace cindral::testing
