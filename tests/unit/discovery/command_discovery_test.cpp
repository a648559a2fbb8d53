// Command mode: the job file's discovery command, its output, its listing and
// its failures; the target-OS option; commands run from a script file; the
// CITS walk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/testdiscoverer/testdiscoverer.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/capture_logger.h"
#include "support/faketool.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using Groups = std::vector<std::vector<std::string>>;

// The message of the last info entry that starts with the listing's heading.
std::string Listing(const testsupport::CaptureLogger& log) {
  // Scans every info entry and keeps overwriting out, so the last listing wins. With no match it
  // returns an empty string, which the case table reads as nothing listed.
  std::string out;
  for (const auto& m : log.At(lumber::Level::kInfo)) {
    if (m.starts_with("Test Discovery Result: ")) out = m;
  }
  return out;
}

// Returns the entry names of dir in the iterator's order. The script tests only ask whether this
// list is empty, and std::filesystem::directory_iterator throws if dir does not exist.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Each test gets a fresh target directory whose only entry is only.txt, so a command such as ls
// run there prints exactly one known line.
class CommandDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_.path() / "only.txt") << "x"; }

  // Builds a new discoverer over the fixture's config, logger and terminal helper, rooted at the
  // target directory. Call it again after changing the environment, as the script tests do.
  testdiscoverer::testDiscoverer Discoverer() { return testdiscoverer::testDiscoverer(&cfg_, &log_, &th_, dir_.str()); }
  // Builds a linux job record. The command key is set only when one is given, so std::nullopt
  // tests the missing key. Groups also add a dependentScenariosJsonPaths entry and fill
  // TestDiscoveryResult2D, which the discoverer lists before the command's own lines.
  static models::BriselYamlConfig Record(const std::optional<yaml::Any>& command, const Groups& groups = {}) {
    models::BriselYamlConfig cfg;
    cfg.Runson = "linux";
    if (command) cfg.TestDiscovery["command"] = *command;
    if (!groups.empty()) {
      cfg.TestDiscovery["dependentScenariosJsonPaths"] = yaml::Any::Array{yaml::Any("deps.json")};
      cfg.TestDiscoveryResult2D = groups;
    }
    return cfg;
  }

  testsupport::TempDir dir_{"cindral-discover"};
  config::Config cfg_;
  testsupport::CaptureLogger log_;
  terminal::TerminalHelper th_{&log_, /*is_ci=*/true};
};

TEST_F(CommandDiscoveryTest, TakesOneTestPerNonBlankLineAndListsTheLinesAsPrinted) {
  struct Case {
    const char* name;
    std::optional<yaml::Any> command;
    Groups groups;
    std::vector<std::string> tests;
    std::string listing;  // empty: nothing listed
    std::string code;     // empty: no error
    std::string message;
  };
  // Trace for carriage returns: the lines a\r, b\r and \r are listed with their \r under a count
  // of 3, yet only a and b become tests. In the blanks case the empty line is left out of the
  // count but the tab line is kept. For dependent groups the count adds every member (3 + 1 + 1 =
  // 5), but each group shows only its first name with size minus one. Groups alone prevent the
  // no-tests error, and none of them enter the returned tests.
  const std::vector<Case> cases = {
      {"carriage returns", "printf 'a\\r\\nb\\r\\n\\r\\n'", {}, {"a", "b"},
       "Test Discovery Result: 3\n    a\r\n    b\r\n    \r\n", "", ""},
      {"blanks and empty lines", "printf '  a \\n\\n\\t\\nb'", {}, {"a", "b"},
       "Test Discovery Result: 3\n      a \n    \t\n    b\n", "", ""},
      {"runs in the target directory", "ls", {}, {"only.txt"}, "Test Discovery Result: 1\n    only.txt\n", "", ""},
      {"dependent groups first", "echo t", {{"g1", "g2", "g3"}, {"h1"}}, {"t"},
       "Test Discovery Result: 5\n    g1 (+2 Dependent Tests)\n    h1 (+0 Dependent Tests)\n    t\n", "", ""},
      {"nothing printed, dependent groups", "true", {{"g1"}}, {},
       "Test Discovery Result: 1\n    g1 (+0 Dependent Tests)\n", "", ""},
      {"no command, dependent groups", std::nullopt, {{"g1", "g2"}}, {},
       "Test Discovery Result: 2\n    g1 (+1 Dependent Tests)\n", "", ""},
      {"nothing printed", "printf '\\n \\r\\n'", {}, {}, "", "ERR_TEST_DSC",
       "Test Discovery Error: No tests found in test discovery"},
      {"failed command", "echo partial; exit 3", {}, {}, "", "ERR::TSK::DSC",
       "Unable to run test discoverer exit status 3"},
      {"no command", std::nullopt, {}, {}, "", "ERR::YML::VAL",
       "Invalid yaml content: Command key not found under testDiscovery directive"},
      {"command not a text", yaml::Any(std::int64_t{5}), {}, {}, "", "ERR::TSK::DSC", ""},
  };
  // A logger for each case keeps Listing from picking up an earlier case's heading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CaptureLogger log;
    testdiscoverer::testDiscoverer discoverer(&cfg_, &log, &th_, dir_.str());
    auto cfg = Record(c.command, c.groups);
    auto got = discoverer.Discover(core::Background(), cfg);
    // This is checked before the error branch, so failing cases also prove that no listing was
    // written.
    EXPECT_EQ(Listing(log), c.listing);
    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      const auto* coded = errs::AsErr(got.error());
      ASSERT_NE(coded, nullptr);
      EXPECT_EQ(coded->Code, c.code);
      // An empty message leaves it unchecked, as for the command that is not a text.
      if (!c.message.empty()) {
        EXPECT_EQ(coded->Message, c.message);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.tests);
  }
}

// Even when discovery fails, stdout and stderr each land in the debug log as one entry with its
// prefix and the trailing newline.
TEST_F(CommandDiscoveryTest, FailedCommandLeavesItsOutputInTheDebugLog) {
  auto cfg = Record(yaml::Any("echo half-listed; echo broken >&2; exit 3"));
  ASSERT_FALSE(Discoverer().Discover(core::Background(), cfg));
  auto debug = log_.At(lumber::Level::kDebug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Stdout: half-listed\n"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Stderr: broken\n"), debug.end());
}

// The option is spliced in only after a path that ends in /vantler, quoted or not. /p/vantlerd
// does not match, nor does a bare vantler without a slash, and any other program is returned
// unchanged. Spacing is compared byte for byte: after an unquoted path followed by text the extra
// blank falls before the option, after a quoted one it falls after the option, and at the end of
// the command the option keeps a trailing blank.
TEST(TargetOSTest, PutsTheOptionRightAfterTheDiscoveryTool) {
  struct Case {
    std::string command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/p/.cindral/vantler x", "/p/.cindral/vantler  --targetOs=linux x"},
      {"/p/.cindral/vantler", "/p/.cindral/vantler --targetOs=linux "},
      {"'/p q/.cindral/vantler' --query=\"a\"", "'/p q/.cindral/vantler' --targetOs=linux  --query=\"a\""},
      {"\"/p/vantler\"", "\"/p/vantler\" --targetOs=linux "},
      {"/p/vantlerd run /p/vantler --a", "/p/vantlerd run /p/vantler  --targetOs=linux --a"},
      {"vantler --a", "vantler --a"},
      {"mvn -q list", "mvn -q list"},
  };
  for (const auto& c : cases) EXPECT_EQ(testdiscoverer::AddTargetOS(c.command, "linux"), c.want) << c.command;
}

// Discover rewrites the command inside the record it is given, so the caller's cfg keeps the added
// option. The trailing blank does not produce an empty argument, so the tool sees exactly one. Its
// working directory is compared after fs::canonical because the recorded cwd is the resolved path
// of the target directory.
TEST_F(CommandDiscoveryTest, TheRewrittenCommandRunsAndStaysInTheRecord) {
  testsupport::FakeTools tools;
  tools.Add("vantler", "printf 't1\\nt2\\n'");
  const std::string tool = (tools.Bin() / "vantler").string();
  auto cfg = Record(yaml::Any(tool));
  auto got = Discoverer().Discover(core::Background(), cfg);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(*cfg.TestDiscovery["command"].AsString(), tool + " --targetOs=linux ");
  ASSERT_EQ(tools.Calls().size(), 1u);
  EXPECT_EQ(tools.Calls()[0].args, std::vector<std::string>{"--targetOs=linux"});
  EXPECT_EQ(fs::path(tools.Calls()[0].cwd), fs::canonical(dir_.path()));
}

// Turns on file command execution and points TMPDIR at a private folder, so each run writes its
// script there. tmp_ must be declared before tmpdir_, because members are built in declaration
// order and tmpdir_ reads tmp_.str().
class ScriptFileTest : public CommandDiscoveryTest {
 protected:
  void SetUp() override {
    CommandDiscoveryTest::SetUp();
    cfg_.EnableFileCommandExecution = true;
    fs::create_directories(tmp_.path());
  }
  testsupport::TempDir tmp_{"cindral-tmp"};
  testsupport::ScopedEnv tmpdir_{"TMPDIR", tmp_.str()};
};

// The command prints the script's own mode and folder through $0, then lists the target directory.
// All three cases therefore return 600, the TMPDIR folder and only.txt. This shows the script is
// owner read-write only, lives in TMPDIR, runs in the target directory and is removed afterwards.
// The cases differ only in the shell line each must log.
TEST_F(ScriptFileTest, RunsFromAPrivateScriptThatIsRemovedAfterwards) {
  struct Case {
    const char* name;
    std::string jobShell;
    std::string discoveryShell;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"bash in capitals", "", "Bash",
       "Warning: Requested shell 'bash' is not available on Windows platform. Using 'cmd' instead."},
      {"discovery shell wins", "powershell", "cmd", "Using shell from testDiscovery: cmd (overriding yamlConfig: powershell)"},
      {"job shell", "sh", "", "Created temp file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CaptureLogger log;
    testdiscoverer::testDiscoverer discoverer(&cfg_, &log, &th_, dir_.str());
    // The script prints its own mode and folder, then the files of the target directory.
    auto cfg = Record(yaml::Any("stat -c %a \"$0\"; dirname \"$0\"; ls"));
    cfg.Shell = c.jobShell;
    if (!c.discoveryShell.empty()) cfg.TestDiscovery["shell"] = c.discoveryShell;
    auto got = discoverer.Discover(core::Background(), cfg);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, (std::vector<std::string>{"600", tmp_.str(), "only.txt"}));
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("Created temp file: " + tmp_.str() + "/cindral-testdiscovery-"), std::string::npos);
    EXPECT_TRUE(Names(tmp_.path()).empty());
  }
}

// A script's non-zero exit yields the same message as a direct command, and the script file is
// still removed.
TEST_F(ScriptFileTest, ScriptFailuresComeBackAsDiscoveryFailures) {
  auto cfg = Record(yaml::Any("exit 4"));
  auto got = Discoverer().Discover(core::Background(), cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(errs::AsErr(got.error())->Message, "Unable to run test discoverer exit status 4");
  EXPECT_TRUE(Names(tmp_.path()).empty());

  // No temporary folder to write to.
  testsupport::ScopedEnv gone("TMPDIR", (tmp_.path() / "missing").string());
  // With TMPDIR pointing at a missing folder no script can be created. The result then carries the
  // error and an empty stdout, and a log line is written. gone restores TMPDIR when the test ends.
  auto unwritable = Discoverer().executeCommandInFile(core::Background(), "echo never", "");
  ASSERT_TRUE(unwritable.Error);
  EXPECT_TRUE(unwritable.Error.Text().starts_with("failed to create temp file: ")) << unwritable.Error.Text();
  EXPECT_TRUE(unwritable.Stdout.empty());
  EXPECT_NE(log_.Text().find("Failed to create temp file "), std::string::npos);
}

TEST_F(CommandDiscoveryTest, CitsWalkNamesTheFilesInWalkOrder) {
  const fs::path suite = dir_.path() / "suite";
  fs::create_directories(suite / "sub");
  for (const char* f : {"LoginTest.xml", ".keep", "noext", "sub/a.b.c"}) std::ofstream(suite / f) << "";
  auto [names, err] = Discoverer().discoverCitsTests(suite.string());
  EXPECT_FALSE(err);
  EXPECT_EQ(names, (std::vector<std::string>{"", "LoginTest", "noext", "a.b"}));
  EXPECT_EQ(Listing(log_), "Test Discovery Result: 4\n    \n    LoginTest\n    noext\n    a.b\n");

  // A missing folder gives an error and no names.
  auto [none, missing] = Discoverer().discoverCitsTests((dir_.path() / "missing").string());
  EXPECT_TRUE(missing);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace cindral::testing
