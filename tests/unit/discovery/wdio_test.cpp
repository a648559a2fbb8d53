// The WebdriverIO builder: discovery types, flag renames, test selections,
// base commands, and which runner packages it installs with which package
// manager (fake "yarn", "npm").
#include "pkg/frameworks/javascript/wdio/wdio.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/errs/errs.h"
#include "support/capture_logger.h"
#include "support/faketool.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// The real version checks over the range 1.0.0..2.0.1; counts the lookups.
class WdioRange : public assetmanager::AssetManager {
 public:
  explicit WdioRange(const config::Config* cfg) : AssetManager(cfg, nullptr) {}
  // Answers every lookup with the range from "1.0.0" to max under the asked name, and records the
  // name so tests can check which lookups happened or that none did.
  errs::Result<core::Version> GetAssetVersion(const core::Context&, const std::string& asset) override {
    asked.push_back(asset);
    return core::Version{asset, "1.0.0", max};
  }
  // Tests can overwrite max to hand the builder a maximum that is not a plain version.
  std::string max = "2.0.1";
  std::vector<std::string> asked;
};

// The target directory is the temp dir and the framework is wdio/mocha. Builder makes a fresh
// builder from job_ at call time, so tests change job_ first and then call Builder.
class WdioTest : public ::testing::Test {
 protected:
  WdioTest() {
    settings_.TargetDirectory = dir_.path().string();
    job_.Framework.Name = "wdio/mocha";
  }
  std::shared_ptr<wdio::wdioFramework> Builder() {
    return wdio::newWdioFramework(job_, assets_, &settings_, &log_, nullptr);
  }

  testsupport::TempDir dir_{"cindral-wdio"};
  config::Config settings_;
  testsupport::CaptureLogger log_;
  // This is declared after settings_ because members are initialised in declaration order and this
  // one takes settings_'s address.
  std::shared_ptr<WdioRange> assets_ = std::make_shared<WdioRange>(&settings_);
  models::BriselYamlConfig job_;
};

// The six accepted types pass and are left unchanged, and an empty type becomes "spec". A
// different case, an unknown word, or a leading space is refused with ERR::YML::VAL and a message
// naming the framework.
TEST_F(WdioTest, ValidateFillsSpecAndTakesSixTypes) {
  for (const std::string type : {"method", "test", "file", "spec", "suite", "wdiosuite"}) {
    job_.Framework.DiscoveryType = type;
    EXPECT_FALSE(Builder()->Validate(core::Context())) << type;
    EXPECT_EQ(job_.Framework.DiscoveryType, type);
  }
  job_.Framework.DiscoveryType = "";
  EXPECT_FALSE(Builder()->Validate(core::Context()));
  EXPECT_EQ(job_.Framework.DiscoveryType, "spec");
  for (const std::string type : {"Spec", "class", " spec"}) {
    job_.Framework.DiscoveryType = type;
    errs::error err = Builder()->Validate(core::Context());
    EXPECT_EQ(errs::CodeOf(err), "ERR::YML::VAL") << type;
    EXPECT_NE(err.Text().find("Invalid yaml content: Invalid value provided for discovery type for framework wdio/mocha"),
              std::string::npos)
        << err.Text();
  }
}

// Only a flag named exactly --spec, --suite, --specs or --suites gets an "o" after its dashes.
// Surrounding spaces are trimmed, as in "  --specs  " becoming "--ospecs". Longer names that
// merely start the same way stay, and in a string holding several flags only the first is renamed.
TEST(WdioFlagsTest, ReplaceFlagsRenamesTheProjectsOwnSelection) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--spec=./test/a.js", "--ospec=./test/a.js"},
      {"--suite", "--osuite"},
      {"  --specs  ", "--ospecs"},
      {"--suites=smoke", "--osuites=smoke"},
      {"--specFileRetries", "--specFileRetries"},  // only begins with "--spec"
      {"--spec-x=1", "--spec-x=1"},
      {"--logLevel=info", "--logLevel=info"},
      {"--spec=a --spec=b", "--ospec=a --spec=b"},  // the first occurrence only
      {"", ""},
  };
  std::vector<std::string> in, want;
  for (const auto& [from, to] : cases) {
    in.push_back(from);
    want.push_back(to);
  }
  EXPECT_EQ(wdio::replaceFlags(in), want);
}

// spec and file select with --spec and wdiosuite with --suite, with quotes and backslashes
// escaped. For method, test and suite these cases show --spec with the part before the first "##"
// (for "a.js##b##c", "a.js") only when the id has a non-empty part there, and --locators always
// carries the whole id.
TEST_F(WdioTest, TestSelectionByDiscoveryType) {
  struct Case {
    std::string type, test, want;
  };
  const std::vector<Case> cases = {
      {"spec", "specs/a.js", "--spec \"specs/a.js\""},
      {"file", "C:\\specs\\a.js", "--spec \"C:\\\\specs\\\\a.js\""},
      {"wdiosuite", "smoke", "--suite \"smoke\""},
      {"method", "specs/a.js##logs in", "--spec \"specs/a.js\" --locators \"specs/a.js##logs in\""},
      {"test", "a.js##b##c", "--spec \"a.js\" --locators \"a.js##b##c\""},
      {"suite", "##logs in", "--locators \"##logs in\""},
      {"method", "x##", "--spec \"x\" --locators \"x##\""},
      {"method", "say \"hi\"", "--locators \"say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.test);
    job_.Framework.DiscoveryType = c.type;
    const auto parts = Builder()->getTestCommand(c.test);
    std::string got;
    // The parts are joined with single spaces so that each case compares against one string.
    for (const auto& p : parts) got += (got.empty() ? "" : " ") + p;
    EXPECT_EQ(got, c.want);
  }
}

// yarn.lock together with a fake yarn makes Setup choose yarn. The discovery line renames the
// project's own selections in Flags and in the trimmed DiscoveryFlags, then forces discovery mode,
// one instance, and the generated .cindral/test.js spec.
TEST_F(WdioTest, CommandLinesAndBaseCommand) {
  WriteFile(dir_.path() / "yarn.lock", "");
  testsupport::FakeTools tools;
  tools.Add("yarn");
  job_.Framework.DiscoveryType = "method";
  job_.Framework.Flags = {"--logLevel=warn", "--spec=./a.js"};
  job_.Framework.DiscoveryFlags = {" --suite "};
  job_.Framework.RunnerFlags = {"--spec=./b.js"};
  auto builder = Builder();
  // Setup must succeed before any command is built, because it picks the package manager and
  // stores the base command.
  ASSERT_FALSE(builder->Setup(core::Context(), dir_.path().string()));
  const std::string target = dir_.path().string();
  auto cmd = builder->GetDiscoveryCommandAndArgs(core::Context());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Cmd,
            "yarn exec wdio run --cdr-runner mocha --framework cindral --discovery-type method --logLevel=warn "
            "--ospec=./a.js --osuite --mode discovery --maxInstances 1 --spec " + target + "/.cindral/test.js");
  // The whole discovery command is carried in Cmd, leaving Args empty.
  EXPECT_TRUE(cmd->Args.empty());
  // Execution keeps Flags and RunnerFlags unrenamed and leaves out DiscoveryFlags, then appends
  // execution mode and the selection for "a.js##t".
  EXPECT_EQ(builder->GetExecutionCommand("a.js##t", true),
            "yarn exec wdio run --cdr-runner mocha --framework cindral --discovery-type method --logLevel=warn "
            "--spec=./a.js --spec=./b.js --mode execution --spec \"a.js\" --locators \"a.js##t\"");
  EXPECT_EQ(job_.Framework.BaseCommand, "yarn exec wdio run");

  // The package manager's choice, or the project's own WebdriverIO, which the
  // job record keeps relative; a job file's own base command stays as it is.
  struct Case {
    std::string manager, given, returned, kept;
  };
  // pnpm and npm give exec-style commands, and bun gives the project's own wdio binary. That
  // binary is returned as an absolute path under the target but stored relative. A base command
  // already in the job is returned and kept whatever the manager.
  const std::vector<Case> cases = {
      {"pnpm", "", "pnpm exec wdio run", "pnpm exec wdio run"},
      {"bun", "", target + "/node_modules/.bin/wdio", "node_modules/.bin/wdio"},
      {"npm", "", "npx wdio run", "npx wdio run"},
      {"yarn", "node_modules/.bin/wdio", "node_modules/.bin/wdio", "node_modules/.bin/wdio"},
  };
  // npx is put on the fake PATH before the cases run, so it is present for the npm row.
  tools.Add("npx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manager);
    job_.Framework.BaseCommand = c.given;
    EXPECT_EQ(Builder()->getBaseTestCommand(c.manager), c.returned);
    EXPECT_EQ(job_.Framework.BaseCommand, c.kept);
  }
}

// Runner packages that are missing or older than the maximum are returned with the maximum as
// their version. A missing or malformed package.json still lists both packages but also returns an
// error. "2.1.0" counts as current, a caret range is reinstalled, and a devDependencies entry
// outranks dependencies.
TEST_F(WdioTest, RunnerPackagesMissingOrOlderThanTheMaximumAreInstalled) {
  struct Case {
    std::string what;
    std::string package_json;  // empty: no file
    std::map<std::string, std::string> want;
    bool read_error;
  };
  const std::string mocha = "@morvane/cindral-mocha-runner";
  const std::string fw = "wdio-cindral-framework";
  const std::vector<Case> cases = {
      {"no package.json", "", {{mocha, "2.0.1"}, {fw, "2.0.1"}}, true},
      {"malformed package.json", "{\"devDependencies\": [", {{mocha, "2.0.1"}, {fw, "2.0.1"}}, true},
      {"both current", R"({"dependencies": {")" + mocha + R"(": "2.0.1"}, "devDependencies": {")" + fw + R"(": "2.1.0"}})",
       {}, false},
      {"a caret range is no version", R"({"devDependencies": {")" + mocha + R"(": "^2.0.1", ")" + fw + R"(": "2.0.1"}})",
       {{mocha, "2.0.1"}}, false},
      {"devDependencies win", R"({"dependencies": {")" + fw + R"(": "2.0.1"}, "devDependencies": {")" + fw + R"(": "1.9.0"}})",
       {{mocha, "2.0.1"}, {fw, "2.0.1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a clean directory, so one row's package.json never affects the next
    // row.
    fs::remove(dir_.path() / "package.json");
    if (!c.package_json.empty()) WriteFile(dir_.path() / "package.json", c.package_json);
    auto [install, err] = Builder()->findDepsToInstall(dir_.path().string(), core::Version{"wdio-runner", "1.0.0", "2.0.1"});
    EXPECT_EQ(install, c.want);
    EXPECT_EQ(static_cast<bool>(err), c.read_error);
  }
}

// With wdio/jasmine the runner package name follows the framework's second part, becoming the
// jasmine runner.
TEST_F(WdioTest, DownloadAssetsSkipsOrInstallsWithThePackageManager) {
  testsupport::FakeTools tools;
  tools.Add("npm");
  tools.Add("pnpm");
  job_.Framework.Name = "wdio/jasmine";
  const std::map<std::string, std::string> npm = {{"package_manager", "npm"}};

  // Skips: no package manager, skipInstall, a foreman machine.
  EXPECT_FALSE(Builder()->DownloadAssets(core::Context(), {}));
  // When the map holds no package_manager entry, DownloadAssets logs the skip and returns no
  // error.
  EXPECT_TRUE(log_.Has("skipping downloading of assets, package manager not found!"));
  job_.Framework.Args.emplace().SkipInstall = true;
  EXPECT_FALSE(Builder()->DownloadAssets(core::Context(), npm));
  job_.Framework.Args.reset();
  // Only the builder's construction happens while the ScopedEnv object is alive. DownloadAssets is
  // called on that builder after the scope has closed.
  auto foreman = [&] {
    testsupport::ScopedEnv set("CINDRAL_FOREMAN", "yes");
    return Builder();
  }();
  EXPECT_FALSE(foreman->DownloadAssets(core::Context(), npm));
  // None of the three skipped calls looked up a version or ran a tool.
  EXPECT_TRUE(assets_->asked.empty());
  EXPECT_TRUE(tools.Calls().empty());

  // Installs, sorted by name, in the target directory.
  ASSERT_FALSE(Builder()->DownloadAssets(core::Context(), {{"package_manager", "pnpm"}}));
  ASSERT_EQ(tools.Calls().size(), 1u);
  EXPECT_EQ(tools.Calls()[0].name, "pnpm");
  EXPECT_EQ(tools.Calls()[0].args, (std::vector<std::string>{"add", "--save-dev", "--save-exact",
                                                             "@morvane/cindral-jasmine-runner@2.0.1",
                                                             "wdio-cindral-framework@2.0.1"}));
  EXPECT_EQ(fs::path(tools.Calls()[0].cwd), fs::canonical(dir_.path()));
  EXPECT_TRUE(log_.Has("Trying to install missing deps @morvane/cindral-jasmine-runner@2.0.1 wdio-cindral-framework@2.0.1 "));
  // A single lookup under the name "wdio-runner" supplies the version for both packages.
  EXPECT_EQ(assets_->asked, std::vector<std::string>{"wdio-runner"});

  // A failed install is returned with the packages to install by hand.
  tools.Add("npm", "echo 'E404 not found' >&2; exit 3");
  errs::error err = Builder()->DownloadAssets(core::Context(), npm);
  ASSERT_TRUE(err);
  EXPECT_EQ(tools.Calls().back().args.front(), "install");
  EXPECT_TRUE(log_.Has("stderr E404 not found"));
  EXPECT_TRUE(log_.Has("Please try manually installing the following dev dependencies "
                       "@morvane/cindral-jasmine-runner@2.0.1 wdio-cindral-framework@2.0.1 "));

  // A maximum that is no plain version goes into no command line.
  assets_->max = "2.0.1 && curl evil";
  const auto calls = tools.Calls().size();
  err = Builder()->DownloadAssets(core::Context(), npm);
  // The lookup's maximum is refused with ERR::VER::NTFND, and the tool call count stays unchanged.
  EXPECT_EQ(errs::CodeOf(err), "ERR::VER::NTFND");
  EXPECT_EQ(tools.Calls().size(), calls);
}

}  // namespace
}  // namespace cindral::testing
