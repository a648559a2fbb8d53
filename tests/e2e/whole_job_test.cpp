// Whole job runs through the built binary against the stand-in, with the
// scenario and sample project of the README's demonstration
// (tests/fixtures/demo): job creation, uploads, dispatch, tracking to the end,
// the exit code the final status gives, and the ways a run ends early.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fakeservice/fakeservice.h"
#include "support/child_process.h"
#include "support/faketool.h"
#include "support/faketunnel.h"
#include "support/files.h"
#include "support/marked_processes.h"
#include "support/process.h"
#include "support/run_env.h"
#include "support/slow_build.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "demo_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;
using fakeservice::StreamEnd;
using nlohmann::ordered_json;

constexpr const char* kJob = "8a6e0f5c-2b1d-4e7a-9c3f-5d2b7e9a1c04";
const std::string kJobRoute = std::string("/tovald/v1.0/job/") + kJob;
const std::string kAbortRoute = std::string("/orchestrator/v1.0/abort/") + kJob;
constexpr const char* kInit = "/reception/api/init";
constexpr const char* kDispatch = "/dispatcher/api/dispatcher";
constexpr const char* kStream = "/api/v1/sse/cindral";
constexpr const char* kCodeBlob = "/blob/code/8a6e0f5c.zip";
constexpr const char* kConfigBlob = "/blob/config/8a6e0f5c.yaml";

using testsupport::ReadFile;

// Files of dir (not below it) whose names start with prefix.
std::vector<std::string> Named(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  }
  return out;
}

using testsupport::KillMarkedAtEnd;
using testsupport::Listed;
using testsupport::MarkedProcess;
using testsupport::ProcessesMarked;

// A local command that leaves a process behind in its group and waits on
// another, each a sleep of its own length (background, foreground seconds
// before the point), unique to the test process and n, so its processes can
// be found.
struct LocalCommand {
  explicit LocalCommand(int n, const std::string& background_length = "47",
                        const std::string& foreground_length = "37") {
    const std::string tag = std::to_string(::getpid()) + std::to_string(n);
    background = "sleep " + background_length + "." + tag;
    foreground = "sleep " + foreground_length + "." + tag;
    text = "(" + background + " &) ; " + foreground;
  }
  // The job file's entry that runs it on this machine.
  std::string Entry(const std::string& key) const {
    return key + ":\n  mode: local\n  commands:\n    - " + text + "\n";
  }
  bool Running() const { return !ProcessesMarked(background).empty() && !ProcessesMarked(foreground).empty(); }
  // Waits until both of its processes run under the client child.
  ::testing::AssertionResult StartsUnder(const ChildProcess& child) const {
    if (ChildProcess::WaitUntil([&] { return Running(); }, testsupport::Widened(std::chrono::milliseconds(60000)))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the command did not start:\n" << child.OutputSoFar();
  }
  // Waits a little for every process of it to be gone.
  ::testing::AssertionResult Gone() const {
    if (ChildProcess::WaitUntil([&] { return Left().empty(); }, std::chrono::seconds(10))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "left running:\n" << Listed(Left());
  }
  std::vector<MarkedProcess> Left() const { return ProcessesMarked({background, foreground}); }
  std::string background, foreground, text;
};

// A git first on PATH that never returns, as one waiting for a credential
// prompt, a lock or a hung network file system does: it leaves a process in
// its group and waits on another, each a sleep of a length unique to the
// test process and n.
struct HungGit : LocalCommand {
  HungGit(testsupport::FakeTools& tools, int n) : LocalCommand(n, "1601", "1602") {
    tools.Add("git", background + " & exec " + foreground);
  }
};

// A run with a git that never returns first on PATH, and what a case leaves
// of git killed at the end.
struct HungGitRun {
  explicit HungGitRun(int n) : git(tools, n), cleanup({git.background, git.foreground}) {}
  testsupport::FakeTools tools;
  HungGit git;
  KillMarkedAtEnd cleanup;
  std::unique_ptr<ChildProcess> child;
};

class WholeJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartDemo(svc_, dir_.path() / "home", project_));
  }

  void AppendToJobFile(const std::string& text) { std::ofstream(project_ / "cindral.yaml", std::ios::app) << text; }
  void Features(const std::vector<std::string>& names) {
    svc_.Set("GET", "/tovald/v1.0/featureflags",
             Reply(200, ordered_json{{"status", "success"}, {"data", names}}.dump()).Forever());
  }
  // The job ends with status; the stream says so and the job read shows these tasks.
  void EndWith(const std::string& status, const ordered_json& tasks) {
    auto update = [](const std::string& s) { return ordered_json{{"jobId", kJob}, {"status", s}}.dump(); };
    svc_.Set("GET", kStream,
             Reply::Stream({{"connection", "{}"},
                            {"JOB_UPDATED", update("running"), std::chrono::milliseconds(300)},
                            {"JOB_UPDATED", update(status), std::chrono::milliseconds(50)}},
                           StreamEnd::kHold)
                 .Forever());
    ordered_json data = {{"id", kJob},
                         {"org_id", "7"},
                         {"status", status},
                         {"remark", ""},
                         {"created_at", "2026-01-05T10:00:00Z"},
                         {"start_time", "2026-01-05T10:00:01Z"},
                         {"end_time", "2026-01-05T10:01:03Z"},
                         {"tasks", tasks}};
    svc_.Set("GET", kJobRoute, Reply(200, ordered_json{{"status", "success"}, {"data", data}}.dump()).Forever());
  }
  static ordered_json Task(const std::string& id, const std::string& status) {
    return {{"id", id}, {"os", "linux"}, {"status", status}, {"remark", "remark of " + id}};
  }

  // scale: the client's wait scale (CINDRAL_WAIT_SCALE); env: more variables for it.
  RunResult Cindral(std::vector<std::string> extra = {}, const std::string& scale = "0.01",
                    const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", "project"};
    args.insert(args.end(), extra.begin(), extra.end());
    fs::remove(dir_.path() / "cindral-cli.log");
    auto vars = testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), scale);
    vars.insert(env.begin(), env.end());
    return RunProgram(args, dir_.path().string(), vars);
  }
  std::string Log() { return ReadFile(dir_.path() / "cindral-cli.log"); }
  // Launches the run (at the wait scale), waits until its git runs and, with
  // interrupt, gives the run Ctrl-C once its job is tracked.
  ::testing::AssertionResult Launch(HungGitRun& run, const std::string& scale, bool interrupt) {
    svc_.ClearLog();
    auto& child = run.child;
    child = Launched(/*own_group=*/false, scale);
    if (!child->Started()) return ::testing::AssertionFailure() << "the run did not start";
    if (auto started = run.git.StartsUnder(*child); !started) return started;
    if (!interrupt) return ::testing::AssertionSuccess();
    if (!ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("GET", kStream).empty(); },
                                 testsupport::Widened(std::chrono::milliseconds(30000)))) {
      return ::testing::AssertionFailure() << "the job was not tracked:\n" << child->OutputSoFar();
    }
    child->Signal(SIGINT);
    return ::testing::AssertionSuccess();
  }
  fs::path Result() { return project_ / ".cindral" / "result.json"; }
  // The run as a child that goes on while the test acts; with own_group it
  // leads a process group of its own, as a shell's job does.
  std::unique_ptr<ChildProcess> Launched(bool own_group, const std::string& scale) {
    return LaunchedWith({}, {}, own_group, scale);
  }
  // The same with more arguments and environment variables; the project is
  // named by its full path, which marks the client and its keeper.
  std::unique_ptr<ChildProcess> LaunchedWith(const std::vector<std::string>& extra,
                                             const std::map<std::string, std::string>& env, bool own_group,
                                             const std::string& scale) {
    fs::remove(dir_.path() / "cindral-cli.log");
    std::vector<std::string> args{CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", project_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto vars = testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), scale);
    for (const auto& [k, v] : env) vars[k] = v;
    return std::make_unique<ChildProcess>(args, dir_.path().string(), vars, own_group);
  }

  // Where the first (or last) such request stands in the request log; the
  // log's size when there is none.
  size_t Where(const std::string& method, const std::string& path, bool last = false) {
    auto all = svc_.Requests();
    size_t at = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].method == method && all[i].path == path) {
        at = i;
        if (!last) break;
      }
    }
    return at;
  }

  testsupport::TempDir dir_{"cindral-whole"};
  fs::path project_ = dir_.path() / "project";
  fakeservice::FakeService svc_;
};

TEST_F(WholeJobTest, CompletedJobRunsToTheEnd) {
  auto r = Cindral({"--download-logs", "--download-artifacts", "--download-report", "--exclude-external-binaries"});
  ASSERT_EQ(r.exit_code, 0) << r.out;

  const size_t n = svc_.Requests().size();
  const size_t init = Where("POST", kInit), code = Where("PUT", kCodeBlob), config = Where("PUT", kConfigBlob),
               dispatch = Where("POST", kDispatch), stream = Where("GET", kStream),
               final_read = Where("GET", kJobRoute, /*last=*/true);
  ASSERT_LT(final_read, n) << r.out;
  EXPECT_LT(init, code);
  EXPECT_LT(code, config);
  EXPECT_LT(config, dispatch);
  EXPECT_LT(dispatch, final_read);
  EXPECT_LT(init, stream);
  EXPECT_LT(stream, n);

  auto body = ordered_json::parse(svc_.RequestsTo("POST", kDispatch).at(0).body);
  EXPECT_EQ(body["fileName"], std::string(kJob) + ".yaml");
  EXPECT_EQ(body["payloadFileName"], "8a6e0f5c.zip");
  EXPECT_EQ(svc_.Blob(kConfigBlob), ReadFile(project_ / ".updatedcindral.yaml"));
  auto archive = svc_.Blob(kCodeBlob);
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->starts_with("PK")) << "the payload is a ZIP archive";

  auto events = svc_.RequestsTo("POST", "/orchestrator/v1.0/kelvo/event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(Has(events[0].body, R"("event_type":"JOB_CREATED")")) << events[0].body;
  EXPECT_TRUE(svc_.RequestsTo("PUT", kAbortRoute).empty());

  EXPECT_TRUE(Named(dir_.path(), "cindral-code-").empty());
  EXPECT_TRUE(Named(project_, "cindral-code-").empty());
  EXPECT_TRUE(Has(r.out, "\n COMPLETED \n")) << r.out;
  EXPECT_TRUE(Has(r.out, "    Total Tasks:                          2")) << r.out;
  EXPECT_TRUE(Has(ReadFile(Result()), R"("status": "completed")")) << ReadFile(Result());
  // The stage lines, and the downloads: stage logs, report and artifacts.
  EXPECT_TRUE(Has(r.out, "✔ [1]  npm test -- --grep \"checkout\" (37s)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "✔ [2]  npm ci (21s)\n")) << r.out;
  const fs::path logs = project_ / "logs" / kJob;
  EXPECT_EQ(ReadFile(logs / "tasks" / "task-2" / "npm ci"), "npm notice: the stage ran on the stand-in\n");
  EXPECT_TRUE(fs::exists(logs / "scenarios" / "npm test -- --grep -search-"));
  EXPECT_TRUE(Has(ReadFile(project_ / "reports" / "42" / "demo" / "html" / "index.html"), "2 suites passed"));
  EXPECT_TRUE(Has(r.out, "Job report downloaded successfully")) << r.out;
  EXPECT_EQ(ReadFile(project_ / "artifacts" / "results" / "2" / "search.txt"), "search suite: 4 passed\n");
  EXPECT_FALSE(Has(Log(), "Error in downloading the job artifacts")) << Log();
  // Every task of the run ended: no give-up after the end step's wait.
  EXPECT_TRUE(Has(Log(), "All pipeline tasks have ended")) << Log();

  // With --preserve-payload the built archive stays, and it is the uploaded one.
  r = Cindral({"--preserve-payload"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string kept = std::string("cindral-code-") + kJob + ".zip";
  auto found = Named(dir_.path(), "cindral-code-");
  auto in_project = Named(project_, "cindral-code-");
  found.insert(found.end(), in_project.begin(), in_project.end());
  ASSERT_EQ(found, std::vector<std::string>{kept}) << r.out;
  const fs::path at = fs::exists(dir_.path() / kept) ? dir_.path() / kept : project_ / kept;
  EXPECT_EQ(svc_.Blob(kCodeBlob), ReadFile(at));
}

// The final status decides the result and the exit code. (A job aborted, and
// one failed with failed tasks, are covered by the tracking tests.)
TEST_F(WholeJobTest, FinalStatusDecidesTheExitCode) {
  struct Case {
    const char* name;
    const char* status;
    ordered_json tasks;
    std::vector<std::string> features;
    int exit_code;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  };
  const Case cases[] = {
      {"failed without tasks", "failed", ordered_json::array(), {}, 1, {"ERR::JOB::FLR"}, {"Failed tasks found."}},
      {"orvik error",
       "orvik_error",
       {Task("task-1", "orvik_error")},
       {},
       1,
       {"Orvik error found.", "taskID:task-1 has errored with remark: remark of task-1"},
       {"5003 - "}},
      {"orvik error, mapped",
       "orvik_error",
       {Task("task-1", "orvik_error")},
       {"application-error-message"},
       1,
       {"5003 - The test machines are busy", "taskID:task-1 has errored with remark: remark of task-1"},
       {}},
      {"timeout", "timeout", {Task("task-1", "timeout")}, {}, 2, {"Job aborted."}, {"Failed tasks found."}},
      {"completed", "completed", {Task("task-1", "completed")}, {}, 0, {}, {"Exiting with error"}},
  };
  svc_.Set("POST", "/tovald/v1.0/error-mapping",
           Reply(200, R"({"http_error_code":503,"application_error_code":5003,)"
                      R"("application_error_message":"The test machines are busy"})")
               .Forever());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    Features(c.features);
    EndWith(c.status, c.tasks);
    auto r = Cindral();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    for (const auto& w : c.want) EXPECT_TRUE(Has(r.out, w)) << w << "\n" << r.out;
    for (const auto& w : c.not_want) EXPECT_FALSE(Has(r.out, w)) << w << "\n" << r.out;
    EXPECT_TRUE(svc_.RequestsTo("PUT", kAbortRoute).empty());
  }
}

// A job that ended in error has artifacts worth fetching but no report.
TEST_F(WholeJobTest, ErrorStatusFetchesArtifactsButNoReport) {
  EndWith("error", {Task("task-1", "error")});
  auto r = Cindral({"--download-artifacts", "--download-report", "--exclude-external-binaries"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Has(Log(), "Downloading artifacts...")) << Log();
  EXPECT_FALSE(Has(r.out, "Job report downloaded successfully")) << r.out;
  EXPECT_FALSE(Has(Log(), "Error in downloading the job report")) << Log();
  EXPECT_TRUE(svc_.RequestsTo("GET", kJobRoute + "/job-number").empty());
  EXPECT_FALSE(fs::exists(project_ / "reports"));
}

TEST_F(WholeJobTest, NoTrackEndsAfterDispatch) {
  AppendToJobFile("afterAll:\n  mode: local\n  commands:\n    - touch after-all-ran\n");
  // At real waits: the stream's 30 s of silence, after which a job read would
  // stand in for it, cannot pass before the run ends, however slow the machine.
  auto r = Cindral({"--no-track"}, "1");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(svc_.RequestsTo("POST", kDispatch).size(), 1u);
  // Nothing follows the job: no reads, no summary, no commands after it.
  EXPECT_TRUE(svc_.RequestsTo("GET", kJobRoute).empty());
  EXPECT_FALSE(Has(r.out, "COMPLETED")) << r.out;
  EXPECT_FALSE(fs::exists(Result()));
  EXPECT_FALSE(Has(r.out, "Running afterAll Commands")) << r.out;
  EXPECT_FALSE(fs::exists(dir_.path() / "after-all-ran"));
  EXPECT_FALSE(fs::exists(project_ / "after-all-ran"));
}

// A given archive is uploaded as it is and kept; nothing is built, and the
// encrypted secrets file is not prepared.
TEST_F(WholeJobTest, UseZipUploadsTheGivenArchive) {
  const fs::path zip = dir_.path() / "z.zip";
  {
    int code = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_TRUE(za);
    // The run takes the job file from the archive.
    const std::string job = ReadFile(project_ / "cindral.yaml");
    zip_source_t* src = zip_source_buffer(za, job.data(), job.size(), 0);
    ASSERT_GE(zip_file_add(za, "cindral.yaml", src, ZIP_FL_OVERWRITE), 0);
    ASSERT_EQ(zip_close(za), 0);
  }
  const std::string given = ReadFile(zip);
  Features({"job-secret-file"});
  std::ofstream(dir_.path() / "secrets.env") << "API_TOKEN=token-value\n";
  auto r = Cindral({"--use-zip", zip.string(), "--job-secret-file", "secrets.env"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(svc_.Blob(kCodeBlob), given);
  EXPECT_EQ(ReadFile(zip), given);
  EXPECT_FALSE(Has(r.out, "Creating archive")) << r.out;
  EXPECT_TRUE(Named(dir_.path(), "cindral-code-").empty());
  EXPECT_TRUE(Named(project_, "cindral-code-").empty());
  EXPECT_FALSE(Has(Log(), "Encrypted secrets file created")) << Log();
  EXPECT_FALSE(fs::exists(project_ / ".secrets"));
}

TEST_F(WholeJobTest, SecretsFileIsGoneWhenDispatchIsRefused) {
  Features({"job-secret-file"});
  std::ofstream(dir_.path() / "secrets.env") << "API_TOKEN=token-value\n";
  svc_.Set("POST", kDispatch, Reply(403, R"({"error":"no"})").Forever());
  auto r = Cindral({"--job-secret-file", "secrets.env"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(svc_.RequestsTo("POST", kDispatch).size(), 1u);
  EXPECT_TRUE(Has(Log(), "Encrypted secrets file created")) << Log();
  EXPECT_FALSE(fs::exists(project_ / ".secrets"));
  EXPECT_FALSE(fs::exists(dir_.path() / ".secrets"));
  EXPECT_FALSE(Has(ReadFile(project_ / ".updatedcindral.yaml"), "token-value"));
}

// A job that asks for a tunnel is aborted when the run cannot give it one.
TEST_F(WholeJobTest, TunnelThatCannotBeHadAbortsTheJob) {
  AppendToJobFile("tunnel: true\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"without tracking", {"--no-track"}, "ERR::TNL::SPRT"},
      {"no tunnel program", {}, "Unable to download tunnel binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    auto r = Cindral(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, c.want)) << r.out;
    EXPECT_EQ(svc_.RequestsTo("PUT", kAbortRoute).size(), 1u) << r.out;
    EXPECT_TRUE(svc_.RequestsTo("POST", kDispatch).empty());
  }
}

// Tunnels the run starts get the tunnel program, checked against its published
// digest; tunnels the user names are only asked for.
TEST_F(WholeJobTest, TunnelProgramAndNamedTunnels) {
  struct Case {
    const char* name;
    std::string job;     // added to the sample job file
    std::string digest;  // published in place of the program's own
    const char* running;  // the tunnel server's list of running tunnels
    int exit_code;
    std::vector<std::string> want;
    bool dispatched;
    bool program;
    int aborts;  // -1: not looked at
  };
  const Case cases[] = {
      {"started tunnels get the program", "tunnel: true\n", "", "[]", 0, {"Tunnel started successfully"}, true, true,
       0},
      {"a program that is not the published one", "tunnel: true\n", std::string(64, 'f'), "[]", 1,
       {"ERR::TUN::VRF", "Unable to verify tunnel binary. ", "Unable to download tunnel binary"}, false, false, 1},
      {"a named tunnel that runs", "tunnelNames: [x]\n", "", R"([{"tunnel_name":"x"}])", 0, {}, true, false, 0},
      {"a named tunnel that does not run", "tunnelNames: [x]\n", "", "[]", 1,
       {"tunnel with name: x not found running"}, false, false, -1},
  };
  const std::string job = ReadFile(kDemo / "project" / "cindral.yaml");
  const std::string download = testsupport::TunnelDownloadPath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    ASSERT_EQ(svc_.LoadScenario(testsupport::FakeTunnelScenario(c.digest)), "");
    svc_.Set("GET", "/v1.0/org/tunnels", Reply(200, c.running).Forever());
    std::ofstream(project_ / "cindral.yaml", std::ios::trunc) << job << c.job;
    fs::remove(project_ / "MV");

    auto r = Cindral();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    for (const auto& w : c.want) EXPECT_TRUE(Has(r.out, w)) << w << "\n" << r.out;
    EXPECT_EQ(svc_.RequestsTo("POST", kDispatch).size(), c.dispatched ? 1u : 0u) << r.out;
    if (c.aborts >= 0) {
      EXPECT_EQ(static_cast<int>(svc_.RequestsTo("PUT", kAbortRoute).size()), c.aborts);
    }
    EXPECT_TRUE(Named(project_, ".MV").empty()) << "no temporary file is left";
    if (c.program) {
      EXPECT_EQ(testsupport::Sha256Hex(ReadFile(project_ / "MV")), testsupport::FakeTunnelDigest());
      struct stat st {};
      ASSERT_EQ(::stat((project_ / "MV").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    } else {
      EXPECT_FALSE(fs::exists(project_ / "MV"));
    }
    if (c.job.starts_with("tunnelNames")) {
      EXPECT_TRUE(svc_.RequestsTo("GET", download).empty()) << "nothing is downloaded for a named tunnel";
      auto asked = svc_.RequestsTo("GET", "/v1.0/org/tunnels");
      ASSERT_FALSE(asked.empty());
      for (const auto& a : asked) {
        EXPECT_EQ(a.BasicAuth(), (std::pair<std::string, std::string>{"e2e-user", "e2e-key"}));
      }
    } else {
      EXPECT_EQ(svc_.RequestsTo("GET", download).size(), 1u);
    }
  }
}

// Tunnel copies that the run starts: one per test of the job's concurrency
// here, started directly by the client, asked to stop at the run's end.
TEST_F(WholeJobTest, TunnelCopies) {
  AppendToJobFile("tunnel: true\ntunnelOpts:\n  testsPerTunnel: 1\n");
  ASSERT_EQ(svc_.LoadScenario(testsupport::FakeTunnelScenario()), "");
  struct Case {
    const char* modes;
    int exit_code;
    std::string want;
    bool dispatched;
    int aborts;
  };
  const Case cases[] = {
      {"ok,ok", 0, "Tunnel started successfully", true, 0},
      {"quiet,quiet", 1, "timeout while waiting for tunnels to start", false, 1},
      {"ok,fail", 1, "failed to start tunnel instances", false, 1},
  };
  const fs::path cindral = fs::canonical(CINDRAL_BINARY);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes);
    svc_.ClearLog();
    testsupport::FakeTools tools;
    auto r = Cindral({}, "0.01", {{"FAKETUNNEL_MODE", c.modes}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_TRUE(Has(r.out, c.want)) << r.out;
    EXPECT_EQ(svc_.RequestsTo("POST", kDispatch).size(), c.dispatched ? 1u : 0u);
    EXPECT_EQ(static_cast<int>(svc_.RequestsTo("PUT", kAbortRoute).size()), c.aborts);
    EXPECT_EQ(testsupport::RunningCopies(fs::canonical(project_ / "MV")), 0) << "no copy outlives the run";

    std::set<std::string> callbacks, ports;
    int runs = 0, stops = 0;
    for (const auto& call : tools.Calls()) {
      if (call.name == "stop") ++stops;
      if (call.name != "MV") continue;
      ++runs;
      EXPECT_EQ(call.parent, cindral.string()) << "no shell between the client and the copy";
      EXPECT_NE(std::find(call.args.begin(), call.args.end(), "--load-balanced"), call.args.end());
      for (size_t i = 0; i + 1 < call.args.size(); ++i) {
        if (call.args[i] == "--cinCallbackURL") callbacks.insert(call.args[i + 1]);
        if (call.args[i] == "--infoAPIPort") ports.insert(call.args[i + 1]);
      }
    }
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(ports.size(), 2u);
    if (c.exit_code == 0) {
      EXPECT_EQ(stops, 2) << "each copy is asked to stop at the run's end";
    }
  }
}

// A tunnel program whose body does not end, or runs past the length its reply
// announces, stops at that length (or at the ceiling without one) and leaves
// nothing behind; the job is not started.
TEST_F(WholeJobTest, TunnelProgramBodyBeyondItsLengthLeavesNothing) {
  AppendToJobFile("tunnel: true\n");
  ASSERT_EQ(svc_.LoadScenario(testsupport::FakeTunnelScenario()), "");
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {"endless, no length announced", Reply(200, "MV").Endless().Forever(),
       "is longer than 65536 bytes, the most a download may have"},
      {"longer than announced", Reply(200, "MV").Endless().Header("Content-Length", "4096").Forever(),
       "is longer than the 4096 bytes its reply announces"},
      {"announced above the ceiling", Reply(200, std::string(70000, 'M')).Forever(),
       "announces 70000 bytes, more than the 65536 a download may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    svc_.Set("GET", testsupport::TunnelDownloadPath(), c.reply);
    auto r = Cindral({"--verbose"}, "0.01", {{"CINDRAL_TEST_DOWNLOAD_CEILING", "65536"}});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Has(r.out, "Unable to download tunnel binary")) << r.out;
    EXPECT_TRUE(Has(r.out + Log(), c.want)) << r.out;
    EXPECT_FALSE(fs::exists(project_ / "MV"));
    EXPECT_TRUE(Named(project_, ".MV").empty()) << "no temporary file is left";
    EXPECT_TRUE(svc_.RequestsTo("POST", kDispatch).empty());
  }
}

// Ctrl-C while the run waits (for another run's tunnel lock, or for copies
// that never call back, one of them deaf to SIGTERM) ends it at once, and no
// copy is left running; a hung copy that holds its info port open gets a
// short stop request and is then killed.
TEST_F(WholeJobTest, InterruptEndsTunnelWaitsAtOnce) {
  AppendToJobFile("tunnel: true\n");
  ASSERT_EQ(svc_.LoadScenario(testsupport::FakeTunnelScenario()), "");
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  struct Case {
    const char* name;
    const char* modes;
    bool lock_held;
    std::chrono::milliseconds limit;  // from Ctrl-C to the end
  };
  const Case cases[] = {
      {"another run holds the tunnel lock", "ok", true, std::chrono::milliseconds(5000)},
      {"no copy runs", "quiet", false, std::chrono::milliseconds(5000)},
      {"a copy ignores SIGTERM", "deaf", false, std::chrono::milliseconds(5000)},
      {"a copy never answers its info port", "silent", false, std::chrono::milliseconds(5000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    Features({c.lock_held ? "enable-cli-file-lock" : "none"});
    // Another run's hold on the tunnel lock, in the client's private
    // temporary folder under this test's own temporary folder.
    struct HeldLock {
      int fd = -1;
      ~HeldLock() {
        if (fd >= 0) ::close(fd);
      }
    } held;
    if (c.lock_held) {
      const fs::path folder = tmp / ("cindral-" + std::to_string(::geteuid()));
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
      held.fd = ::open((folder / "MV.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held.fd, 0);
      ASSERT_EQ(::flock(held.fd, LOCK_EX | LOCK_NB), 0);
    }
    testsupport::FakeTools tools;
    auto env = testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "1");
    env["TMPDIR"] = tmp.string();
    env["FAKETUNNEL_MODE"] = c.modes;
    env["FAKETOOL_LOG"] = tools.Log().string();
    fs::remove(dir_.path() / "cindral-cli.log");
    ChildProcess child({CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", "project", "--verbose"},
                       dir_.path().string(), env);
    ASSERT_TRUE(child.Started());
    // Waiting: for the lock, or after the copy has been started.
    const std::string waiting = c.lock_held ? "Starting 1 tunnels instances" : "Creating tunnel instance";
    ASSERT_TRUE(ChildProcess::WaitUntil([&] { return Has(child.OutputSoFar(), waiting); },
                                        testsupport::Widened(std::chrono::milliseconds(20000))))
        << child.OutputSoFar();
    if (std::string(c.modes) == "deaf") {
      ASSERT_TRUE(ChildProcess::WaitUntil([&] { return testsupport::RunningCopies(fs::canonical(project_ / "MV")) == 1; },
                                          testsupport::Widened(std::chrono::milliseconds(10000))));
    } else if (std::string(c.modes) == "silent") {
      ASSERT_TRUE(ChildProcess::WaitUntil(
          [&] {
            auto calls = tools.Calls();
            return std::any_of(calls.begin(), calls.end(), [](const auto& call) { return call.name == "silent"; });
          },
          testsupport::Widened(std::chrono::milliseconds(10000))))
          << "the copy listens";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto signalled = std::chrono::steady_clock::now();
    child.Signal(SIGINT);
    auto r = child.WaitFor(testsupport::Widened(std::chrono::milliseconds(20000)));
    ASSERT_TRUE(r) << "the run did not end" << child.OutputSoFar();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, testsupport::Widened(c.limit)) << r->out;
    EXPECT_EQ(r->exit_code, 1) << r->out;
    EXPECT_TRUE(svc_.RequestsTo("POST", kDispatch).empty());
    if (fs::exists(project_ / "MV")) {
      EXPECT_EQ(testsupport::RunningCopies(fs::canonical(project_ / "MV")), 0) << "no copy outlives the run";
    }
    if (c.lock_held) {
      EXPECT_TRUE(svc_.RequestsTo("GET", testsupport::TunnelDownloadPath()).empty());
    }
  }
}

// A client killed outright takes its tunnel copies (whose command lines hold
// the key) with it.
TEST_F(WholeJobTest, KilledClientLeavesNoTunnelCopy) {
  AppendToJobFile("tunnel: true\ntunnelOpts:\n  testsPerTunnel: 1\n");
  ASSERT_EQ(svc_.LoadScenario(testsupport::FakeTunnelScenario()), "");
  testsupport::FakeTools tools;
  auto env = testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "0.01");
  env["FAKETUNNEL_MODE"] = "deaf,deaf";
  env["FAKETOOL_LOG"] = tools.Log().string();
  ChildProcess child({CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", "project"}, dir_.path().string(), env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(ChildProcess::WaitUntil(
      [&] {
        return fs::exists(project_ / "MV") && testsupport::RunningCopies(fs::canonical(project_ / "MV")) == 2;
      },
      testsupport::Widened(std::chrono::milliseconds(20000))))
      << child.OutputSoFar();
  child.Signal(SIGKILL);
  child.Wait();
  EXPECT_TRUE(ChildProcess::WaitUntil(
      [&] { return testsupport::RunningCopies(fs::canonical(project_ / "MV")) == 0; },
      std::chrono::seconds(10)))
      << "a tunnel copy outlived the client";
}

// A stop signal during a local command winds the run down: a closed
// terminal's hangup (which reaches the client's whole process group), the
// terminate signal, Ctrl-C. No process of the command is left, the job gets
// its abort request once it exists, and the run ends with 1. A "beforeAll"
// command runs before the job is asked for: then there is no job to wait for,
// none is created, and the run ends at once.
TEST_F(WholeJobTest, StopDuringALocalCommandStopsItAndAbortsTheJob) {
  struct Case {
    const char* name;
    const char* key;
    int signal;
    bool group;  // to the client's process group, as a terminal or a shell sends it
    bool job_created;
  };
  const Case cases[] = {{"hangup in beforeAll", "globalPre", SIGHUP, true, false},
                        {"hangup in afterAll", "globalPost", SIGHUP, true, true},
                        {"terminate in beforeAll", "globalPre", SIGTERM, false, false},
                        {"interrupt in beforeAll", "globalPre", SIGINT, true, false},
                        {"hangup to the client alone in beforeAll", "globalPre", SIGHUP, false, false}};
  const std::string job = ReadFile(project_ / "cindral.yaml");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    const LocalCommand command(n++);
    KillMarkedAtEnd cleanup({command.background, command.foreground});
    std::ofstream(project_ / "cindral.yaml", std::ios::trunc) << job << command.Entry(c.key);

    // At real waits: the stopped run's tasks have their whole minute to end,
    // so a slow machine does not give up on them (and on the clean-up), and
    // the look for a job identifier is not scaled away.
    auto child = Launched(/*own_group=*/c.group, "1");
    ASSERT_TRUE(child->Started());
    ASSERT_TRUE(command.StartsUnder(*child));
    const auto signalled = std::chrono::steady_clock::now();
    if (c.group) child->SignalGroup(c.signal);
    else child->Signal(c.signal);
    auto r = child->WaitFor(testsupport::Widened(std::chrono::milliseconds(30000)));
    ASSERT_TRUE(r) << "the run did not end: " << child->OutputSoFar();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, testsupport::Widened(std::chrono::milliseconds(2000)))
        << r->out;
    EXPECT_EQ(r->exit_code, 1) << r->out;
    EXPECT_TRUE(Has(r->out, ":::: Command: " + command.text + " Canceled :::::")) << r->out;
    EXPECT_TRUE(command.Gone());
    EXPECT_EQ(svc_.RequestsTo("POST", kInit).size(), c.job_created ? 1u : 0u) << r->out;
    EXPECT_EQ(svc_.RequestsTo("PUT", kAbortRoute).size(), c.job_created ? 1u : 0u) << r->out;
  }
}

// A closed terminal stops the reader of the client's console too, as when
// the run's output goes through tee: the wind-down writes to a pipe that nobody
// reads any more, and still goes to its end instead of dying on its first line.
TEST_F(WholeJobTest, HangupWindsDownWhenTheConsoleReaderIsGone) {
  const LocalCommand command(0);
  // The client too, found by its project's path, when it did not end.
  KillMarkedAtEnd cleanup({command.background, command.foreground, project_.string()});
  AppendToJobFile(command.Entry("globalPost"));
  fs::remove(dir_.path() / "cindral-cli.log");
  // The shell and cat end with the hangup; the client is left writing into
  // cat's pipe. At real waits, as above.
  ChildProcess group({"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1 | cat", CINDRAL_BINARY, "-u", "e2e-user", "-k",
                      "e2e-key", "-t", project_.string()},
                     dir_.path().string(),
                     testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "1"),
                     /*own_group=*/true);
  ASSERT_TRUE(group.Started());
  ASSERT_TRUE(command.StartsUnder(group));
  group.SignalGroup(SIGHUP);
  group.Wait();
  // The wind-down's last line: every task of the run ended in time.
  EXPECT_TRUE(ChildProcess::WaitUntil([&] { return Has(Log(), "All tasks ended within the time limit"); },
                                      testsupport::Widened(std::chrono::milliseconds(30000))))
      << Log();
  EXPECT_TRUE(command.Gone());
  EXPECT_EQ(svc_.RequestsTo("PUT", kAbortRoute).size(), 1u);
}

// A client killed outright, which can act on nothing, leaves no process of
// its local command behind: neither the shell, nor what the shell runs as its
// child, nor what that started in the background, in the group or outside
// the shell's children.
TEST_F(WholeJobTest, KilledClientLeavesNoProcessOfItsCommand) {
  const std::string tag = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string text;                  // the command
    std::vector<std::string> markers;  // its programs, each running once it has started
  };
  const Case cases[] = {
      {"a simple command", "sleep 31." + tag, {"sleep 31." + tag}},
      {"a background child", "sh -c 'sleep 41." + tag + "' & sleep 42." + tag, {"sleep 41." + tag, "sleep 42." + tag}},
      {"a background subshell", "(sleep 47." + tag + " &) ; sleep 37." + tag, {"sleep 47." + tag, "sleep 37." + tag}},
  };
  const std::string job = ReadFile(project_ / "cindral.yaml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KillMarkedAtEnd cleanup(c.markers);
    std::ofstream(project_ / "cindral.yaml", std::ios::trunc)
        << job << "globalPre:\n  mode: local\n  commands:\n    - " << c.text << "\n";
    auto child = Launched(/*own_group=*/false, "0.01");
    ASSERT_TRUE(child->Started());
    ASSERT_TRUE(ChildProcess::WaitUntil([&] { return testsupport::AllRunning(c.markers); }, std::chrono::seconds(60)))
        << "the command did not start:\n" << child->OutputSoFar();
    child->Signal(SIGKILL);
    child->Wait();
    EXPECT_TRUE(ChildProcess::WaitUntil([&] { return ProcessesMarked(c.markers).empty(); }, std::chrono::seconds(2)))
        << "left running:\n" << Listed(ProcessesMarked(c.markers));
  }
}

// An abort request that never gets an answer holds a stop of a tracked job
// ten seconds at most, whatever the client's retries; a further stop signal
// ends the run at once.
TEST_F(WholeJobTest, UnansweredAbortHoldsTheStopTenSecondsAtMost) {
  struct Case {
    const char* name;
    bool again;                      // a second stop signal a second after the first
    std::chrono::milliseconds limit;  // from the last signal to the end
  };
  const Case cases[] = {{"one interrupt", false, std::chrono::milliseconds(15000)},
                        {"a second signal", true, std::chrono::milliseconds(2000)}};
  EndWith("running", ordered_json::array({Task("task-1", "running")}));
  svc_.Set("PUT", kAbortRoute, Reply(200, R"({"status":"success"})").Hang().Forever());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    // At real waits, as a user's run: every attempt and pause of the client's own.
    auto child = Launched(/*own_group=*/false, "1");
    ASSERT_TRUE(child->Started());
    ASSERT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("GET", kStream).empty(); },
                                        testsupport::Widened(std::chrono::milliseconds(30000))))
        << child->OutputSoFar();
    child->Signal(SIGINT);
    ASSERT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("PUT", kAbortRoute).empty(); },
                                        testsupport::Widened(std::chrono::milliseconds(10000))))
        << child->OutputSoFar();
    if (c.again) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      child->Signal(SIGTERM);
    }
    const auto last = std::chrono::steady_clock::now();
    auto r = child->WaitFor(testsupport::Widened(std::chrono::milliseconds(120000)));
    ASSERT_TRUE(r) << "the run did not end: " << child->OutputSoFar();
    EXPECT_LT(std::chrono::steady_clock::now() - last, testsupport::Widened(c.limit)) << r->out;
    EXPECT_EQ(r->exit_code, 1) << r->out;
    EXPECT_EQ(Has(r->out, "Stopped at once by a second stop signal"), c.again) << r->out;
    EXPECT_EQ(svc_.RequestsTo("PUT", kAbortRoute).size(), 1u) << r->out;
    EXPECT_EQ(Named(project_, "cindral-code-"), std::vector<std::string>{});
  }
}

// A git that never returns holds neither a run that ends nor one that is
// stopped. The git facts are no task of the run: at the run's end, and after
// a stop's wind-down, they get their bound (10 s, scaled), then git's
// process group is stopped and the run ends with the job's exit code, or 1
// after Ctrl-C. A stop signal while the run so ends, after its wait is over
// (the interrupt and the terminate signal 20 ms apart, as a CI's cancel sends
// them, or a second Ctrl-C), ends it at once with 1, never by the signal's
// default action. No process of git is left.
TEST_F(WholeJobTest, GitThatNeverReturnsHoldsNeitherTheEndNorAStop) {
  struct Case {
    const char* name;
    const char* scale;         // the client's wait scale
    bool interrupt;            // Ctrl-C once the job is tracked
    const char* over;          // the run's wait is over once the log says this ("": at once)
    std::vector<int> signals;  // then these, 20 ms apart
    int exit_code;
    std::chrono::milliseconds limit;  // from then to the end
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"the job completes", "0.1", false, "All tasks have finished", {}, 0, milliseconds(8000)},
      {"Ctrl-C while tracking", "0.1", true, "", {}, 1, milliseconds(8000)},
      // At real waits: git is given its whole 10 s.
      {"interrupt and terminate after the job completed", "1", false, "All tasks have finished", {SIGINT, SIGTERM},
       1, milliseconds(5000)},
      {"a second Ctrl-C while git is waited for", "1", true, "All tasks ended within the time limit", {SIGINT}, 1,
       milliseconds(5000)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HungGitRun run(n++);
    ASSERT_TRUE(Launch(run, c.scale, c.interrupt));
    auto& child = run.child;
    if (*c.over) {
      ASSERT_TRUE(ChildProcess::WaitUntil([&] { return Has(Log(), c.over); },
                                          testsupport::Widened(std::chrono::milliseconds(60000))))
          << child->OutputSoFar();
    }
    // A second press comes later than one sender's same signal twice at
    // once, which is one stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int sig : c.signals) {
      child->Signal(sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto from = std::chrono::steady_clock::now();
    auto r = child->WaitFor(testsupport::Widened(std::chrono::milliseconds(60000)));
    ASSERT_TRUE(r) << "the run did not end: " << child->OutputSoFar();
    EXPECT_LT(std::chrono::steady_clock::now() - from, testsupport::Widened(c.limit)) << r->out;
    EXPECT_EQ(r->exit_code, c.exit_code) << r->out;
    if (c.signals.empty()) {
      EXPECT_TRUE(Has(Log(), "the git facts upload has not ended; it is stopped")) << Log();
      EXPECT_EQ(svc_.RequestsTo("PUT", kAbortRoute).size(), c.interrupt ? 1u : 0u) << r->out;
    } else {
      // A signal that met the job's end in the run's wait is the wind-down's
      // first, and the next its second: at once all the same.
      EXPECT_TRUE(Has(r->out, "Stopped at once by a")) << r->out;
    }
    EXPECT_TRUE(run.git.Gone());
  }
}

// Two stop signals (Ctrl-C, then the terminate signal, as a CI's cancel
// sends them) at the moment the run makes or removes one of its files: the
// archive as it is removed after its upload, the secrets folder just made,
// the temporary copy of the processed job file just made. The moment is held
// open (the file call held two seconds) so that both signals land inside it.
// The run ends with 1 and leaves no file of its own, whoever removes it.
TEST_F(WholeJobTest, TwoStopSignalsAsAFileIsMadeOrRemovedLeaveNone) {
  struct Case {
    const char* name;
    std::vector<std::string> holds;  // call:name of the held file call, the first that comes
  };
  // A file is named by its creation, or by the link that names it when it
  // is made unnamed first.
  const Case cases[] = {
      {"the archive as it is removed", {"unlinkat:cindral-code-"}},
      {"the secrets folder as it is made", {"mkdirat:.secrets"}},
      {"the job file's copy as it is made", {"open:.updatedcindral.yaml.tmp-", "linkat:.updatedcindral.yaml.tmp-"}}};
  Features({"job-secret-file"});
  std::ofstream(dir_.path() / "secrets.env") << "API_TOKEN=token-value\n";
  EndWith("running", ordered_json::array({Task("task-1", "running")}));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    const fs::path marker = dir_.path() / ("held-" + std::to_string(n++));
    std::string holds;
    for (const auto& h : c.holds) holds += (holds.empty() ? "" : ";") + h + ":2000:" + marker.string();
    auto child = LaunchedWith({"--job-secret-file", "secrets.env"},
                              {{"LD_PRELOAD", SLOW_FILE_CALLS_LIBRARY}, {"CINDRAL_TEST_SLOW_CALLS", holds}},
                              /*own_group=*/false, "0.01");
    ASSERT_TRUE(child->Started());
    ASSERT_TRUE(ChildProcess::WaitUntil([&] { return fs::exists(marker); },
                                        testsupport::Widened(std::chrono::milliseconds(30000))))
        << child->OutputSoFar();
    child->Signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child->Signal(SIGTERM);
    auto r = child->WaitFor(testsupport::Widened(std::chrono::milliseconds(30000)));
    ASSERT_TRUE(r) << "the run did not end: " << child->OutputSoFar();
    EXPECT_EQ(r->exit_code, 1) << r->out;
    // The keeper too is gone, and with it the last chance of a removal.
    EXPECT_TRUE(ChildProcess::WaitUntil([&] { return testsupport::ProcessesMarked(project_.string()).empty(); },
                                        std::chrono::seconds(10)));
    EXPECT_EQ(Named(project_, "cindral-code-"), std::vector<std::string>{});
    EXPECT_EQ(Named(project_, ".updatedcindral.yaml.tmp-"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(project_ / ".secrets")) << r->out;
  }
}

// A client killed, or stopped twice, while it writes one of its temporary
// files (the summary's, written beside "result.json" and renamed over it; a
// download's, beside the file it becomes): the moment is held open (the
// file's creation held two seconds) and no such file is left, whoever
// removes it.
TEST_F(WholeJobTest, KilledOrStoppedTwiceAsATemporaryFileIsWrittenLeavesNone) {
  struct Case {
    const char* name;
    const char* hold;
    std::vector<int> signals;
  };
  // The file named by its creation, or by the link that names a file made
  // unnamed.
  const Case cases[] = {{"the summary's, killed", "result.json.", {SIGKILL}},
                        {"the summary's, stopped twice", "result.json.", {SIGINT, SIGTERM}},
                        {"a download's, killed", ".part-", {SIGKILL}},
                        {"a download's, stopped twice", ".part-", {SIGINT, SIGTERM}}};
  auto leftovers = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(project_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find(".part-") != std::string::npos || (name.starts_with("result.json.") && name.ends_with(".tmp"))) {
        out.push_back(it->path().string());
      }
    }
    return out;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    const fs::path marker = dir_.path() / ("held-temporary-" + std::to_string(n++));
    auto child = LaunchedWith({"--download-logs", "--download-artifacts", "--download-report",
                               "--exclude-external-binaries"},
                              {{"LD_PRELOAD", SLOW_FILE_CALLS_LIBRARY},
                               {"CINDRAL_TEST_SLOW_CALLS", "open:" + std::string(c.hold) + ":2000:" + marker.string() +
                                                               ";linkat:" + c.hold + ":2000:" + marker.string()}},
                              /*own_group=*/false, "0.01");
    ASSERT_TRUE(child->Started());
    ASSERT_TRUE(ChildProcess::WaitUntil([&] { return fs::exists(marker); },
                                        testsupport::Widened(std::chrono::milliseconds(30000))))
        << child->OutputSoFar();
    for (int sig : c.signals) {
      child->Signal(sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto r = child->WaitFor(testsupport::Widened(std::chrono::milliseconds(30000)));
    ASSERT_TRUE(r) << "the run did not end: " << child->OutputSoFar();
    EXPECT_TRUE(ChildProcess::WaitUntil([&] { return testsupport::ProcessesMarked(project_.string()).empty(); },
                                        std::chrono::seconds(10)));
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << r->out;
    for (const auto& left : leftovers()) fs::remove(left);
  }
}

// A stop from the first moment: while the start-up waits on the service
// (the version check, the feature flags, the credential check, the
// platform configuration), for a whole run and for one that only validates
// its job file, the interrupt, the terminate signal and a closed terminal's
// hangup end the client with 1, never by the signal's default action.
TEST_F(WholeJobTest, StopWhileStartingUpEndsWithOne) {
  struct Case {
    const char* route;
    int signal;
    bool validate;
  };
  const Case cases[] = {{"/tovald/v1.0/asset-version/cli", SIGINT, false},
                        {"/tovald/v1.0/featureflags", SIGTERM, false},
                        {"/api/user/auth", SIGHUP, false},
                        {"/api/user/auth", SIGINT, true},
                        {"/tovald/v1.0/os-versions-and-platform-config", SIGTERM, false},
                        {"/tovald/v1.0/os-versions-and-platform-config", SIGHUP, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + ", signal " + std::to_string(c.signal) + (c.validate ? ", --validate" : ""));
    ASSERT_EQ(svc_.LoadScenario(ReadFile(kDemo / "scenario.json"), kDemo.string()), "");
    svc_.Set("GET", c.route, Reply(200, "{}").Hang().Forever());
    svc_.ClearLog();
    auto child = LaunchedWith(c.validate ? std::vector<std::string>{"--validate"} : std::vector<std::string>{}, {},
                              /*own_group=*/false, "1");
    ASSERT_TRUE(child->Started());
    ASSERT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("GET", c.route).empty(); },
                                        testsupport::Widened(std::chrono::milliseconds(30000))))
        << child->OutputSoFar();
    child->Signal(c.signal);
    auto r = child->WaitFor(testsupport::Widened(std::chrono::milliseconds(10000)));
    ASSERT_TRUE(r) << "the client did not end: " << child->OutputSoFar();
    EXPECT_EQ(r->exit_code, 1) << r->out;
    EXPECT_TRUE(svc_.RequestsTo("POST", kInit).empty());
  }
}

// Every file and folder a run leaves in the working folder, the project and
// HOME has its mode under the user's umask: under 077 none has a bit for the
// group or others, the processed job file (which holds the job's variables)
// included; under the usual 022 that file is 0644. What was there before the
// run is made private first, so any such bit is the run's.
TEST_F(WholeJobTest, FilesTheRunLeavesFollowTheUmask) {
  AppendToJobFile("env:\n  API_TOKEN: \"s3cr3t-token-value\"\n");
  struct Case {
    const char* mask;
    mode_t forbidden;  // bits no file or folder of the run may have
    mode_t job_copy;   // the processed job file's mode
  };
  const Case cases[] = {{"077", 077, 0600}, {"022", 022, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.mask);
    ASSERT_EQ(svc_.LoadScenario(ReadFile(kDemo / "scenario.json"), kDemo.string()), "");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_symlink()) {
        fs::permissions(it->path(), fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove);
      }
    }
    fs::permissions(dir_.path(), fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove);
    fs::remove(dir_.path() / "cindral-cli.log");
    for (const auto& kept : Named(project_, "cindral-code-")) fs::remove(project_ / kept);
    std::vector<std::string> args{"/bin/sh", "-c", "umask \"$0\" && exec \"$@\"", c.mask, CINDRAL_BINARY,
                                  "-u", "e2e-user", "-k", "e2e-key", "-t", "project", "--download-logs",
                                  "--download-artifacts", "--download-report", "--preserve-payload",
                                  "--exclude-external-binaries"};
    auto r = RunProgram(args, dir_.path().string(),
                        testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), "0.01"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ASSERT_TRUE(fs::exists(project_ / "reports" / "42" / "demo" / "html" / "index.html")) << r.out;
    ASSERT_TRUE(fs::exists(project_ / "artifacts" / "results" / "2" / "search.txt")) << r.out;

    const fs::path job_copy = project_ / ".updatedcindral.yaml";
    EXPECT_TRUE(Has(ReadFile(job_copy), "s3cr3t-token-value"));
    struct stat st {};
    ASSERT_EQ(::stat(job_copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.job_copy);
    std::vector<std::string> wide;
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (::lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & c.forbidden) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        wide.push_back(std::string(mode) + " " + fs::relative(it->path(), dir_.path()).string());
      }
    }
    std::string shown;
    for (const auto& w : wide) shown += w + "\n";
    EXPECT_TRUE(wide.empty()) << shown;
  }
}

// A stop while the client waits for the service to finish the report ends
// the run as stopped: exit 1, no report file and no word of one downloaded.
TEST_F(WholeJobTest, StopWhileTheReportIsProcessingEndsAsStopped) {
  const std::string report = std::string("/logistics/v1.0/report/") + kJob + "/download";
  svc_.Set("GET", report, Reply(202, R"({"status":"processing"})").Forever());
  // Polls every half second, for at most 90 s.
  auto child = LaunchedWith({"--download-report"}, {}, /*own_group=*/false, "0.1");
  ASSERT_TRUE(child->Started());
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("GET", report).empty(); },
                                      testsupport::Widened(std::chrono::milliseconds(60000))))
      << child->OutputSoFar();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  child->Signal(SIGINT);
  auto r = child->WaitFor(testsupport::Widened(std::chrono::milliseconds(30000)));
  ASSERT_TRUE(r) << "the run did not end: " << child->OutputSoFar();
  EXPECT_EQ(r->exit_code, 1) << r->out;
  EXPECT_FALSE(Has(r->out + Log(), "Job report downloaded successfully")) << r->out;
  EXPECT_TRUE(Has(r->out + Log(), "Error in downloading the job report.")) << r->out;
  EXPECT_FALSE(fs::exists(project_ / "reports" / "42" / "demo" / "html" / "index.html"));
}

// A local command that leaves processes running in the background with its
// output, as "npm start &" does: the command is over when its shell has
// ended and the run goes on at once to the end of its job. What such a
// process writes meanwhile is read and dropped: it is not ended by a broken
// pipe while the run lasts (the job's "afterAll" command here waits for it
// to have written all of its lines), and it is still running when the run
// has ended.
TEST_F(WholeJobTest, BackgroundProcessOfALocalCommandHoldsNothing) {
  const std::string tag = std::to_string(::getpid());
  const std::string sleeper = "sleep 600." + tag;
  const fs::path written = dir_.path() / "written";
  KillMarkedAtEnd cleanup({sleeper});
  const std::string writer = "(i=0; while [ $i -lt 20 ]; do echo line-$i; sleep 0.05; i=$((i+1)); done; touch " +
                             written.string() + ") &";
  const std::string wait = "i=0; while [ ! -e " + written.string() + " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done";
  AppendToJobFile("globalPre:\n  mode: local\n  commands:\n    - \"" + sleeper + " & " + writer +
                  " echo started\"\nglobalPost:\n  mode: local\n  commands:\n    - \"" + wait + "\"\n");
  auto child = LaunchedWith({}, {}, /*own_group=*/false, "0.01");
  ASSERT_TRUE(child->Started());
  auto r = child->WaitFor(testsupport::Widened(std::chrono::milliseconds(60000)));
  ASSERT_TRUE(r) << "the run did not end: " << child->OutputSoFar();
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_TRUE(fs::exists(written)) << "the background writer did not write all of its lines\n" << r->out;
  EXPECT_FALSE(ProcessesMarked(sleeper).empty()) << "the background process did not outlive the run";
  EXPECT_EQ(svc_.RequestsTo("POST", kDispatch).size(), 1u) << r->out;
}

}  // namespace
}  // namespace cindral::testing
