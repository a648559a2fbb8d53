// Framework mode: where each framework's tests come from, the Provar paths and
// folders, browsers, and the drain of what a runner posted to the local
// test-list API (a fake runner posting with curl to the real server).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "pkg/apiserver/apiserver.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/errs/errs.h"
#include "pkg/testdiscoverer/testdiscoverer.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/capture_logger.h"
#include "support/faketool.h"
#include "support/scoped_env.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using Tests = std::vector<std::string>;

// Creates the parent folders first; the file ends up empty, replacing any earlier content.
void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "";
}

// Creates AdditionalArgs on first use, so a case can write into it directly; calling it alone just
// makes the optional present.
models::AdditionalArgs& Extra(models::BriselYamlConfig& cfg) {
  if (!cfg.Framework.AdditionalArgs) cfg.Framework.AdditionalArgs.emplace();
  return *cfg.Framework.AdditionalArgs;
}

class FrameworkDiscoveryTest : public ::testing::Test {
 protected:
  // A fresh discoverer per call, sharing cfg_, log_ and th_ and rooted at the temp dir, where the
  // Provar searches run and paths are resolved.
  testdiscoverer::testDiscoverer Discoverer() { return testdiscoverer::testDiscoverer(&cfg_, &log_, &th_, dir_.str()); }
  // Passes no channel, so nothing posted to the local API can be drained; the default command is
  // empty.
  core::DiscoveryOutcome Run(models::BriselYamlConfig& cfg, execute::CmdWithArgs command = {}) {
    return Discoverer().DiscoverWithFramework(core::Background(), cfg, command, nullptr);
  }

  testsupport::TempDir dir_{"cindral-framework"};
  config::Config cfg_;
  testsupport::CaptureLogger log_;
  terminal::TerminalHelper th_{&log_, /*is_ci=*/true};
};

// Each row sets the framework and the builder's command; the row's want shows which source wins: a
// project walk, the job file's list or command, a fixed list, or the runner's posts.
TEST_F(FrameworkDiscoveryTest, EachFrameworkTakesItsTestsFromItsOwnSource) {
  // The only file a cits walk can find; its test name is the file name without extension.
  Touch(dir_.path() / "suite" / "Login.xml");
  struct Case {
    const char* name;
    std::function<void(models::BriselYamlConfig&)> setup;
    execute::CmdWithArgs command;
    Tests want;
    std::string code;  // empty: no error
  };
  const std::string suite = (dir_.path() / "suite").string();
  const std::vector<Case> cases = {
      {"cits in capitals walks the project",
       [&](auto& c) {
         // The name is matched in any case and the project walk is used, so the builder's echo
         // never becomes a test.
         c.Framework.Name = "CITS";
         Extra(c).ProjectPath = suite;
       },
       {"echo not-run", {}}, {"Login"}, ""},
      {"cits with nothing to walk",
       [&](auto& c) {
         c.Framework.Name = "cits";
         // An existing but empty folder: the walk finds nothing, which is an error with code
         // ERR_TEST_DSC.
         Extra(c).ProjectPath = (dir_.path() / "empty").string();
         fs::create_directories(dir_.path() / "empty");
       },
       {}, {}, "ERR_TEST_DSC"},
      {"cits without a project path runs the command", [](auto& c) { c.Framework.Name = "cits"; },
       {"echo ignored", {}}, {}, ""},
      {"xcui keeps the builder's list, even empty", [](auto& c) { c.Framework.Name = "ios/xcui"; }, {"exit 1", {}}, {},
       ""},
      {"espresso keeps the job file's list",
       [](auto& c) {
         // The job file's TestDiscoveryResult is returned as it stands; the builder's "exit 1"
         // produces no error.
         c.Framework.Name = "android/espresso";
         c.TestDiscoveryResult = {"e1"};
       },
       {"exit 1", {}}, {"e1"}, ""},
      {"appium runs the job file's command, not the builder's",
       [](auto& c) {
         c.Framework.Name = "appium";
         // The job file's command wins over the builder's; each printed line is one test.
         c.TestDiscovery["command"] = yaml::Any("printf 'a1\\na2\\n'");
       },
       {"exit 1", {}}, {"a1", "a2"}, ""},
      {"raw command failing",
       [](auto& c) {
         c.Framework.Name = "raw";
         // A failing job-file command gives ERR::TSK::DSC.
         c.TestDiscovery["command"] = yaml::Any("exit 2");
       },
       {}, {}, "ERR::TSK::DSC"},
      {"a fixed list times the browsers",
       [](auto& c) {
         c.Framework.Name = "wdio/mocha";
         // A fixed list is crossed with the browsers, tests outermost, each entry suffixed
         // "browserConfig=<name>-<version>": 2 tests by 2 browsers give 4 entries.
         Extra(c).Discovery = {"t1", "t2"};
         Extra(c).Browsers = {{"chrome", "120", {}, {}}, {"firefox", "119", {}, {}}};
       },
       {"exit 1", {}},
       {"t1 browserConfig=chrome-120", "t1 browserConfig=firefox-119", "t2 browserConfig=chrome-120",
        "t2 browserConfig=firefox-119"},
       ""},
      {"a runner that posts nothing", [](auto& c) { c.Framework.Name = "maven/junit5"; }, {"true", {}}, {}, ""},
      {"a runner that fails", [](auto& c) { c.Framework.Name = "maven/junit5"; }, {"exit 7", {}}, {},
       "ERR::TSK::DSC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::BriselYamlConfig cfg;
    c.setup(cfg);
    auto got = Run(cfg, c.command);
    EXPECT_EQ(got.Tests, c.want);
    // No row fills a result map.
    EXPECT_TRUE(got.ResultMap.empty());
    if (c.code.empty()) {
      EXPECT_FALSE(got.Err) << got.Err.Text();
    } else {
      ASSERT_TRUE(got.Err);
      EXPECT_EQ(errs::CodeOf(got.Err), c.code);
    }
  }
}

// "./a/a/.../" with n folders.
std::string Deep(int n) {
  // For example Deep(2) is "./a/a/", so Deep(n) has 2n+2 characters.
  std::string out = ".";
  for (int i = 0; i < n; ++i) out += "/a";
  return out + "/";
}

// Each non-blank line becomes a path under the project: the root prefix is stripped, backslashes
// become slashes and bare paths get "./". At folder level only folders are kept and any folder
// under another kept folder is dropped: ./tests/a and ./tests/sub/b give ./tests, while a file in
// the root gives "." alone.
TEST_F(FrameworkDiscoveryTest, ProvarOutputBecomesPathsRelativeToTheProject) {
  const std::string root = dir_.str();
  struct Case {
    const char* name;
    std::string output;
    std::string level;
    Tests want;
  };
  // Blanks are trimmed before the carriage return is removed, so in " d.testcase \r" the leading
  // blank goes but the trailing one, shielded by "\r", stays.
  const std::vector<Case> cases = {
      {"absolute, bare and dotted paths",
       root + "/tests/a.testcase\ntests/b.testcase\n./plans/c.testinstance\n\n",
       "",
       {"./tests/a.testcase", "./tests/b.testcase", "./plans/c.testinstance"}},
      {"blanks go before carriage returns", " d.testcase \r\n\r\n", "", {"./d.testcase "}},
      {"backslash separators, as Windows tools print them",
       root + "\\tests\\a.testcase\r\ntests\\b.testcase\r\n.\\plans\\c.testinstance\r\n",
       "",
       {"./tests/a.testcase", "./tests/b.testcase", "./plans/c.testinstance"}},
      {"folder level, nested", "./tests/a.testcase\n./tests/sub/b.testcase\n", "folder", {"./tests"}},
      {"folder level, siblings", "./tests/x/a.testcase\n./tests/y/b.testcase\n", "folder", {"./tests/x", "./tests/y"}},
      {"folder level, a file in the root", "./a.testcase\n./tests/b.testcase\n", "folder", {"."}},
      {"folder level, 2,000 folders deep", Deep(2000) + "t.testcase\n", "folder", {Deep(2000).substr(0, 4001)}},
      {"folder level, a line past the path limit is skipped",
       "./tests/a.testcase\n" + Deep(200000) + "t.testcase\n", "folder", {"./tests"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::BriselYamlConfig cfg;
    cfg.Framework.Name = "provar";
    Extra(cfg).DiscoveryLevel = c.level;
    // Folder-level cases carry one browser, yet the expected folders have no browser suffix.
    Extra(cfg).Browsers = c.level.empty() ? std::vector<models::Browser>{} : std::vector<models::Browser>{{"x", "1", {}, {}}};
    auto got = Discoverer().discoveryForProvar(c.output, cfg);
    // Both sides are sorted since the order of results is not asserted.
    std::sort(got.begin(), got.end());
    Tests want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// Type "test" walks ./tests for ".testcase"; any other value, even "Test", walks ./plans for
// ".testinstance". Extensions match exactly, so c.testcase.bak and P.TESTINSTANCE are missed. A
// user-defined discovery takes the command's output instead.
TEST_F(FrameworkDiscoveryTest, ProvarFindsItsFilesUnderTheTargetDirectory) {
  for (const char* f : {"tests/a.testcase", "tests/sub/b.testcase", "tests/c.testcase.bak", "plans/p.testinstance",
                        "plans/P.TESTINSTANCE"}) {
    Touch(dir_.path() / f);
  }
  // The process works elsewhere: the search must not depend on it.
  testsupport::TempDir elsewhere("cindral-elsewhere");
  // This file would show up if the search followed the process's working folder.
  Touch(elsewhere.path() / "tests" / "foreign.testcase");
  // Restores the working folder in its destructor, so an assertion returning early does not leave
  // later tests running elsewhere.
  struct WorkIn {
    fs::path before = fs::current_path();
    explicit WorkIn(const fs::path& dir) { fs::current_path(dir); }
    ~WorkIn() { fs::current_path(before); }
  } workIn(elsewhere.path());
  struct Case {
    std::string type;
    bool userDefined;
    Tests want;
  };
  const std::vector<Case> cases = {
      {"test", false, {"./tests/a.testcase", "./tests/sub/b.testcase"}},
      {"Test", false, {"./plans/p.testinstance"}},
      {"plan", false, {"./plans/p.testinstance"}},
      {"test", true, {"./listed.testcase"}},  // the user's command lists them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    models::BriselYamlConfig cfg;
    cfg.Framework.Name = "provar";
    cfg.Framework.DiscoveryType = c.type;
    cfg.Framework.UserDefineDiscovery = c.userDefined;
    Extra(cfg);
    // A failing user command still counts for what it printed.
    auto got = Run(cfg, {"echo listed.testcase; exit 2", {}});
    EXPECT_EQ(got.Tests, c.want);
    EXPECT_FALSE(got.Err);
  }
  models::BriselYamlConfig none;
  none.Framework.Name = "provar";
  none.Framework.DiscoveryType = "test";
  // Without ./tests the walk fails; the failure is logged and the list comes back empty.
  fs::remove_all(dir_.path() / "tests");
  EXPECT_TRUE(Run(none).Tests.empty());
  EXPECT_NE(log_.Text().find("error occurred while calling walkDir for path ./tests , and ext .testcase , "),
            std::string::npos);
}

// A runner (the fake "mvn") that posts test lists with curl, against the real
// server, as a version-2 job's discovery runs it.
class DrainTest : public FrameworkDiscoveryTest {
 protected:
  // Keeps the discovery result and the IsTestNGXMLSuite flag read back after the run, since
  // discovery rewrites that flag from the posted lists.
  struct Outcome {
    core::DiscoveryOutcome result;
    bool testNG;
  };
  // after_end, when given, runs on a task of its own once the runner has
  // written the file "ended" into the fragments folder as its last act.
  Outcome Drain(const std::string& runner, bool skipXML = false,
                std::function<void(core::DiscoveryChannel&)> after_end = nullptr) {
    // Each drain gets its own server on a free port, logging apart from log_.
    config::Config settings;
    settings.APIServerPort = testsupport::FreePort();
    testsupport::CaptureLogger serverLog;
    auto server = apiserver::NewAPIServer(&settings, &serverLog, std::make_shared<core::JobCell>(), nullptr);
    // Unbounded, so the runner's posts are never held back by a full channel.
    auto channel = core::MakeChannel<models::DiscoveryRequest>(core::kUnbounded);
    models::BriselYamlConfig cfg;
    cfg.Framework.Name = "maven/testng";
    // Starts true so the tests can see a run clear it.
    cfg.Framework.IsTestNGXMLSuite = true;
    if (skipXML) cfg.Framework.Args.emplace().SkipXMLOnRun = true;
    // The port was just found free, so the check returns no error.
    EXPECT_FALSE(server->CheckFreeAPIPort());
    auto [ctx, cancel] = core::WithCancel(core::Background());
    // The server runs on its own thread until cancel() ends ctx; the context is copied into the
    // lambda, and the jthread joins when Drain returns.
    std::jthread serving([&, ctx = ctx] { EXPECT_FALSE(server->StartAPIServer(ctx, channel, cfg)); });
    // The post helper sends each list to $ENDPOINT_POST_TEST_LIST, which endpoint_ clears for the
    // test, so the address the runner uses comes from the discovery run.
    tools_.Add("mvn", "post() { curl -s -o /dev/null --data \"$1\" \"$ENDPOINT_POST_TEST_LIST\"; }\n" + runner);
    std::jthread late;
    if (after_end) {
      // Polls every 2 ms for "ended"; if Drain returns first, this jthread is destroyed first, its
      // stop request ends the wait, and after_end is never called.
      late = std::jthread([this, channel, after_end](std::stop_token stop) {
        while (!stop.stop_requested() && !fs::exists(tools_.Fragments() / "ended")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!stop.stop_requested()) after_end(*channel);
      });
    }
    // Runs "mvn discover", the fake, with the shared channel and the cancellable ctx.
    Outcome out{Discoverer().DiscoverWithFramework(ctx, cfg, {"mvn", {"discover"}}, channel), false};
    out.testNG = cfg.Framework.IsTestNGXMLSuite;
    // Cancelling stops the server so the serving thread can finish before its jthread joins.
    cancel();
    return out;
  }

  testsupport::ScopedEnv endpoint_{"ENDPOINT_POST_TEST_LIST", nullptr};
  testsupport::FakeTools tools_;
};

// after_end waits 200 ms and hands "soon" to the channel, then 1500 ms more for "late"; only
// "soon" is taken, so the drain window after the runner ends closes between those points, and
// lists keep the order they arrived in.
TEST_F(DrainTest, TakesWhatArrivesWithinTheWindowInOrder) {
  // Two lists during the run; after it ends one follows well within the
  // window, one long after it (handed over as the server does, so no process
  // start of a loaded machine shifts them).
  auto send = [](core::DiscoveryChannel& channel, const char* test) {
    models::DiscoveryRequest m;
    m.DiscoveredItems = {test};
    channel.TrySend(std::move(m));
  };
  auto out = Drain(R"(post '{"discoveredItems":["a1","a2"]}'
post '{"discoveredItems":["b"]}'
: >"$FAKETOOL_DIR/ended"
)",
                   false, [&](core::DiscoveryChannel& channel) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                     send(channel, "soon");
                     std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                     send(channel, "late");
                   });
  EXPECT_EQ(out.result.Tests, (Tests{"a1", "a2", "b", "soon"}));
  EXPECT_FALSE(out.result.Err);
}

// The testNGXMLSuite of the last list wins, here false, while result maps merge by key with later
// values replacing earlier: k becomes ["2","3"] and "only" stays.
TEST_F(DrainTest, TheLastListSaysWhetherASuiteRanAndLaterMapKeysWin) {
  auto out = Drain(R"(post '{"testNGXMLSuite":true,"discoveryResultMap":{"k":["1"],"only":["x"]}}'
post '{"testNGXMLSuite":false,"discoveryResultMap":{"k":["2","3"]}}'
)");
  EXPECT_FALSE(out.testNG);
  EXPECT_EQ(out.result.ResultMap,
            (std::map<std::string, std::vector<std::string>>{{"k", {"2", "3"}}, {"only", {"x"}}}));

  // One list saying true keeps the flag; SkipXMLOnRun clears it regardless; a runner that posts
  // nothing leaves it false, though Drain set it true.
  EXPECT_TRUE(Drain(R"(post '{"testNGXMLSuite":true}')").testNG);
  EXPECT_FALSE(Drain(R"(post '{"testNGXMLSuite":true}')", /*skipXML=*/true).testNG);
  EXPECT_FALSE(Drain("true").testNG);
}

// The runner's exit status 1 becomes ERR::TSK::DSC, and the tests it posted before failing are
// still returned.
TEST_F(DrainTest, AFailedRunnerKeepsWhatItPosted) {
  auto out = Drain(R"(post '{"discoveredItems":["a"]}'
exit 1
)");
  EXPECT_EQ(out.result.Tests, Tests{"a"});
  ASSERT_TRUE(out.result.Err);
  EXPECT_EQ(errs::AsErr(out.result.Err)->Code, "ERR::TSK::DSC");
  EXPECT_EQ(errs::AsErr(out.result.Err)->Message, "Unable to run test discoverer exit status 1");
}

}  // namespace
}  // namespace cindral::testing
