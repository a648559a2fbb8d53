// Test discovery through the built binary against the stand-in: a version
// "0.1" job's discovery command (a fake "mvn" or the service's own discovery
// tool), version "0.2" CITS, Provar and Tosca projects, version "0.2" Maven
// and WebdriverIO projects whose runners (fake "mvn" and "yarn") post their
// tests to the local test-list API, and the real-device builders (a raw job's
// app upload, an Espresso job's two uploads and the service's test
// extraction), each from its case in tests/fixtures/discovery, checked in the
// requests and in the job file that the run uploads; and a version "0.3" job
// given the runner tree of a version-3 discovery.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "config/config.h"
#include "fakeservice/fakeservice.h"
#include "pkg/testdiscoverer/version3.h"
#include "pkg/utils/terminal/terminal.h"
#include "support/capture_logger.h"
#include "support/child_process.h"
#include "support/faketool.h"
#include "support/files.h"
#include "support/marked_processes.h"
#include "support/process.h"
#include "support/run_env.h"
#include "support/sockets.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;

// Each case under this folder holds a project folder and a scenario.json, and it may hold a tools
// folder; Use loads all three, and FreshProject copies the project again.
const fs::path kCases = fs::path(CINDRAL_FIXTURES) / "discovery";
// The blob path under which the fake service keeps the uploaded job file. JobFile reads this path,
// so tests that inspect the job depend on the scenario storing it here.
constexpr const char* kJobFileBlob = "/blob/config/8a6e0f5c.yaml";

// The route the runner archive is downloaded from. Tests count GET requests to it to tell a fresh
// install from a reused one, and replace its reply to serve broken archives.
constexpr const char* kRunnerArchive = "/cindral/java-runner/1.2.0/java-runner.zip";

// A fake tool's call as one command line.
std::string Line(const testsupport::FakeTools::Call& call) {
  // Joins the tool name and its arguments with single blanks, so a call of "mvn" with {"-q",
  // "list"} becomes "mvn -q list"; tests compare these strings against whole expected command
  // lines.
  std::string out = call.name;
  for (const auto& a : call.args) out += " " + a;
  return out;
}

// Converts each item of a YAML sequence to a string, keeping the order, so a job-file list can be
// compared with a std::vector in a single EXPECT_EQ.
std::vector<std::string> Texts(const YAML::Node& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.as<std::string>());
  return out;
}

// Each test gets its own temporary folder, fake service and fake tools. Use must run first: it
// starts the service and lays out the home folder, the temporary folder and the project before any
// run.
class DiscoveryRunTest : public ::testing::Test {
 protected:
  // The case's project, its stand-in scenario and its fake tools.
  void Use(const std::string& name) {
    const fs::path dir = kCases / name;
    // A service that fails to start or a scenario it refuses ends the test here; LoadScenario
    // returns an empty string when it accepts the scenario.
    ASSERT_TRUE(svc_.Start());
    ASSERT_EQ(svc_.LoadScenario(ReadFile(dir / "scenario.json"), dir.string()), "");
    // The home folder starts empty, so any repository or installed tool found under it afterwards
    // came from the run itself.
    fs::create_directories(dir_.path() / "home");
    // tmp_ becomes the client's TMPDIR, which lets tests check that archives, probes and discovery
    // scripts left nothing behind in it.
    fs::create_directories(tmp_);
    FreshProject(name);
    // The tools folder is optional. Each file in it becomes a fake tool named by its stem, so
    // tools/mvn.sh answers calls to "mvn".
    if (fs::exists(dir / "tools")) {
      for (const auto& e : fs::directory_iterator(dir / "tools")) tools_.Add(e.path().stem().string(), ReadFile(e.path()));
    }
  }
  // The case's project as it stands in the fixtures, in place of any edited one.
  void FreshProject(const std::string& name) {
    // Removing the old tree first matters: fs::copy with default options reports an error when a
    // destination file already exists, and an edit from an earlier case would otherwise survive.
    fs::remove_all(project_);
    fs::copy(kCases / name / "project", project_, fs::copy_options::recursive);
  }
  RunResult Cindral(const fs::path& cwd, std::vector<std::string> extra = {},
                    const std::map<std::string, std::string>& more_env = {}) {
    // launcher_ comes first, so when a test sets it (for example prlimit) the client runs under
    // that command.
    std::vector<std::string> args = launcher_;
    args.insert(args.end(), {CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "--no-track"});
    args.insert(args.end(), extra.begin(), extra.end());
    // The fixture's extra_env_ is applied first and the per-call more_env last, so a variable
    // passed to a single run overrides the fixture default of the same name.
    auto env = testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "0.01");
    env["TMPDIR"] = tmp_.string();
    for (const auto& [name, value] : extra_env_) env[name] = value;
    for (const auto& [name, value] : more_env) env[name] = value;
    return RunProgram(args, cwd.string(), env);
  }
  // A run in the project with the local test-list API on a free port.
  RunResult RunInProject() {
    // A fresh free port per run, so runs in the same test, or tests on the same machine, do not
    // compete for the local test-list API's port.
    const int port = testsupport::FreePort();
    return Cindral(project_, {"--server-port", std::to_string(port)});
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    // The calls come back in the order the fake tools logged them, which is the order the client
    // made them.
    for (const auto& call : tools_.Calls()) out.push_back(Line(call));
    return out;
  }
  // The job file as the run uploaded it.
  YAML::Node JobFile() {
    auto blob = svc_.Blob(kJobFileBlob);
    // EXPECT rather than ASSERT: gtest's ASSERT macros only work in functions returning void.
    // Without a blob, an empty node comes back and the test's checks on it fail.
    EXPECT_TRUE(blob) << "no job file was uploaded";
    return blob ? YAML::Load(*blob) : YAML::Node();
  }

  testsupport::TempDir dir_{"cindral-discovery"};
  fs::path project_ = dir_.path() / "project";
  fs::path tmp_ = dir_.path() / "tmp";
  testsupport::FakeTools tools_;
  fakeservice::FakeService svc_;
  // The default entry uses the "!" form of CINDRAL_FOREMAN. The foreman test replaces the whole
  // map with CINDRAL_FOREMAN=1, and the next Cindral call applies that.
  std::map<std::string, std::string> extra_env_ = {{"CINDRAL_FOREMAN!", ""}};
  // Empty by default, so the client binary itself is the program started.
  std::vector<std::string> launcher_;  // runs the client (`prlimit --as=N`)
};

TEST_F(DiscoveryRunTest, CommandOutputBecomesTheJobsTests) {
  Use("v01_command");
  // The run starts in the temporary folder with the relative target "project", which checks that
  // the discovery command still runs inside the project folder.
  auto r = Cindral(dir_.path(), {"-t", "project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Test Discovery Result: 3")) << r.out;
  ASSERT_EQ(tools_.Calls().size(), 1u);
  EXPECT_EQ(tools_.Calls()[0].args, (std::vector<std::string>{"-q", "list"}));
  // fs::canonical resolves symlinks in the temporary path, so the comparison holds even when the
  // temp root is reached through a link.
  EXPECT_EQ(fs::path(tools_.Calls()[0].cwd), fs::canonical(project_));
  YAML::Node job = JobFile();
  EXPECT_EQ(Texts(job["testDiscoveryResult"]), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(job["testDiscoveryResult2D"].size(), 2u);
  EXPECT_EQ(Texts(job["testDiscoveryResult2D"][0]), std::vector<std::string>{"a"});
  EXPECT_EQ(Texts(job["testDiscoveryResult2D"][1]), std::vector<std::string>{"b"});
}

TEST_F(DiscoveryRunTest, FailedOrEmptyDiscoveryEndsTheRunBeforeTheJob) {
  Use("v01_command");
  // The first command prints a line and then exits with 3. The second is an empty fragment. Each
  // case is paired with the error code the output must show.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"printf 'half\\n'; exit 3", "ERR::TSK::DSC"},
      {"", "ERR_TEST_DSC"},
  };
  for (const auto& [fragment, code] : cases) {
    SCOPED_TRACE(code);
    // Each case replaces the mvn fragment and clears the request log, so the checks below only see
    // the current run.
    tools_.Add("mvn", fragment);
    svc_.ClearLog();
    auto r = Cindral(dir_.path(), {"-t", "project"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, code)) << r.out;
    EXPECT_TRUE(Has(r.out, "Error doing test discovery.")) << r.out;
    // No init request means the run stopped before the job was created.
    EXPECT_TRUE(svc_.RequestsTo("POST", "/reception/api/init").empty());
  }
}

TEST_F(DiscoveryRunTest, FileExecutionRunsAScriptOfTheSystemShellAndRemovesIt) {
  Use("v01_command");
  std::string job = ReadFile(project_ / "cindral.yaml");
  const std::string command = "  command: mvn -q list\n";
  // Adds a shell line right after the command line. If the fixture lacked that exact line, find
  // would return npos and replace would throw, failing the test.
  job.replace(job.find(command), command.size(), command + "  shell: Bash\n");
  std::ofstream(project_ / "cindral.yaml") << job;

  auto r = Cindral(dir_.path(), {"-t", "project", "--file-execution"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Test Discovery Result: 3")) << r.out;
  const std::string log = ReadFile(dir_.path() / "cindral-cli.log");
  // The log file is written in the folder the client was started in (dir_), and names the script
  // it created inside tmp_.
  EXPECT_TRUE(Has(log, "Created temp file: " + tmp_.string() + "/cindral-testdiscovery-")) << log;
  // An empty tmp_ shows that the script created for file execution was deleted after discovery.
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_EQ(Texts(JobFile()["testDiscoveryResult"]), (std::vector<std::string>{"a", "b"}));
}

// A client stopped while its discovery script runs, by one Ctrl-C or killed
// outright, leaves neither the script in the temporary folder nor the
// command's process (when killed, the keeper, which outlives the client,
// removes the one and stops the other). Only the script goes: a file renamed
// into its place meanwhile stays.
TEST_F(DiscoveryRunTest, StoppedClientLeavesNoDiscoveryScript) {
  Use("v01_command");
  // The pid makes the marker unique to this test process, so the search and the final cleanup only
  // touch the sleep this test started.
  const std::string marker = "sleep 1603." + std::to_string(::getpid());
  // Kills any process still carrying the marker when the test ends, even after a failed ASSERT, so
  // no sleep outlives the test.
  testsupport::KillMarkedAtEnd cleanup({marker});
  // exec replaces the fake tool's shell with the sleep, so the discovery command's own process
  // carries the marker on its command line.
  tools_.Add("mvn", "exec " + marker);
  auto env = testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "0.01");
  env["TMPDIR"] = tmp_.string();
  // Lists the discovery scripts currently in tmp_ by their name prefix; the test decides whether a
  // script survived only from this list.
  auto scripts = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("cindral-testdiscovery-")) out.push_back(e.path().string());
    }
    return out;
  };
  const std::string decoy = "not the run's\n";
  // Four combinations: each signal, with and without a decoy file swapped in under the script's
  // name.
  for (const int sig : {SIGKILL, SIGINT}) {
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(std::string(sig == SIGKILL ? "killed outright" : "one Ctrl-C") +
                   (replaced ? ", another file renamed into its place" : ""));
      // Removes whatever an earlier combination left, so front() below is this run's own script.
      for (const auto& left : scripts()) fs::remove(left);
      // The project's full path marks the client and its keeper, a copy of it.
      ChildProcess child({CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "--no-track", "-t", project_.string(),
                          "--file-execution"},
                         dir_.path().string(), env);
      ASSERT_TRUE(child.Started());
      // Waiting for both the sleep and the script means the signal arrives while discovery is
      // actually running.
      ASSERT_TRUE(ChildProcess::WaitUntil([&] { return testsupport::AllRunning({marker}) && !scripts().empty(); },
                                          std::chrono::seconds(30)))
          << child.OutputSoFar();
      const std::string script = scripts().front();
      // The decoy is written beside the script and renamed over it, so the script's name points at
      // a different file before the client is stopped.
      if (replaced) {
        std::ofstream(script + ".new") << decoy;
        fs::rename(script + ".new", script);
      }
      // SIGKILL leaves cleanup to the keeper that outlives the client; SIGINT lets the client
      // clean up itself.
      child.Signal(sig);
      ASSERT_TRUE(child.WaitFor(std::chrono::seconds(60))) << "the client did not end\n" << child.OutputSoFar();
      // The keeper is found by the project's full path on its command line; it must end within
      // three seconds of the client.
      EXPECT_TRUE(ChildProcess::WaitUntil([&] { return testsupport::ProcessesMarked(project_.string()).empty(); },
                                          std::chrono::seconds(3)))
          << "the keeper did not end";
      EXPECT_TRUE(ChildProcess::WaitUntil([&] { return testsupport::ProcessesMarked(marker).empty(); },
                                          std::chrono::seconds(3)));
      if (replaced) {
        // With a decoy in place, the file under the script's name must still exist and still hold
        // the decoy text.
        EXPECT_EQ(scripts(), std::vector<std::string>{script});
        EXPECT_EQ(ReadFile(script), decoy);
      } else {
        EXPECT_EQ(scripts(), std::vector<std::string>{});
      }
    }
  }
}

TEST_F(DiscoveryRunTest, CitsProjectFilesNameTheTestsInWalkOrder) {
  Use("v02_cits");
  auto r = Cindral(project_);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Test Discovery Result: 4")) << r.out;
  // The order of the expected names is the order of the project walk, and the empty first name is
  // part of that expectation.
  EXPECT_EQ(Texts(JobFile()["testDiscoveryResult"]), (std::vector<std::string>{"", "Cart", "LoginTest", "checkout.flow"}));
}

TEST_F(DiscoveryRunTest, MavenProjectGetsTheRunnerAndItsExtensionAndTheRunnersTests) {
  Use("maven_v2");
  // RunInProject is needed here because the runner posts its tests to the local test-list API on
  // the given port.
  auto r = RunInProject();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Total tests discovered: 2")) << r.out;
  const std::vector<std::string> calls = Lines();
  // The full mvn test command line must appear among the logged calls, with every flag in this
  // order.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "mvn test -Dframework=testng -Pci -Dgroups=smoke -Dmode=discover -DfailIfNoTests=false"),
            calls.end())
      << ::testing::PrintToString(calls);
  // Exactly one archive download on a first run with an empty home.
  EXPECT_EQ(svc_.RequestsTo("GET", kRunnerArchive).size(), 1u);
  // The effective-settings probe failed: the default repository got the runner.
  EXPECT_EQ(ReadFile(dir_.path() / "home" / ".m2" / "repository" / "com" / "morvane" / "LATEST"), "1.2.0\n");
  const std::string extensions = ReadFile(project_ / ".mvn" / "extensions.xml");
  EXPECT_TRUE(Has(extensions, "<groupId>com.morvane</groupId>\n          <artifactId>ext</artifactId>\n"
                              "          <version>1.2.0</version>"))
      << extensions;
  // Masking the permissions with others_write must give none, so the written extensions file is
  // not writable by other users.
  EXPECT_EQ(fs::status(project_ / ".mvn" / "extensions.xml").permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the archive and the settings probe's folder are removed";

  // The tests come from the runner's post to the local API, not from a command's output.
  YAML::Node job = JobFile();
  EXPECT_EQ(Texts(job["testDiscoveryResult"]),
            (std::vector<std::string>{"com.shop.CartTest#adds", "com.shop.CartTest#removes"}));
  EXPECT_EQ(job["framework"]["discoveryType"].as<std::string>(), "method");
  EXPECT_TRUE(job["framework"]["isTestNGXMLSuite"].as<bool>());

  // The runner recorded in the repository is current: no second download.
  svc_.ClearLog();
  // Same project and same home: the LATEST record written by the first run is what lets this run
  // skip the download.
  r = RunInProject();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(svc_.RequestsTo("GET", kRunnerArchive).empty());
}

// Runners post their lists as curl sends them: a form-typed body of any size
// is the list, and a post without any length is answered at once.
TEST_F(DiscoveryRunTest, RunnersListsReachDiscoveryWhateverTheirTypeAndSize) {
  Use("maven_v2");
  // About 1 MB: far past the size at which a form-typed body used to be refused.
  tools_.Add("mvn",
             "case \"$1\" in\n"
             "  -v) printf 'Apache Maven 3.9.6 (bc0240f3c744dd6b6ec2920b3cd08dcc295161ae)\\n';;\n"
             "  help:effective-settings) exit 1;;\n"
             "  test) curl -s -m 5 -X POST -o \"$FAKETOOL_DIR/bare.body\" -w '%{http_code}' \"$ENDPOINT_POST_TEST_LIST\""
             " > \"$FAKETOOL_DIR/bare.status\"\n"
             "    awk 'BEGIN { printf \"{\\\"discoveredItems\\\":[\"; for (i = 1; i <= 40000; i++)"
             " printf \"%s\\\"com.shop.CartTest#case%05d\\\"\", (i > 1 ? \",\" : \"\"), i; printf \"]}\" }'"
             " > \"$FAKETOOL_DIR/list.json\"\n"
             "    curl -s -o /dev/null --data @\"$FAKETOOL_DIR/list.json\" \"$ENDPOINT_POST_TEST_LIST\";;\n"
             "esac");
  // The first curl sends -X POST with no data: no length and no chunks. The awk output is about
  // 40000 items of 30 bytes each (quotes and comma included), about 1.2 MB. curl --data sends it
  // form-typed, which is curl's default for --data.
  auto r = RunInProject();
  ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 4000);
  // Confirms the list really passed 1 MB, so the size the run accepted is proven rather than
  // assumed.
  EXPECT_GT(fs::file_size(tools_.Fragments() / "list.json"), 1000000u);
  EXPECT_TRUE(Has(r.out, "Total tests discovered: 40000")) << r.out.substr(0, 4000);
  // No length and no chunks: an empty body, which is no test list.
  EXPECT_EQ(ReadFile(tools_.Fragments() / "bare.status"), "500");
  EXPECT_TRUE(Has(ReadFile(tools_.Fragments() / "bare.body"), R"("status":"Failed")"));
  YAML::Node job = JobFile();
  EXPECT_EQ(job["testDiscoveryResult"].size(), 40000u);
}

// A run short of memory: a runner's list as long as the test-list API takes
// is answered (taken, or refused with 503 and the reason), a longer one is
// refused with 413 and the reason, a short one after them is taken, and the
// run ends by itself, never by a signal.
TEST_F(DiscoveryRunTest, ARunShortOfMemoryAnswersEveryTestListAndEndsByItself) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under ASan or TSan the address-space limit set below would stop the client for reasons
  // unrelated to the test.
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#endif
  Use("maven_v2");
  // 32u << 20 is 33554432 bytes, 32 MiB: the cap the 413 reply names below.
  constexpr std::size_t kLimit = 32u << 20;
  // Lists of empty texts: the most a list costs for its bytes.
  auto list = [](std::size_t bytes) {
    std::string body = R"({"discoveredItems":[)";
    while (body.size() + 3 + 2 < bytes) body += "\"\",";
    body.back() = ']';
    return body + "}";
  };
  // These files go to the folder the fragment sees as $FAKETOOL_DIR, so the fragment can post them
  // with curl.
  testsupport::WriteFile(tools_.Fragments() / "long.json", list(kLimit));
  // 1024 bytes past the cap, so this list must be refused on size alone.
  testsupport::WriteFile(tools_.Fragments() / "over.json", list(kLimit + 1024));
  testsupport::WriteFile(tools_.Fragments() / "short.json", R"({"discoveredItems":["com.shop.CartTest#adds"]})");
  // The three lists are posted one after another with --data-binary, which sends the file's bytes
  // unchanged. Each status and reply is saved under the list's name, and the long timeout leaves
  // room for the big posts on a starved client.
  tools_.Add("mvn",
             "case \"$1\" in\n"
             "  -v) printf 'Apache Maven 3.9.6 (bc0240f3c744dd6b6ec2920b3cd08dcc295161ae)\\n';;\n"
             "  help:effective-settings) exit 1;;\n"
             "  test) for list in long over short; do\n"
             "      curl -s -m 900 -o \"$FAKETOOL_DIR/$list.reply\" -w '%{http_code}' --data-binary"
             " @\"$FAKETOOL_DIR/$list.json\" \"$ENDPOINT_POST_TEST_LIST\" > \"$FAKETOOL_DIR/$list.status\"\n"
             "    done;;\n"
             "esac");
  // 1536 << 20 bytes is 1.5 GiB of address space for the client and everything it starts.
  launcher_ = {"/usr/bin/prlimit", "--as=" + std::to_string(1536l << 20)};
  auto r = RunInProject();
  // Either ending is allowed; any other code, such as one from a signal, fails the test.
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << "\n" << r.out.substr(0, 4000);
  // "terminate called" would mean the client ended through an uncaught C++ exception instead of
  // answering.
  EXPECT_FALSE(Has(r.out, "terminate called")) << r.out.substr(0, 4000);
  auto reply = [&](const char* name) {
    return std::make_pair(ReadFile(tools_.Fragments() / (std::string(name) + ".status")),
                          ReadFile(tools_.Fragments() / (std::string(name) + ".reply")));
  };
  const auto [longStatus, longReply] = reply("long");
  // A list just under the cap may be taken or refused for lack of memory, but never left without
  // an answer.
  EXPECT_TRUE(longStatus == "200" || longStatus == "503") << longStatus << ": " << longReply.substr(0, 300);
  if (longStatus == "503") {
    EXPECT_TRUE(Has(longReply, R"({"status":"Failed","error":"the server is short of memory)")) << longReply;
  }
  // The 413 reply is compared byte for byte, including the limit in MiB and in bytes and the
  // closing newline.
  EXPECT_EQ(reply("over"), std::make_pair(std::string("413"),
                                          std::string(R"x({"status":"Failed","error":"request body too large: POST )x"
                                                      R"x(/v1.0/test-list takes at most 32 MiB (33554432 bytes)"})x"
                                                      "\n")));
  // The run must still be serving after the two big lists.
  EXPECT_EQ(reply("short").first, "200");
}

TEST_F(DiscoveryRunTest, MavenRunEndsBeforeDiscoveryOnABadMavenOrRunner) {
  Use("maven_v2");
  struct Case {
    std::string what;
    // The four Case fields: the fake mvn fragment, an optional version-range reply, an optional
    // archive reply, and the error text the output or the log must contain.
    std::string mvn;                     // the fake's fragment; empty: the fixture's
    std::optional<fakeservice::Reply> range, archive;
    std::string code;                    // in the output
  };
  // A valid archive holding only the LATEST record; the truncated case serves half of it.
  const std::string zip = fakeservice::ZipBody({{"com/morvane/LATEST", "1.2.0\n"}});
  const std::vector<Case> cases = {
      {"old Maven", "printf 'Apache Maven 3.2.5 (12a6b3ac)\\n'", {}, {}, "ERR::INV::MVN"},
      {"a range maximum that is no plain version", "",
       fakeservice::Reply(200, R"({"name":"java-runner","min":"1.0.0","max":"1.2.0; touch pwned"})"), {},
       "ERR::VER::NTFND"},
      {"an archive cut short", "", {}, fakeservice::Reply(200, zip).Type("application/zip").Truncate(zip.size() / 2),
       "failed to download jars"},
      {"an archive without end", "", {}, fakeservice::Reply(200, "PK").Endless(),
       "is longer than 65536 bytes, the most a download may have"},
  };
  // Lowers the client's download ceiling to 65536 bytes, so the endless archive is cut off quickly
  // and the error names that number.
  extra_env_["CINDRAL_TEST_DOWNLOAD_CEILING"] = "65536";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty mvn field restores the fixture's script, undoing the previous case's fragment.
    tools_.Add("mvn", c.mvn.empty() ? ReadFile(kCases / "maven_v2" / "tools" / "mvn.sh") : c.mvn);
    // The range is set for every case, falling back to a plain 1.0.0 to 1.2.0 reply, so one case's
    // bad range does not carry into the next.
    svc_.Set("GET", "/tovald/v1.0/asset-version/java-runner",
             c.range.value_or(fakeservice::Reply(200, R"({"name":"java-runner","min":"1.0.0","max":"1.2.0"})")));
    if (c.archive) svc_.Set("GET", kRunnerArchive, *c.archive);
    svc_.ClearLog();
    // Empties the fake tools' log, so Lines() only shows this run's calls.
    std::ofstream(tools_.Log(), std::ios::trunc).close();
    auto r = RunInProject();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // Some errors only reach the project's log file, so both sources are searched.
    EXPECT_TRUE(Has(r.out + ReadFile(project_ / "cindral-cli.log"), c.code)) << r.out;
    // rfind with position 0 checks for a prefix: no logged call may start with "mvn test".
    for (const auto& line : Lines()) EXPECT_EQ(line.rfind("mvn test", 0), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(dir_.path() / "home" / ".m2" / "repository" / "com")) << "nothing unpacked";
    EXPECT_FALSE(fs::exists(project_ / ".mvn"));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "no archive left";
    EXPECT_TRUE(svc_.RequestsTo("POST", "/reception/api/init").empty());
    if (c.archive) {
      EXPECT_FALSE(svc_.RequestsTo("GET", kRunnerArchive).empty());
    }
    if (c.range) {
      EXPECT_TRUE(svc_.RequestsTo("GET", kRunnerArchive).empty());
      // A bad range stops the run before any download; the only mvn call made is the version
      // probe.
      EXPECT_EQ(Lines(), std::vector<std::string>{"mvn -v"});
    }
  }
}

// A runner archive that cannot be unpacked whole leaves no version record
// (nor anything else) in the repository, so the next run installs it again.
TEST_F(DiscoveryRunTest, HalfInstalledRunnerIsInstalledAgain) {
  Use("maven_v2");
  // The home's Maven repository, which the client installs the runner into.
  const fs::path repo = dir_.path() / "home" / ".m2" / "repository";
  // The record comes first, then an entry that must not be unpacked.
  svc_.Set("GET", kRunnerArchive,
           fakeservice::Reply(200, fakeservice::ZipBody({{"com/morvane/LATEST", "1.2.0\n"},
                                                         {"com/morvane/ext/1.2.0/ext-1.2.0.jar", "jar"},
                                                         {"../../escaped.txt", "out"}}))
               .Type("application/zip"));
  auto r = RunInProject();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out + ReadFile(project_ / "cindral-cli.log"), "failed to unarchive file")) << r.out;
  EXPECT_FALSE(fs::exists(repo / "com" / "morvane" / "LATEST"));
  EXPECT_FALSE(fs::exists(repo / "com"));
  // The repository folder itself may exist, but it must be empty.
  EXPECT_TRUE(fs::is_empty(repo)) << "nothing unpacked is left beside the repository's content";
  EXPECT_FALSE(fs::exists(dir_.path() / "home" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "home" / ".m2" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(project_ / ".mvn"));

  // The whole archive next time: fetched again and installed.
  svc_.Set("GET", kRunnerArchive,
           fakeservice::Reply(200, fakeservice::ZipBody({{"com/morvane/LATEST", "1.2.0\n"},
                                                         {"com/morvane/ext/1.2.0/ext-1.2.0.jar", "jar"}}))
               .Type("application/zip"));
  svc_.ClearLog();
  r = RunInProject();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The failed run left no record, so this run downloads the archive again.
  EXPECT_EQ(svc_.RequestsTo("GET", kRunnerArchive).size(), 1u);
  EXPECT_EQ(ReadFile(repo / "com" / "morvane" / "LATEST"), "1.2.0\n");
  EXPECT_EQ(ReadFile(repo / "com" / "morvane" / "ext" / "1.2.0" / "ext-1.2.0.jar"), "jar");
  // FilesBelow counts every file in the repository: only LATEST and the jar.
  EXPECT_EQ(testsupport::FilesBelow(repo).size(), 2u) << "only the runner's files";
}

// An extension file planted as a link to a file outside the project is
// replaced by the project's own file; the outside file stays as it was.
TEST_F(DiscoveryRunTest, ExtensionFileLinkIsReplacedNotFollowed) {
  Use("maven_v2");
  const fs::path outside = dir_.path() / "outside-extensions.xml";
  const std::string planted =
      "<extensions><extension><groupId>g</groupId><artifactId>a</artifactId><version>1</version></extension>"
      "</extensions>";
  // The outside file's content is compared after the run to prove it was not written through the
  // link.
  std::ofstream(outside) << planted;
  fs::create_directories(project_ / ".mvn");
  // The project's extensions file is a symlink to a file outside the project.
  fs::create_symlink(outside, project_ / ".mvn" / "extensions.xml");
  auto r = RunInProject();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(ReadFile(outside), planted);
  EXPECT_FALSE(fs::is_symlink(project_ / ".mvn" / "extensions.xml"));
  const std::string written = ReadFile(project_ / ".mvn" / "extensions.xml");
  EXPECT_TRUE(Has(written, "<artifactId>ext</artifactId>")) << written;
  // Every entry in .mvn must be extensions.xml, so a temporary file used for the replacement would
  // fail this loop.
  for (const auto& e : fs::directory_iterator(project_ / ".mvn")) {
    EXPECT_EQ(e.path().filename(), "extensions.xml") << "no temporary file is left";
  }
}

TEST_F(DiscoveryRunTest, WdioProjectGetsTheRunnerPackagesAndTheRunnersTests) {
  Use("wdio");
  // Both projects need their runner fake: this case runs yarn instead of mvn.
  tools_.Add("yarn", ReadFile(kCases / "wdio" / "tools" / "yarn.sh"));
  auto r = RunInProject();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Total tests discovered: 2")) << r.out;
  const auto calls = tools_.Calls();
  // Exactly two calls: the package install, then the discovery run.
  ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(Lines());
  EXPECT_EQ(Line(calls[0]), "yarn add --dev --exact @morvane/cindral-mocha-runner@2.0.1 wdio-cindral-framework@2.0.1");
  EXPECT_EQ(fs::path(calls[0].cwd), fs::canonical(project_));
  // The fixed start of the discovery call's arguments; the spec file path is the only argument
  // after it.
  const std::vector<std::string> head = {"exec",        "wdio",     "run",         "--cdr-runner", "mocha",
                                         "--framework", "cindral",  "--discovery-type", "spec", "--mode",
                                         "discovery",   "--maxInstances", "1",     "--spec"};
  ASSERT_EQ(calls[1].args.size(), head.size() + 1) << Line(calls[1]);
  EXPECT_EQ(std::vector<std::string>(calls[1].args.begin(), calls[1].args.end() - 1), head);
  // fs::equivalent accepts the spec path in either relative or absolute form, as long as it names
  // the project's .cindral/test.js.
  EXPECT_TRUE(fs::equivalent(calls[1].args.back(), project_ / ".cindral" / "test.js")) << calls[1].args.back();
  // The spec file is created empty.
  EXPECT_EQ(fs::file_size(project_ / ".cindral" / "test.js"), 0u);

  YAML::Node job = JobFile();
  EXPECT_EQ(Texts(job["testDiscoveryResult"]), (std::vector<std::string>{"specs/cart.e2e.js", "specs/login.e2e.js"}));
  EXPECT_EQ(job["framework"]["discoveryType"].as<std::string>(), "spec");
  EXPECT_EQ(job["framework"]["baseCommand"].as<std::string>(), "yarn exec wdio run");
}

TEST_F(DiscoveryRunTest, WdioRunnerPackagesAtTheirVersionOrAForemanInstallNothing) {
  Use("wdio");
  tools_.Add("yarn", ReadFile(kCases / "wdio" / "tools" / "yarn.sh"));
  // One package sits in devDependencies and the other in dependencies, both pinned at 2.0.1;
  // either section counts as installed.
  std::ofstream(project_ / "package.json") << R"({"devDependencies": {"@morvane/cindral-mocha-runner": "2.0.1"},
    "dependencies": {"wdio-cindral-framework": "2.0.1"}})";
  auto r = RunInProject();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(ReadFile(project_ / "cindral-cli.log"), "All runner dependencies up to date"));
  // The only call is the exec run; no yarn add was made.
  ASSERT_EQ(tools_.Calls().size(), 1u) << ::testing::PrintToString(Lines());
  EXPECT_EQ(tools_.Calls()[0].args.front(), "exec");

  // A foreman machine has the packages already: not even the version is asked.
  fs::remove(project_ / "package.json");
  svc_.ClearLog();
  // Clears the request log and the tool log, so the checks below see only the foreman run.
  std::ofstream(tools_.Log(), std::ios::trunc).close();
  // Replacing the whole map drops the fixture's default entry along with setting the foreman flag.
  extra_env_ = {{"CINDRAL_FOREMAN", "1"}};
  r = RunInProject();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(svc_.RequestsTo("GET", "/tovald/v1.0/asset-version/wdio-runner").empty());
  ASSERT_EQ(tools_.Calls().size(), 1u) << ::testing::PrintToString(Lines());
  EXPECT_EQ(tools_.Calls()[0].args.front(), "exec");
}

// Replaces the first occurrence of from in the project's job file.
void EditJobFile(const fs::path& project, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced.
  std::string job = ReadFile(project / "cindral.yaml");
  const auto at = job.find(from);
  // An ASSERT inside this helper ends only the helper; the calling test goes on with an unchanged
  // job file.
  ASSERT_NE(at, std::string::npos) << from;
  job.replace(at, from.size(), to);
  std::ofstream(project / "cindral.yaml") << job;
}

TEST_F(DiscoveryRunTest, ProvarProjectGoesUpWithItsBuildFileCopyAndCloudSteps) {
  Use("provar");
  const std::string buildFile = ReadFile(project_ / "ANT" / "build.xml");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The project's own build file must be byte for byte as it was.
  EXPECT_EQ(ReadFile(project_ / "ANT" / "build.xml"), buildFile);
  // The run writes a separate, adjusted copy of the build file beside it, and the parts below must
  // appear in that copy.
  const std::string copy = ReadFile(project_ / "ANT" / ".morvaneBuild.xml");
  for (const char* part : {R"(name="provar.home" value="../ProvarHome")", R"(name="license.path" value="../licenseCindral")",
                           R"(name="unit.test" value="*.testcase")", R"(licensePath="${license.path}")",
                           R"(<fileset file="../${unit.test}")"}) {
    EXPECT_TRUE(Has(copy, part)) << part << "\n" << copy;
  }
  // The copy must not keep the build file's original install path.
  EXPECT_FALSE(Has(copy, "/Applications/Provar")) << copy;

  YAML::Node job = JobFile();
  EXPECT_TRUE(job["autosplit"].as<bool>());
  const std::vector<std::string> commands = Texts(job["preDirectives"]["commands"]);
  // Eight pre-directive commands; only the download commands and the final move are checked
  // exactly.
  ASSERT_EQ(commands.size(), 8u) << YAML::Dump(job["preDirectives"]);
  // The download URLs are built from the fake service's base URL, so the job downloads from the
  // test's own server.
  EXPECT_EQ(commands[1], "curl -o Provar_ANT.zip " + svc_.BaseURL() + "/latest/Provar_ANT_latest.zip");
  EXPECT_EQ(commands[4], "curl  " + svc_.BaseURL() + "/dist//ant/binaries/apache-ant-1.9.16-bin.zip -o ant.zip");
  EXPECT_EQ(commands[7], "mv ant_temp/apache-ant-1.9.16/ ant_latest");
  EXPECT_TRUE(job["framework"]["additional_args"]["mapCloudOptionToMVOption"].as<bool>());
  EXPECT_EQ(Texts(job["testDiscoveryResult"]), (std::vector<std::string>{"./tests/a.testcase", "./tests/sub/b.testcase"}));
}

TEST_F(DiscoveryRunTest, ProvarDiscoveryLevelNamesFoldersOrIsRefused) {
  Use("provar");
  // At folder level the result is one entry per folder holding tests.
  EditJobFile(project_, "discoveryLevel: file", "discoveryLevel: folder");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Texts(JobFile()["testDiscoveryResult"]), std::vector<std::string>{"./tests"});

  // "File" with a capital F is refused, so the level's name must match exactly, including case.
  EditJobFile(project_, "discoveryLevel: folder", "discoveryLevel: File");
  svc_.ClearLog();
  r = Cindral(dir_.path(), {"-t", "project"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // A refused level must stop the run before a job is created.
  EXPECT_TRUE(Has(r.out, "invalid discovery level mentioned for provar framework")) << r.out;
  EXPECT_TRUE(svc_.RequestsTo("POST", "/reception/api/init").empty());
}

TEST_F(DiscoveryRunTest, ProvarUsersDiscoveryCommandListsTheTests) {
  Use("provar");
  // The discovery command is added right under the level line, keeping the YAML indentation.
  EditJobFile(project_, "    discoveryLevel: file\n", "    discoveryLevel: file\n    discoveryCommand: ant -q list\n");
  // Windows-style and absolute paths; a failing tool still counts for what it printed.
  for (const char* end : {"", "exit 1"}) {
    SCOPED_TRACE(end);
    // One line uses a backslash with a CRLF ending, the other an absolute path under the working
    // folder. Both must come out as ./tests/... paths. The second pass appends exit 1.
    tools_.Add("ant", "printf 'tests\\\\a.testcase\\r\\n%s/tests/b.testcase\\n' \"$(pwd)\"\n" + std::string(end));
    svc_.ClearLog();
    auto r = Cindral(dir_.path(), {"-t", "project"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(Texts(JobFile()["testDiscoveryResult"]), (std::vector<std::string>{"./tests/a.testcase", "./tests/b.testcase"}));
  }
  // One call per pass, two passes.
  ASSERT_EQ(tools_.Calls().size(), 2u);
  EXPECT_EQ(tools_.Calls()[0].args, (std::vector<std::string>{"-q", "list"}));
  EXPECT_EQ(fs::path(tools_.Calls()[0].cwd), fs::canonical(project_));
}

TEST_F(DiscoveryRunTest, ToscaProjectTakesItsDatabaseFromTheWorkspace) {
  Use("tosca");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  YAML::Node job = JobFile();
  YAML::Node project = job["framework"]["toscaArgs"]["project"];
  EXPECT_EQ(project["db"].as<std::string>(), "mssql");
  EXPECT_EQ(project["connectionString"].as<std::string>(), "Server=db.local;Database=tosca;Trusted_Connection=True");
  // The prefix is saved to compare with the second run.
  const std::string prefix = project["branchPrefix"].as<std::string>();
  EXPECT_EQ(prefix.size(), 36u);
  ASSERT_EQ(job["testDiscoveryResult2D"].size(), 2u);
  EXPECT_EQ(Texts(job["testDiscoveryResult2D"][0]), std::vector<std::string>{"A"});
  EXPECT_EQ(Texts(job["testDiscoveryResult2D"][1]), std::vector<std::string>{"B"});
  // as<std::string>("") returns the fallback when the key is missing, so this accepts a missing or
  // empty working directory.
  EXPECT_EQ(job["framework"]["workingDirectory"].as<std::string>(""), "");

  ASSERT_EQ(Cindral(dir_.path(), {"-t", "project"}).exit_code, 0);
  // Each run produces a new branch prefix.
  EXPECT_NE(JobFile()["framework"]["toscaArgs"]["project"]["branchPrefix"].as<std::string>(), prefix);
}

TEST_F(DiscoveryRunTest, ToscaFaultsEndTheRunBeforeTheJob) {
  Use("tosca");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a db without connection and no workspace",
       [](const fs::path& project) {
         // Adds a db with no connection string, and then removes the workspace the connection
         // would otherwise come from.
         EditJobFile(project, "      user: builder\n", "      user: builder\n      db: oracle\n");
         fs::remove_all(project / "workspace");
       },
       "no tws file found"},
      {"no tests", [](const fs::path& project) { EditJobFile(project, "testDiscoveryResult: [A, B]\n", ""); },
       "No tests discovered."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps the first case's edits out of the second.
    FreshProject("tosca");
    c.setup(project_);
    auto r = Cindral(dir_.path(), {"-t", "project"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, c.text)) << r.out;
    EXPECT_TRUE(svc_.RequestsTo("POST", "/reception/api/init").empty());
  }
}

TEST_F(DiscoveryRunTest, DiscoveryToolIsInstalledOnceAndNamedByItsPath) {
  Use("v01_vantler");
  constexpr const char* kVersion = "/tovald/v1.0/asset-version/vantler";
  constexpr const char* kDownload = "/cindral/linux/vantler";
  // A blank in the target directory must survive the command's shell.
  const fs::path spaced = dir_.path() / "my project";
  // Renaming the project folder to a name with a blank means the target argument and the tool path
  // both contain a space.
  fs::rename(project_, spaced);
  auto r = Cindral(dir_.path(), {"-t", "my project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const fs::path tool = spaced / ".cindral" / "vantler";
  EXPECT_TRUE(fs::is_regular_file(tool));
  EXPECT_EQ(svc_.RequestsTo("GET", kDownload).size(), 1u);
  // With no tool on disk, the client downloads it directly and makes no version request.
  EXPECT_TRUE(svc_.RequestsTo("GET", kVersion).empty()) << "a missing tool is fetched without asking";
  ASSERT_EQ(tools_.Calls().size(), 1u);
  EXPECT_EQ(tools_.Calls()[0].args, (std::vector<std::string>{"--targetOs=linux", "--query=smoke"}));
  EXPECT_EQ(fs::path(tools_.Calls()[0].cwd), fs::canonical(spaced));
  // The log shows the command called the tool by its full path inside the project, not by PATH
  // lookup.
  EXPECT_TRUE(Has(ReadFile(dir_.path() / "cindral-cli.log"), tool.string())) << "the command names the tool's path";
  EXPECT_EQ(Texts(JobFile()["testDiscoveryResult"]), (std::vector<std::string>{"t1", "t2"}));

  // Current: only the published version is asked for.
  svc_.ClearLog();
  // The tool is now present, so this run asks once for the published version and skips the
  // download.
  r = Cindral(dir_.path(), {"-t", "my project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(svc_.RequestsTo("GET", kVersion).size(), 1u);
  EXPECT_TRUE(svc_.RequestsTo("GET", kDownload).empty());
  EXPECT_EQ(Texts(JobFile()["testDiscoveryResult"]), (std::vector<std::string>{"t1", "t2"}));
}

TEST_F(DiscoveryRunTest, DockerModeUsesTheImagesDiscoveryToolUntouched) {
  Use("v01_vantler");
  // The fake vantler answers --version with success, and otherwise prints one test.
  tools_.Add("vantler", "[ \"$1\" = --version ] && exit 0; printf 'i1\\n'");
  // CLI_DOCKER_MODE is passed for this run only.
  auto r = Cindral(dir_.path(), {"-t", "project"}, {{"CLI_DOCKER_MODE", "true"}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(svc_.RequestsTo("GET", "/tovald/v1.0/asset-version/vantler").empty());
  EXPECT_TRUE(svc_.RequestsTo("GET", "/cindral/linux/vantler").empty());
  // The result comes from the fake on PATH: nothing is fetched or copied into the project.
  EXPECT_FALSE(fs::exists(project_ / ".cindral" / "vantler"));
  EXPECT_EQ(Texts(JobFile()["testDiscoveryResult"]), std::vector<std::string>{"i1"});
}

// The route both real-device builders upload their apps to.
constexpr const char* kUploadRoute = "/app/upload/realDevice";

// The named part of a multipart request: a text field's value or a file part's file name.
std::string PartOf(const fakeservice::RecordedRequest& r, const std::string& name) {
  // The first part with the given name wins. File parts answer with their file name, field parts
  // with their value, and a missing part gives "<absent>", which no expected value equals.
  for (const auto& p : r.MultipartParts()) {
    if (p.name == name) return p.filename.empty() ? p.value : p.filename;
  }
  return "<absent>";
}

TEST_F(DiscoveryRunTest, RawJobUploadsItsAppAndRunsOnTheServicesMachine) {
  Use("raw");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto uploads = svc_.RequestsTo("POST", kUploadRoute);
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::string> names;
  for (const auto& p : uploads[0].MultipartParts()) names.push_back(p.name);
  // The part names are compared in the order they were sent.
  EXPECT_EQ(names, (std::vector<std::string>{"appFile", "name", "type"}));
  EXPECT_EQ(PartOf(uploads[0], "appFile"), "app.apk");
  // Part 0 is the app file, checked above by name; its size must equal the project's app on disk.
  EXPECT_EQ(uploads[0].MultipartParts()[0].size, ReadFile(project_ / "apps" / "app.apk").size());
  EXPECT_EQ(PartOf(uploads[0], "name"), "cindral");
  EXPECT_EQ(PartOf(uploads[0], "type"), "appium");
  // The upload uses the same user and key given to the client with -u and -k.
  EXPECT_EQ(uploads[0].BasicAuth(), (std::pair<std::string, std::string>{"e2e-user", "e2e-key"}));

  YAML::Node job = JobFile();
  // The app id is the one from the upload's reply, recorded into the job.
  EXPECT_EQ(job["framework"]["args"]["appId"].as<std::string>(), "mv://4711");
  EXPECT_EQ(job["runson"].as<std::string>(), "linux");
  EXPECT_EQ(job["testType"].as<std::string>(), "raw");
  EXPECT_FALSE(job["framework"]["args"]["reservation"].as<bool>());
  EXPECT_FALSE(job["framework"]["args"]["isRealMobile"].as<bool>());
  EXPECT_EQ(Texts(job["testDiscoveryResult"]),
            (std::vector<std::string>{"com.shop.LoginTest#opens", "com.shop.CartTest#adds"}));
}

TEST_F(DiscoveryRunTest, RefusedAppUploadEndsTheRun) {
  Use("raw");
  struct Case {
    fakeservice::Reply reply;
    std::string want;
  };
  const Case cases[] = {
      // Without a message a refusal once gave an empty app id and the job went on.
      {fakeservice::Reply(401, "{}"), "error uploading payload"},
      {fakeservice::Reply(200, R"({"message":"bad"})"), "error uploading payload: Error - bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Set replaces the upload reply for each case.
    svc_.Set("POST", kUploadRoute, c.reply);
    svc_.ClearLog();
    auto r = Cindral(dir_.path(), {"-t", "project"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, c.want)) << r.out;
    EXPECT_TRUE(svc_.RequestsTo("POST", "/reception/api/init").empty());
  }
}

TEST_F(DiscoveryRunTest, GivenAppIdIsNotUploaded) {
  Use("raw");
  // Adds an app id under the app path line.
  EditJobFile(project_, "    appPath: apps/app.apk\n", "    appPath: apps/app.apk\n    appId: mv://given\n");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // With an app id given, no upload request is made, even though the app path is still present.
  EXPECT_TRUE(svc_.RequestsTo("POST", kUploadRoute).empty());
  EXPECT_EQ(JobFile()["framework"]["args"]["appId"].as<std::string>(), "mv://given");
}

TEST_F(DiscoveryRunTest, EspressoJobUploadsBothAppsAndTakesItsConcurrencyFromTheExtraction) {
  Use("espresso");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  ASSERT_EQ(r.exit_code, 0) << r.out;

  auto uploads = svc_.RequestsTo("POST", kUploadRoute);
  ASSERT_EQ(uploads.size(), 2u);
  // A set, because the order of the two uploads is not fixed.
  std::set<std::string> files;
  for (const auto& u : uploads) {
    files.insert(PartOf(u, "appFile"));
    EXPECT_EQ(PartOf(u, "type"), "espresso-android");
  }
  EXPECT_EQ(files, (std::set<std::string>{"app.apk", "suite.apk"}));

  auto builds = svc_.RequestsTo("POST", "/framework/v1/espresso/build");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].BasicAuth(), (std::pair<std::string, std::string>{"e2e-user", "e2e-key"}));
  // The extraction request is JSON. Both app fields carry the same id, the one the fake service's
  // upload replies give.
  auto sent = nlohmann::json::parse(builds[0].body);
  EXPECT_EQ(sent["app"], "mv://55");
  EXPECT_EQ(sent["testSuite"], "mv://55");
  EXPECT_EQ(sent["device"], nlohmann::json::array({"Pixel 7"}));
  EXPECT_EQ(sent["filters"], nlohmann::json({{"class", {"com.shop.LoginTest"}}}));
  EXPECT_EQ(sent["discovery"], true);
  // The job id comes from the build request's body and is used to count the fake service's
  // test-extraction requests for that job.
  const std::string job_id = sent["jobId"];
  EXPECT_EQ(svc_.RequestsTo("GET", "/orchestrator/v1.0/espresso/tests/" + job_id).size(), 4u);

  YAML::Node job = JobFile();
  // The concurrency comes from the extraction result, not from the job file.
  EXPECT_EQ(job["concurrency"].as<int>(), 3);
  EXPECT_EQ(job["testType"].as<std::string>(), "android/espresso");
  EXPECT_EQ(job["framework"]["args"]["reducedFilters"]["class"][0].as<std::string>(), "com.shop.LoginTest");
}

// The extraction account comes from the settings' environment names (the
// ones the README gives); without its password the job stops with an error
// naming the setting before any app goes up.
TEST_F(DiscoveryRunTest, XcuiExtractionAccountComesFromTheSettings) {
  Use("xcui");
  // The "!" entry goes with an XCUI_PASSWORD value, and that value must not satisfy the check: the
  // run still stops asking for BRS_XCUI_PASSWORD.
  auto r = Cindral(dir_.path(), {"-t", "project"}, {{"BRS_XCUI_PASSWORD!", ""}, {"XCUI_PASSWORD", "ignored"}});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "the iOS test extraction needs its account's password: set BRS_XCUI_PASSWORD")) << r.out;
  // No upload and no extraction before the error.
  EXPECT_TRUE(svc_.RequestsTo("POST", kUploadRoute).empty());
  EXPECT_TRUE(svc_.RequestsTo("GET", "/v1.0/xcui/tests").empty());

  svc_.ClearLog();
  r = Cindral(dir_.path(), {"-t", "project"},
              {{"BRS_XCUI_USER", "ios-extractor"}, {"BRS_XCUI_PASSWORD", "Xc_ui-extraction-secret1"}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto extractions = svc_.RequestsTo("GET", "/v1.0/xcui/tests");
  ASSERT_EQ(extractions.size(), 1u);
  // The extraction request authenticates with the BRS_XCUI_* account, not with the client's own
  // credentials.
  EXPECT_EQ(extractions[0].BasicAuth(),
            (std::pair<std::string, std::string>{"ios-extractor", "Xc_ui-extraction-secret1"}));
  // The password must not appear in the output.
  EXPECT_FALSE(Has(r.out, "Xc_ui-extraction-secret1")) << r.out;
  EXPECT_EQ(Texts(JobFile()["testDiscoveryResult"]),
            (std::vector<std::string>{"LoginTests/testA", "LoginTests/testB"}));
}

TEST_F(DiscoveryRunTest, EspressoShardStrategyMustNameAFilter) {
  Use("espresso");
  // Inserts a shard mapping above filters, using only-testing as its strategy name.
  EditJobFile(project_, "    filters:\n", "    shards:\n      mappings:\n        - name: s1\n          strategy: only-testing\n"
                               "          values: [\"com.shop.LoginTest\"]\n    filters:\n");
  auto r = Cindral(dir_.path(), {"-t", "project"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "invalid filter name only-testing")) << r.out;
  // Validation fails before any build request is sent.
  EXPECT_TRUE(svc_.RequestsTo("POST", "/framework/v1/espresso/build").empty());
}

TEST_F(DiscoveryRunTest, VersionThreeRunnerTreeNamesTheJobsMachines) {
  Use("v03_tree");
  // The version-3 discovery of the project, with an engine that writes the
  // worked example as its output.
  tools_.Add("engine", R"sh(mkdir -p "$(dirname "$2")" && cp "$1" "$2")sh");
  config::Config settings;
  testsupport::CaptureLogger log;
  terminal::TerminalHelper th(&log, /*is_ci=*/true);
  // The discoverer runs inside the test process on the project folder, with a logger that captures
  // output and a terminal helper in CI mode.
  auto discoverer = testdiscoverer::NewTestDiscovererV3(&settings, &log, &th, nullptr, project_.string());
  models::BriselYamlConfig record;
  record.Framework.Name = "maven/junit5";
  record.Framework.WorkingDirectory = project_.string();
  // The engine's arguments are the worked output file and the parser output path the discoverer
  // expects for maven/junit5, so the discovery reads the copied file.
  const execute::CmdWithArgs engine{
      "engine", {(kCases / "v3_engine" / "output.json").string(), discoverer->getParserOutputFilePath("maven/junit5")}};
  auto summary = discoverer->DiscoverWithFramework(core::Background(), record, engine, nullptr);
  // The summary converts to false on failure, and error().Text() then explains why.
  ASSERT_TRUE(summary) << summary.error().Text();
  // The root tree file the discovery wrote; the client is then given this file with
  // --discovery-file.
  const std::string tree = discoverer->getFilterJSONRootFilePath();
  ASSERT_TRUE(fs::is_regular_file(tree));

  auto r = Cindral(dir_.path(), {"-t", "project", "--discovery-file", tree});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  YAML::Node job = JobFile();
  EXPECT_EQ(job["runson"].as<std::string>(), "linux");  // the tree's OS, not the job file's "win"
  // The job's version-3 list holds the tree's tests in the order shown.
  EXPECT_EQ(Texts(job["testDiscoveryResultV3"]),
            (std::vector<std::string>{"com.acme.LoginTest#testA", "com.acme.LoginTest#testB"}));
}

}  // namespace
}  // namespace cindral::testing
