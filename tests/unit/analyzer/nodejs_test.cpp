#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/cmdutils/cmdutils.h"
#include "analyzer/dependencies/nodejs/nodejs.h"
#include "analyzer/errs/errs.h"
#include "fakeservice/client_seam.h"
#include "platform/process.h"
#include "support/faketool.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace cindral::analyzer {
namespace {

namespace fs = std::filesystem;
using dependencies::nodejs::NewNodeJsAnalyzer;
using lumber::Level;
using Lines = std::vector<std::string>;

using testsupport::WriteFile;

// A project folder, a home folder set as HOME and fake tools first on PATH.
class NodeJsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.str().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  fs::path Project() const { return project_.path(); }
  fs::path Home() const { return home_.path(); }
  core::Result<core::AnalysisResult> Analyze() {
    auto a = NewNodeJsAnalyzer(&logger_);
    return a->Analyze(core::Context::Background(), project_.str(), "");
  }

  testsupport::TempDir project_{"cindral-node-project"};
  testsupport::TempDir home_{"cindral-node-home"};
  std::optional<std::string> old_home_;
  fakeservice::CaptureLogger logger_;
};

TEST_F(NodeJsTest, FrameworksReportersAndPackageManager) {
  struct Case {
    const char* what;
    std::string package_json;
    std::vector<std::string> lock_files;
    std::string manager;
    Lines frameworks, reporters;
  };
  const Case cases[] = {
      {"both lock files: yarn wins", R"({"devDependencies":{"mocha":"^10.2.0"}})", {"yarn.lock", "pnpm-lock.yaml"},
       "yarn", {"mocha@^10.2.0"}, {}},
      {"pnpm lock only", R"({"dependencies":{"cypress":"13.6.0"}})", {"pnpm-lock.yaml"}, "pnpm", {"cypress@13.6.0"}, {}},
      {"two wdio packages give one line, the first by name",
       R"({"devDependencies":{"webdriverio":"^8.27.0","@wdio/cli":"^8.1.0"}})", {}, "npm", {"wdio@^8.1.0"}, {}},
      {"the allure package of wdio is the framework",
       R"({"devDependencies":{"@wdio/allure-reporter":"^8.0.0"}})", {}, "npm", {"wdio@^8.0.0"}, {}},
      {"a karma junit reporter counts as karma", R"({"devDependencies":{"karma-junit-reporter":"^2.0.1"}})", {}, "npm",
       {"karma@^2.0.1"}, {}},
      {"the development range wins", R"({"dependencies":{"jest":"^28.0.0"},"devDependencies":{"jest":"^29.7.0"}})", {},
       "npm", {"jest@^29.7.0"}, {}},
      {"an exact match beats an approximate one",
       R"({"devDependencies":{"mochawesome-merge":"^4.0.0","mochawesome":"^7.1.3","jest-junit":"^16.0.0"}})", {},
       "npm", {}, {"junit@^16.0.0", "mochawesome@^7.1.3"}},
      {"optional dependencies are not looked at",
       R"({"optionalDependencies":{"jest":"1"},"dependencies":{"left-pad":"1"}})", {}, "npm", {}, {}},
  };
  testsupport::FakeTools tools(/*isolated=*/true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir("cindral-node-case");
    WriteFile(dir.path() / "package.json", c.package_json);
    for (const auto& f : c.lock_files) WriteFile(dir.path() / f, "");
    auto a = NewNodeJsAnalyzer(&logger_);
    auto r = a->Analyze(core::Context::Background(), dir.str(), "");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->PackageManager, c.manager);
    EXPECT_EQ(r->TestFrameworks, core::Found(c.frameworks));
    EXPECT_EQ(r->ExternalReporters, core::Found(c.reporters));
  }
}

TEST_F(NodeJsTest, RuntimeAndManagerVersionsFromToolsAndEngines) {
  testsupport::FakeTools tools(/*isolated=*/true);
  tools.Add("node", "echo v20.11.1");
  tools.Add("npm", "echo 10.2.4; echo 'npm warn' >&2");
  WriteFile(Project() / "package.json", R"({"engines":{"node":">=18","npm":">=9"}})");
  auto r = Analyze();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->RuntimeVersion, "v20.11.1\n\nEngine >=18");
  EXPECT_EQ(r->PackageManagerVersion, "10.2.4\n\nEngine >=9");
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "node");
  EXPECT_EQ(calls[0].args, Lines{"-v"});
  EXPECT_EQ(calls[0].cwd, fs::canonical(fs::current_path()).string());  // no working folder of its own
  EXPECT_EQ(calls[1].name, "npm");
  EXPECT_EQ(calls[1].args, Lines{"-v"});
}

TEST_F(NodeJsTest, VersionsFallBackToEngineThenUnknown) {
  testsupport::FakeTools tools(/*isolated=*/true);  // no node, no yarn
  tools.Add("npm", "echo 'broken' >&2; exit 3");
  WriteFile(Project() / "package.json", R"({"engines":{"npm":"^10"}})");
  auto r = Analyze();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->RuntimeVersion, "Unknown");
  EXPECT_EQ(r->PackageManagerVersion, "Engine ^10");
  EXPECT_TRUE(logger_.Has(Level::kError, "not able find runtime version"));
  EXPECT_TRUE(logger_.Has(Level::kError, "error while detecting runtime version Unknown Dependency"));
  EXPECT_TRUE(logger_.Has(Level::kError, "error while finding package manager version"));
  EXPECT_TRUE(logger_.Has(Level::kError, ", stderr broken"));

  // A manager other than the three runs nothing and has no engine entry.
  auto a = NewNodeJsAnalyzer(&logger_);
  auto v = a->DetectPackageManagerVersion(core::Context::Background(), "bun", Project().string());
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(::cindral::errs::Is(v.error(), errs::ErrUnknownDependency));
  EXPECT_EQ(tools.Calls().size(), 1u);  // node was not found, npm ran once
}

TEST_F(NodeJsTest, MissingOrBrokenPackageJSON) {
  testsupport::FakeTools tools(/*isolated=*/true);
  WriteFile(Project() / "yarn.lock", "");
  auto a = NewNodeJsAnalyzer(&logger_);
  auto ctx = core::Context::Background();
  auto r = a->Analyze(ctx, Project().string(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(logger_.Has(Level::kDebug, "failed to read package.json"));
  EXPECT_EQ(a->DetectPackageManager(ctx, Project().string()).value(), "yarn");

  // The failure was not cached: the file written now is read.
  WriteFile(Project() / "package.json", R"({"devDependencies":{"ava":"6.0.0"}})");
  EXPECT_EQ(a->DetectTestFramework(ctx, "yarn", Project().string()).value(), Lines{"ava@6.0.0"});
  // A success is: later changes are not seen by the same analyser.
  WriteFile(Project() / "package.json", R"({"devDependencies":{"jest":"1"}})");
  EXPECT_EQ(a->DetectTestFramework(ctx, "yarn", Project().string()).value(), Lines{"ava@6.0.0"});

  testsupport::TempDir broken("cindral-node-broken");
  WriteFile(broken.path() / "package.json", R"({"dependencies":{"jest":29}})");
  auto b = a->Analyze(ctx, broken.str(), "");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text().rfind("JSON decode error: ", 0), 0u) << b.error().Text();
}

TEST_F(NodeJsTest, PrivateRegistry) {
  struct Case {
    const char* what;
    std::string manager;  // "yarn" writes yarn.lock
    std::vector<std::pair<std::string, std::string>> project_files, home_files;
    std::optional<Lines> registry;  // nullopt: the look-up failed
  };
  const Case cases[] = {
      {"yarn 2 settings with two servers; .npmrc not read", "yarn",
       {{".yarnrc.yml", "npmRegistryServer: \"https://a.example/,https://b.example/\"\n"},
        {".npmrc", "registry=https://npm.example/\n"}},
       {}, Lines{"https://a.example/", "https://b.example/"}},
      {"yarn 2 settings without the key; .npmrc still not read", "yarn",
       {{".yarnrc.yml", "enableTelemetry: false\n"}, {".npmrc", "registry=https://npm.example/\n"}}, {}, Lines{}},
      {"quoted, commented and scoped lines", "npm",
       {{".npmrc", "# registry=https://commented.example/\n; registry=https://semi.example/\n"
                   "@acme:registry=https://scoped.example/\n  registry = \"https://quoted.example/\"  \r\n"
                   "registry=https://later.example/\n"}},
       {}, Lines{"https://quoted.example/"}},
      {"the home .npmrc", "npm", {}, {{".npmrc", "registry='https://home.example/'\n"}},
       Lines{"https://home.example/"}},
      {"yarn 1: project .yarnrc before the .npmrc files", "yarn",
       {{".yarnrc", "registry \"https://yarn1.example/\"\n"}, {".npmrc", "registry=https://npm.example/\n"}}, {},
       Lines{"https://yarn1.example/"}},
      {"yarn 1: home .yarnrc before the project .npmrc", "yarn", {{".npmrc", "registry=https://npm.example/\n"}},
       {{".yarnrc", "registry \"https://home-yarn.example/\"\n"}}, Lines{"https://home-yarn.example/"}},
      {"values split at commas, not trimmed", "npm", {{".npmrc", "registry=https://a.example/, https://b.example/\n"}},
       {}, Lines{"https://a.example/", " https://b.example/"}},
      {"credentials are masked, the host kept", "npm",
       {{".npmrc", "registry=https://deploy:s3cr3t-token@npm.corp.example/\n"}}, {},
       Lines{"https://deploy:xxxxx@npm.corp.example/"}},
      {"credentials in yarn 2 settings too", "yarn",
       {{".yarnrc.yml", "npmRegistryServer: https://u:p4ss@y.example/\n"}}, {}, Lines{"https://u:xxxxx@y.example/"}},
      {"nothing anywhere", "npm", {{".npmrc", "always-auth=true\n"}}, {}, Lines{}},
      {"bad yarn 2 settings", "yarn", {{".yarnrc.yml", "npmRegistryServer: [unclosed\n"}}, {}, std::nullopt},
  };
  testsupport::FakeTools tools(/*isolated=*/true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir("cindral-node-reg"), home("cindral-node-home");
    ::setenv("HOME", home.str().c_str(), 1);
    WriteFile(dir.path() / "package.json", "{}");
    if (c.manager == "yarn") WriteFile(dir.path() / "yarn.lock", "");
    for (const auto& [name, text] : c.project_files) WriteFile(dir.path() / name, text);
    for (const auto& [name, text] : c.home_files) WriteFile(home.path() / name, text);
    fakeservice::CaptureLogger logger;
    auto a = NewNodeJsAnalyzer(&logger);
    auto r = a->Analyze(core::Context::Background(), dir.str(), "");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->PackageManager, c.manager);
    if (c.registry) {
      EXPECT_EQ(r->PrivateRegistry, core::Found(*c.registry));
    } else {
      EXPECT_FALSE(r->PrivateRegistry.has_value());
      EXPECT_TRUE(logger.Has(Level::kError, "error while finding private registry"));
    }
    for (const auto& [level, line] : logger.Lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
}

TEST_F(NodeJsTest, UnknownHomeLooksInTheWorkingFolder) {
  testsupport::FakeTools tools(/*isolated=*/true);
  testsupport::TempDir cwd("cindral-node-cwd");
  WriteFile(cwd.path() / ".npmrc", "registry=https://cwd.example/\n");
  WriteFile(Project() / "package.json", "{}");
  ::unsetenv("HOME");
  auto a = NewNodeJsAnalyzer(&logger_);
  EXPECT_EQ(a->HomeDir(), "");
  fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  auto r = a->DetectPrivateRegistry(core::Context::Background(), "npm", Project().string());
  fs::current_path(old);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Lines{"https://cwd.example/"});
}

// Through the whole analysis the probes start beside the walk and at once:
// here node answers only once npm has started, which a run of one after the
// other never sees (node would give up after 30 s).
TEST_F(NodeJsTest, TheToolProbesRunAtOnce) {
  testsupport::FakeTools tools(/*isolated=*/true);
  const std::string started = (Home() / "npm-started").string();
  tools.Add("npm", "echo yes >'" + started + "'; echo 10.2.4");
  tools.Add("node", "i=0; while [ ! -f '" + started + "' ] && [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i + 1)); done; "
                    "[ -f '" + started + "' ] && echo v20.11.1");
  WriteFile(Project() / "package.json", R"({"devDependencies":{"jest":"^29.7.0"}})");
  WriteFile(Project() / "src/app.js", "module.exports = 1;\n");
  auto a = New(&logger_, {WithHideFileTree(true)});
  auto r = a->Analyze(core::Context::Background(), Project().string(), "");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->RuntimeVersion, "v20.11.1\n\n");
  EXPECT_EQ(r->PackageManagerVersion, "10.2.4\n\n");
  EXPECT_EQ(r->TestFrameworks, Lines{"jest@^29.7.0"});
}

// A project with a package.json whose language is another one does not wait
// for the probes it has no use for: they are stopped when the analysis ends.
TEST_F(NodeJsTest, ProbesOfAnotherLanguageAreStopped) {
  testsupport::FakeTools tools(/*isolated=*/true);
  const fs::path finished = Home() / "npm-finished";
  tools.Add("npm", "/bin/sleep 60; echo yes >'" + finished.string() + "'");
  tools.Add("node", "echo v20.11.1");
  WriteFile(Project() / "package.json", "{}");
  WriteFile(Project() / "main.py", "print('hi')\n");
  const auto start = std::chrono::steady_clock::now();
  {
    auto a = New(&logger_, {WithHideFileTree(true)});
    auto r = a->Analyze(core::Context::Background(), Project().string(), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(::cindral::errs::Is(r.error(), errs::ErrUnsupportedLanguage));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
  EXPECT_FALSE(fs::exists(finished));
}

// The real runtime and npm, where installed.
TEST_F(NodeJsTest, RealNodeAndNpm) {
  if (!platform::LookPathAbsolute("node") || !platform::LookPathAbsolute("npm")) GTEST_SKIP() << "node or npm missing";
  auto own = cmdutils::SharedRunner().Run(core::Context::Background(), "node", {"-v"});
  ASSERT_FALSE(own.Err);
  WriteFile(Project() / "package.json", R"({"engines":{"node":">=14"},"devDependencies":{"jest":"^29.7.0"}})");
  auto r = Analyze();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->RuntimeVersion, own.Stdout + "\nEngine >=14");
  EXPECT_EQ(r->PackageManager, "npm");
  EXPECT_NE(r->PackageManagerVersion, "Unknown");
  EXPECT_EQ(r->TestFrameworks, Lines{"jest@^29.7.0"});
}

}  // namespace
}  // namespace cindral::analyzer
