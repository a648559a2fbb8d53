// The Maven builder of job files below version "0.3": discovery types, the
// Maven version probe (a fake "mvn"), the local repository root, the runner
// record, the project's extension file (fixture files) and the command lines.
#include "pkg/frameworks/java/maven.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/errs/errs.h"
#include "pkg/frameworks/frameworks.h"
#include "support/capture_logger.h"
#include "support/faketool.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Each input extensions.xml here has, where Setup changes it, a matching ".expected.xml".
const fs::path kExtensionCases = fs::path(CINDRAL_FIXTURES) / "discovery" / "maven_extensions";

// The real version checks over a fixed range; counts the range lookups.
class FixedRange : public assetmanager::AssetManager {
 public:
  FixedRange(const config::Config* cfg, core::Version range) : AssetManager(cfg, nullptr), range_(std::move(range)) {}
  errs::Result<core::Version> GetAssetVersion(const core::Context&, const std::string& asset) override {
    asked.push_back(asset);
    return range_;
  }
  std::vector<std::string> asked;

 private:
  core::Version range_;
};

class MavenTest : public ::testing::Test {
 protected:
  // Sets the framework name on job_ before building, so Validate's edits to job_, such as a filled
  // discovery type, are visible afterwards.
  std::shared_ptr<java::mavenFramework> Builder(const std::string& name) {
    job_.Framework.Name = name;
    return std::make_shared<java::mavenFramework>(job_, assets_, &settings_, &log_, nullptr);
  }

  testsupport::TempDir dir_{"cindral-maven"};
  config::Config settings_;
  testsupport::CaptureLogger log_;
  // Range 1.0.0 to 1.2.0; the runner record and the download below are judged against the maximum.
  std::shared_ptr<FixedRange> assets_ = std::make_shared<FixedRange>(&settings_, core::Version{"java-runner", "1.0.0", "1.2.0"});
  models::BriselYamlConfig job_;
};

// An empty type becomes "method"; "xmltest" is accepted only for testng. Refusals carry
// ERR::YML::VAL and name the part after "/"; types are not case-folded, so "Method" is refused and
// left as written.
TEST_F(MavenTest, ValidateFillsMethodAndTakesXmlTestOnlyForTestNG) {
  struct Case {
    std::string name, type;
    std::string want_type;   // after Validate
    std::string want_error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"maven/junit5", "", "method", ""},
      {"maven/junit4", "class", "class", ""},
      {"maven/testng", "xmltest", "xmltest", ""},
      {"maven/junit5", "xmltest", "xmltest",
       "Invalid yaml content: Invalid value provided for discovery type for framework junit5"},
      {"maven/cucumber", "Method", "Method", "for framework cucumber"},
      {"testng", "suite", "suite", "for framework \n"},  // no "/": the short name is empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type);
    job_.Framework.DiscoveryType = c.type;
    errs::error err = Builder(c.name)->Validate(core::Context());
    EXPECT_EQ(job_.Framework.DiscoveryType, c.want_type);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(errs::CodeOf(err), "ERR::YML::VAL");
      // The appended "\n" lets "for framework \n" match only a message that ends right after
      // "framework ", as it does when the name has no "/".
      EXPECT_NE((err.Text() + "\n").find(c.want_error), std::string::npos) << err.Text();
    }
  }
}

TEST_F(MavenTest, VersionProbeComparesPartsAsNumbers) {
  struct Case {
    std::string what, mvn;  // mvn: the fake's fragment; "-" for no Maven at all
    bool passes;
  };
  const std::vector<Case> cases = {
      {"3.9.6", "printf 'Apache Maven 3.9.6 (bc0240f3c744dd6b6ec2920b3cd08dcc295161ae)\\nMaven home: /opt\\n'", true},
      {"3.10.0, a two-digit part", "printf 'Apache Maven 3.10.0 (x)\\n'", true},
      {"a release candidate", "printf 'Apache Maven 4.0.0-rc-2 (x)\\n'", true},
      {"the minimum with a fourth part", "printf 'Apache Maven 3.3.1.1 (x)\\n'", true},
      {"3.2.5", "printf 'Warning: old\\nApache Maven 3.2.5 (12a6b3ac; 2014-12-14)\\n'", false},
      {"3.3, fewer parts than the minimum", "printf 'Apache Maven 3.3 (x)\\n'", false},
      {"a line with two fields only", "printf 'Apache Maven\\nApache Maven 3.0.5 (x)\\n'", false},
      {"no version line", "printf 'mvn: unknown option\\n'", true},
      {"a failing probe", "printf 'Apache Maven 3.2.5 (x)\\n'; exit 1", true},
      {"no Maven at all", "-", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Isolated: only tools added here are on PATH, so the "-" row has no mvn at all.
    testsupport::FakeTools tools(/*isolated=*/true);
    if (c.mvn != "-") tools.Add("mvn", c.mvn);
    errs::error err = java::validateMavenVersion(core::Context(), &log_);
    if (c.passes) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(errs::CodeOf(err), "ERR::INV::MVN");
    }
    if (c.mvn != "-") {
      EXPECT_EQ(tools.Calls().at(0).args, std::vector<std::string>{"-v"});
    }
  }
}

// A maven.repo.local flag wins without probing; after trimming, the value runs to the first blank,
// so "/r -Dx=1" gives "/r". Otherwise the effective settings are asked for and their
// localRepository used if that folder exists; a failed probe, an unparseable file or a missing
// folder falls back to <home>/.m2/repository.
TEST_F(MavenTest, RepositoryRootFromFlagsThenEffectiveSettingsThenHome) {
  const fs::path repo = dir_.path() / "custom-repo";
  fs::create_directories(repo);
  const fs::path seen = dir_.path() / "probe-output";
  // The probe writes the settings file where it is told and notes the file
  // and the mode of its folder.
  const std::string settings_writer =
      "for a in \"$@\"; do case \"$a\" in -Doutput=*) out=\"${a#-Doutput=}\";; esac; done\n"
      "printf '%s\\n' \"$out\" > " + seen.string() + "\n"
      "stat -c %a \"$(dirname \"$out\")\" >> " + seen.string() + "\n"
      "printf '<settings xmlns=\"http://maven.apache.org/SETTINGS/1.0.0\"><localRepository>%s</localRepository>"
      "</settings>' \"$REPO\" > \"$out\"\n";
  struct Case {
    std::string what;
    std::vector<std::string> flags;
    std::string mvn, repo_env;
    std::string want;
    bool probed;
  };
  const std::string home = (dir_.path() / "home").string();
  const std::string fallback = home + "/.m2/repository";
  const std::vector<Case> cases = {
      {"flags entry", {"-Pci", "  -Dmaven.repo.local=D:\\repo  "}, "", "", "D:\\repo", false},
      {"flags entry among others", {"-Dmaven.repo.local=/r -Dx=1"}, "", "", "/r", false},
      {"effective settings", {"-Pci"}, settings_writer, repo.string(), repo.string(), true},
      {"effective settings naming a missing folder", {}, settings_writer, (dir_.path() / "gone").string(), fallback,
       true},
      {"settings probe fails", {}, "exit 1", "", fallback, true},
      {"settings file that does not parse", {}, settings_writer + "printf '<settings' > \"$out\"\n", "", fallback,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::FakeTools tools;
    tools.Add("mvn", c.mvn);
    testsupport::ScopedEnv repo_env("REPO", c.repo_env);
    // Removed each time so a note from an earlier case cannot satisfy the checks below.
    fs::remove(seen);
    job_.Framework.Flags = c.flags;
    auto builder = Builder("maven/junit5");
    EXPECT_EQ(builder->getLocalRepository(core::Context(), home), c.want);
    // One probe when no flag names the repository, none when one does.
    ASSERT_EQ(tools.Calls().size(), c.probed ? 1u : 0u);
    if (!c.probed) continue;
    const auto args = tools.Calls()[0].args;
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "help:effective-settings");
    EXPECT_EQ(args[1], "-q");
    if (c.mvn.find("stat -c") != std::string::npos) {
      ASSERT_TRUE(fs::exists(seen));
      // A folder of its own (0700), gone after the probe.
      std::istringstream noted(ReadFile(seen));
      std::string file, mode;
      noted >> file >> mode;
      EXPECT_EQ(args[2], "-Doutput=" + file);
      // The output sits in a folder of mode 700, and that whole folder is gone after the probe.
      EXPECT_EQ(mode, "700");
      EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
    }
  }
}

// The record is com/morvane/LATEST under the repository root; it is current only when it holds a
// version at or above the range maximum 1.2.0: 1.2.0 and 1.3.0 pass, while 1.1.9, empty text,
// "latest" and no file fail. The trailing newline is tolerated.
TEST_F(MavenTest, RunnerRecordIsCurrentOnlyAtAValidVersion) {
  auto builder = Builder("maven/testng");
  const core::Version range{"java-runner", "1.0.0", "1.2.0"};
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1.2.0\n", true}, {"1.3.0\n", true}, {"1.1.9\n", false}, {"", false}, {"latest\n", false}, {std::nullopt, false},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content.value_or("(no file)"));
    const fs::path root = dir_.path() / "repo";
    fs::remove_all(root);
    if (content) WriteFile(root / "com" / "morvane" / "LATEST", *content);
    EXPECT_EQ(builder->getJarVersion(root.string(), range), want);
  }
}

// A file already naming the current runner is kept byte for byte; an older entry is raised, other
// extensions are left with ours appended, and a project without the file gets a new one. In each
// case the file ends up not writable by group or others.
TEST_F(MavenTest, SetupKeepsACurrentExtensionFileAndBumpsOrAppendsOurs) {
  struct Case {
    std::string fixture;   // the project's file; empty: none
    std::string expected;  // the file afterwards; empty: the fixture unchanged
  };
  const std::vector<Case> cases = {
      {"current.xml", ""},
      {"old.xml", "old.expected.xml"},
      {"others.xml", "others.expected.xml"},
      {"", "none.expected.xml"},
  };
  testsupport::FakeTools tools(/*isolated=*/true);  // no Maven: the probe passes
  testsupport::ScopedEnv home("HOME", (dir_.path() / "home").string());
  settings_.Env = "test";  // no runner download
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const fs::path project = dir_.path() / ("project-" + c.fixture);
    fs::create_directories(project);
    const fs::path file = project / ".mvn" / "extensions.xml";
    if (!c.fixture.empty()) WriteFile(file, ReadFile(kExtensionCases / c.fixture));
    job_.Framework.WorkingDirectory = project.string();
    // Naming the repository by flag means no settings probe runs, as the last check confirms.
    job_.Framework.Flags = {"-Dmaven.repo.local=" + (dir_.path() / "repo").string()};
    ASSERT_FALSE(Builder("maven/testng")->Setup(core::Context(), "/unused"));
    const std::string want = ReadFile(kExtensionCases / (c.expected.empty() ? c.fixture : c.expected));
    EXPECT_EQ(ReadFile(file), want);
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  }
  // One range lookup per Setup, each for "java-runner".
  EXPECT_EQ(assets_->asked, std::vector<std::string>(cases.size(), "java-runner"));
  EXPECT_TRUE(tools.Calls().empty());
}

// A range maximum that is not a plain dotted version is refused with ERR::VER::NTFND before any
// download; a missing extVersion is reported as version not found, and a missing m2Dir as
// ERR::DIR::NTFND.
TEST_F(MavenTest, RangeMaximumThatIsNoPlainVersionStopsSetupAndDownload) {
  testsupport::FakeTools tools(/*isolated=*/true);
  for (const std::string max : {"1.2.0; touch pwned", "../1.2.0", "1.2.0 -x", "$(id)", ""}) {
    SCOPED_TRACE(max);
    auto builder = Builder("maven/testng");
    errs::error err = builder->DownloadAssets(core::Context(), {{"extVersion", max}, {"m2Dir", dir_.path().string()}});
    ASSERT_TRUE(err);
    EXPECT_EQ(errs::CodeOf(err), "ERR::VER::NTFND");
  }
  auto builder = Builder("maven/testng");
  const std::string err_text = builder->DownloadAssets(core::Context(), {{"m2Dir", "/r"}}).Text();
  EXPECT_NE(err_text.find("Version not found. extension version not found"), std::string::npos) << err_text;
  EXPECT_EQ(errs::CodeOf(builder->DownloadAssets(core::Context(), {{"extVersion", "1.2.0"}})), "ERR::DIR::NTFND");

  // Through Setup: nothing after the lookup runs, and nothing is written.
  assets_ = std::make_shared<FixedRange>(&settings_, core::Version{"java-runner", "1.0.0", "1.2.0; touch pwned"});
  job_.Framework.WorkingDirectory = dir_.path().string();
  errs::error err = Builder("maven/testng")->Setup(core::Context(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(errs::CodeOf(err), "ERR::VER::NTFND");
  // The error quotes the refused value.
  EXPECT_NE(err.Text().find("\"1.2.0; touch pwned\""), std::string::npos) << err.Text();
  // No .mvn folder: Setup stops before the extension file is written.
  EXPECT_FALSE(fs::exists(dir_.path() / ".mvn"));
}

// With the Maven on PATH (kept offline, so its effective-settings plugin
// cannot be fetched): the probe passes, the default repository receives the
// runner from the stand-in, and the extension file is written.
TEST_F(MavenTest, SetupWithTheRealMavenAgainstTheStandIn) {
  if (!platform::LookPath("mvn")) GTEST_SKIP() << "no Maven on PATH";
  fakeservice::FakeService svc;
  ASSERT_TRUE(svc.Start());
  // While the seam lives, the runner download goes to svc, as the single GET counted below shows.
  fakeservice::ScopedServiceSeam seam(svc.BaseURL());
  // A zip whose LATEST names 1.2.0, the range maximum, so the record it installs counts as
  // current.
  const std::string zip = fakeservice::ZipBody({{"com/morvane/LATEST", "1.2.0\n"}});
  svc.Set("GET", "/cindral/java-runner/1.2.0/java-runner.zip", fakeservice::Reply(200, zip).Type("application/zip"));
  const fs::path home = dir_.path() / "home";
  // Offline settings keep Maven from fetching the effective-settings plugin, so that probe fails,
  // is logged, and the repository falls back to home/.m2/repository.
  WriteFile(home / ".m2" / "settings.xml", "<settings><offline>true</offline></settings>");
  testsupport::ScopedEnv home_env("HOME", home.string());
  // user.home points Maven at the same home, so it reads these settings.
  testsupport::ScopedEnv maven_home("MAVEN_OPTS", "-Duser.home=" + home.string());
  const fs::path project = dir_.path() / "project";
  fs::create_directories(project);
  job_.Framework.WorkingDirectory = project.string();
  // Unlike "test", this env lets the runner download happen.
  settings_.Env = "prod";

  errs::error err = Builder("maven/testng")->Setup(core::Context(), "");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(log_.Has("failed to determine maven settings"));
  EXPECT_EQ(svc.RequestsTo("GET", "/cindral/java-runner/1.2.0/java-runner.zip").size(), 1u);
  EXPECT_EQ(ReadFile(home / ".m2" / "repository" / "com" / "morvane" / "LATEST"), "1.2.0\n");
  EXPECT_EQ(ReadFile(project / ".mvn" / "extensions.xml"), ReadFile(kExtensionCases / "none.expected.xml"));
}

// Discovery is one string with no separate args: "mvn test -Dframework=<short name>", the flags,
// "-DdiscoveryType=<type>" for testng only, the discovery flags, then the fixed discover switches.
// Entries are joined with one space and kept verbatim, so " -Dx" yields two spaces and inner
// quotes stay.
TEST_F(MavenTest, CommandLines) {
  struct Case {
    std::string name, type;
    std::vector<std::string> flags, discovery, runner;
    std::string discover;
  };
  const std::vector<Case> cases = {
      {"maven/cucumber", "method", {"-Pci"}, {"-Dgroups=smoke"}, {},
       "mvn test -Dframework=cucumber -Pci -Dgroups=smoke -Dmode=discover -DfailIfNoTests=false"},
      {"maven/testng", "class", {}, {}, {},
       "mvn test -Dframework=testng -DdiscoveryType=class -Dmode=discover -DfailIfNoTests=false"},
      {"maven/testng", "xmltest", {"-P a b"}, {" -Dx=\"y z\""}, {},
       "mvn test -Dframework=testng -P a b -DdiscoveryType=xmltest  -Dx=\"y z\" -Dmode=discover -DfailIfNoTests=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.discover);
    job_.Framework.DiscoveryType = c.type;
    job_.Framework.Flags = c.flags;
    job_.Framework.DiscoveryFlags = c.discovery;
    auto cmd = Builder(c.name)->GetDiscoveryCommandAndArgs(core::Context());
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->Cmd, c.discover);
    EXPECT_TRUE(cmd->Args.empty());
  }

  job_.Framework.DiscoveryType = "method";
  job_.Framework.Flags = {"-Pci"};
  job_.Framework.RunnerFlags = {"-Dsurefire=1"};
  // For testng the second argument picks -DngTests over -Dtest. The test name is quoted with each
  // backslash doubled, each quote escaped and a newline written as the two characters \n, as the
  // junit5 case shows.
  EXPECT_EQ(Builder("maven/testng")->GetExecutionCommand("a.B#c", true),
            "mvn test -Dframework=testng -Pci -Dsurefire=1 -Dmode=execute -DngTests=\"a.B#c\"");
  EXPECT_EQ(Builder("maven/testng")->GetExecutionCommand("a.B#c", false),
            "mvn test -Dframework=testng -Pci -Dsurefire=1 -Dmode=execute -Dtest=\"a.B#c\"");
  EXPECT_EQ(Builder("maven/junit5")->GetExecutionCommand("C:\\t\\\"x\"\n", true),
            "mvn test -Dframework=junit5 -Pci -Dsurefire=1 -Dtest=\"C:\\\\t\\\\\\\"x\\\"\\n\"");
}

// For job version "0.2" each listed Maven and wdio builder needs the API server and validates,
// with the default type "method" for Maven and "spec" for wdio.
TEST_F(MavenTest, SelectorMakesTheBuildersOfVersionTwoJobs) {
  auto selector = frameworks::NewFrameWork(&settings_, &log_, assets_);
  for (const std::string name : {"maven/junit4", "maven/junit5", "maven/testng", "maven/cucumber", "wdio/mocha",
                                 "wdio/jasmine"}) {
    SCOPED_TRACE(name);
    models::BriselYamlConfig job;
    job.Version = "0.2";
    job.Framework.Name = name;
    auto builder = selector->GetFrameworkBuilder(job, nullptr, "/code");
    ASSERT_TRUE(builder) << builder.error().Text();
    EXPECT_TRUE((*builder)->RequiresAPIServer());
    ASSERT_FALSE((*builder)->Validate(core::Context()));
    EXPECT_EQ(job.Framework.DiscoveryType, name.starts_with("maven") ? "method" : "spec");
  }
}

}  // namespace
}  // namespace cindral::testing
