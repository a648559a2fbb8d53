// A whole job through the built binary against a stand-in that misbehaves:
// a flood of stage events, an event line without end, a job record that cannot
// be read, a refused report link, a quick service that ends a --no-track run
// at once, and a console that is a terminal. In every case no signed link's
// signature (nor the access key) reaches the console or the log file.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "fakeservice/fakeservice.h"
#include "support/child_process.h"
#include "support/files.h"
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
using fakeservice::StreamEvent;
using nlohmann::ordered_json;
using testsupport::ReadFile;
using namespace std::chrono_literals;

constexpr const char* kJob = "8a6e0f5c-2b1d-4e7a-9c3f-5d2b7e9a1c04";
const std::string kJobRoute = std::string("/tovald/v1.0/job/") + kJob;
constexpr const char* kStream = "/api/v1/sse/cindral";
constexpr const char* kKey = "e2e-key-7f3a";

std::string Update(const std::string& status) { return ordered_json{{"jobId", kJob}, {"status", status}}.dump(); }

// What a run left: exit code, output, the highest thread count seen and the
// peak resident set.
struct Watched {
  RunResult run;
  int most_threads = 0;
  long peak_rss_kib = 0;
  bool timed_out = false;  // killed at the limit Run was given
};

int ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

class RoadFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartDemo(svc_, dir_.path() / "home", project_));
    // Signed links everywhere a signature could leak from.
    svc_.Set("POST", "/reception/api/init",
             Reply(200, ordered_json{{"jobId", kJob},
                                     {"code", "{{base_url}}/blob/code/x.zip?sv=1&sig=UPLOADSIG"},
                                     {"config", "{{base_url}}/blob/config/x.yaml?sv=1&sig=UPLOADSIG"},
                                     {"git_diff", "{{base_url}}/blob/git/x.json?sv=1&sig=GITSIG"},
                                     {"blobName", "x.zip"},
                                     {"storage_type", "S3"}}
                                .dump())
                 .Forever());
  }

  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {CINDRAL_BINARY, "-u", "e2e-user", "-k", kKey, "-t", "project"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::map<std::string, std::string> Env(const std::string& scale) const {
    return testsupport::StandInEnv((dir_.path() / "home").string(), svc_.BaseURL(), scale);
  }
  // Runs the binary, watching its thread count while it runs; with a limit,
  // a run still going then is killed.
  Watched Run(std::vector<std::string> extra, const std::string& scale,
              std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    fs::remove(dir_.path() / "cindral-cli.log");
    ChildProcess child(Args(std::move(extra)), dir_.path().string(), Env(scale));
    Watched w;
    std::atomic<bool> over{false};
    std::jthread watcher([&] {
      while (!over.load()) {
        w.most_threads = std::max(w.most_threads, ThreadsOf(child.Pid()));
        std::this_thread::sleep_for(5ms);
      }
    });
    if (limit && !child.WaitFor(*limit)) {
      w.timed_out = true;
      child.Signal(SIGKILL);
    }
    w.run = child.Wait();
    over = true;
    watcher.join();
    w.peak_rss_kib = child.PeakRSSKiB();
    RecordProperty("most_threads", w.most_threads);
    RecordProperty("peak_rss_kib", static_cast<int>(w.peak_rss_kib));
    return w;
  }
  // What the client holds in this build when it only prints its help: where
  // a sanitizer build's memory bounds start (testsupport::MemoryBound).
  long IdleRSSKiB() const { return IdlePeakRSSKiB(CINDRAL_BINARY, dir_.path().string(), Env("1")); }
  std::string LogFile() const { return ReadFile(dir_.path() / "cindral-cli.log"); }
  fs::path Result() const { return project_ / ".cindral" / "result.json"; }

  // No signature of any signed link and no access key, on the console or in the log.
  void ExpectNothingSecret(const std::string& out) {
    for (const std::string& text : {out, LogFile()}) {
      for (const char* secret : {"sig=", "UPLOADSIG", "GITSIG", "STAGESIG", "REPORTSIG", "Signature=", kKey}) {
        EXPECT_FALSE(Has(text, secret)) << secret;
      }
    }
  }

  testsupport::TempDir dir_{"cindral-faults"};
  fs::path project_ = dir_.path() / "project";
  fakeservice::FakeService svc_;
};

// A job of thousands of stage events with logs asked for: the downloads wait
// their turn instead of each taking a thread, and the job ends with its summary.
TEST_F(RoadFaultsTest, AFloodOfStagesKeepsFewThreads) {
  StreamEvent stages{"STAGE_UPDATED",
                     ordered_json{{"jobId", kJob},
                                  {"taskId", "task-1"},
                                  {"stageId", "s{{n}}"},
                                  {"stageType", "scenario"},
                                  {"status", "completed"},
                                  {"name", "stage {{n}}"},
                                  {"order", 1},
                                  {"link", "https://logs.example/s{{n}}?sv=1&sig=STAGESIG"},
                                  {"taskNumber", 1},
                                  {"started_at", "2026-01-05T10:00:00Z"},
                                  {"updated_at", "2026-01-05T10:00:04Z"}}
                         .dump()};
  stages.repeat = 5000;
  svc_.Set("GET", kStream,
           Reply::Stream({{"connection", "{}"}, {"JOB_UPDATED", Update("running")}, stages,
                          {"JOB_UPDATED", Update("completed"), 1s}},
                         StreamEnd::kHold)
               .Forever());
  // Each log takes a while, so downloads that each had a thread would pile up.
  svc_.Set("GET", "/logistics/v2.0/stage/*", Reply(200, "log").Type("text/plain").Delay(200ms).Forever());

  // Real waits: no fallback read may end the job before its stages are in.
  auto w = Run({"--download-logs"}, "1");
  ASSERT_EQ(w.run.exit_code, 0) << w.run.out.substr(0, 4000);
  EXPECT_TRUE(Has(w.run.out, "\n COMPLETED \n"));
  EXPECT_TRUE(Has(w.run.out, "✔ [1]  stage 1 (4s)"));
  EXPECT_TRUE(fs::exists(Result()));
  EXPECT_LT(w.most_threads, 100);
  EXPECT_LT(w.peak_rss_kib, testsupport::MemoryBound(256 * 1024, IdleRSSKiB()));
  EXPECT_FALSE(svc_.RequestsTo("GET", "/logistics/v2.0/stage/s1/logs").empty());
  ExpectNothingSecret(w.run.out);
}

// An event line that never ends: the stream counts as broken once the line
// passes the cap, the re-reads after the break bring the job's final status,
// and memory stays small.
TEST_F(RoadFaultsTest, AnEventLineWithoutEndBreaksTheStreamNotTheClient) {
  StreamEvent endless{"JOB_UPDATED", "", 50ms};
  endless.endless = true;
  svc_.Set("GET", kStream,
           Reply::Stream({{"connection", "{}"}, {"JOB_UPDATED", Update("running")}, endless}, StreamEnd::kHold)
               .Forever());
  // Real waits: the final status must come from the reads after the break,
  // long before the 30 s of silence would bring one.
  auto w = Run({}, "1");
  ASSERT_EQ(w.run.exit_code, 0) << w.run.out;
  EXPECT_TRUE(Has(w.run.out, "\n COMPLETED \n")) << w.run.out;
  EXPECT_TRUE(fs::exists(Result()));
  EXPECT_LT(w.peak_rss_kib, testsupport::MemoryBound(128 * 1024, IdleRSSKiB()));
  ExpectNothingSecret(w.run.out);
}

// The stream says the job ended, but its record cannot be read: the run reads
// it again (warning at the first failure, not at each) for at most the bound
// of 3 minutes, scaled here to 1.8 s, whatever the kind of failure; a read that
// never gets its reply is cut at the bound. It says what the summary lacks,
// shows the job link and ends as the event's status says. The job's tasks are
// unknown: the summary says so instead of 0 tasks, "result.json" has no task
// list, and the artefacts, which are asked for task by task, are named as not
// downloaded on the console and in the log file. A "failed" job known only
// from its event ends the run with a failure that says so, after the downloads.
TEST_F(RoadFaultsTest, AFinalRecordThatCannotBeReadLeavesTheEventsStatus) {
  struct Case {
    const char* name;
    Reply reply;
    const char* status;
    int exit_code;
    const char* shown;
  };
  const Case cases[] = {
      {"malformed JSON", Reply(200, R"({"status":"success","data":{"id":)"), "completed", 0, "\n COMPLETED \n"},
      {"undecodable record", Reply(200, R"({"status":"success","data":{"id":7}})"), "completed", 0,
       "\n COMPLETED \n"},
      {"endless body", Reply(200, R"({"status":"success",)").Endless(), "completed", 0, "\n COMPLETED \n"},
      {"server error", Reply(500, R"({"status":"failed"})"), "completed", 0, "\n COMPLETED \n"},
      {"body cut short", Reply(200, R"({"status":"success","data":{"id":"x","status":"completed"}})").Truncate(20),
       "completed", 0, "\n COMPLETED \n"},
      {"dropped connection", Reply(200, R"({"status":"success"})").Drop(), "completed", 0, "\n COMPLETED \n"},
      {"service that does not answer", Reply(200).Hang(), "completed", 0, "\n COMPLETED \n"},
      {"server error at a failed job", Reply(500, R"({"status":"failed"})"), "failed", 1,
       "Error: Job 8a6e0f5c-2b1d-4e7a-9c3f-5d2b7e9a1c04 ended failed; its tasks are unknown, as its final record "
       "could not be read.\n"},
  };
  // The rows of the summary as the console shows them without colours: every
  // value starts four places after the colon of the longest key.
  auto row = [](const std::string& key, const std::string& value) {
    return "    " + key + ":" + std::string(33 - key.size() + 4, ' ') + value + "\n";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    fs::remove(Result());
    svc_.Set("GET", kStream,
             Reply::Stream({{"connection", "{}"}, {"JOB_UPDATED", Update("running")},
                            {"JOB_UPDATED", Update(c.status), 50ms}},
                           StreamEnd::kHold)
                 .Forever());
    svc_.Set("GET", kJobRoute, Reply(c.reply).Forever());
    const auto start = std::chrono::steady_clock::now();
    auto w = Run({"--download-artifacts", "--download-logs", "--download-report"}, "0.01", 120s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(w.timed_out) << "still reading after 120 s\n" << w.run.out.substr(0, 4000);
    // The bound, the rest of the demonstration's run, and room for busy cores;
    // reads counted instead of time take 13 s here for a server error alone.
    EXPECT_LT(took, 1800ms + 9s) << w.run.out;
    EXPECT_EQ(w.run.exit_code, c.exit_code) << w.run.out;
    EXPECT_TRUE(Has(w.run.out, std::string("The final record of job ") + kJob +
                                   " could not be read within 1.8s: the summary lacks its tasks, test ids and "
                                   "test execution time. See the job at " +
                                   svc_.BaseURL() + "/cindral/task?jobId=" + kJob + "\n"))
        << w.run.out;
    EXPECT_TRUE(Has(w.run.out, c.shown)) << w.run.out;
    EXPECT_LE(Count(w.run.out, "Unable to read the final record of job"), 2u) << w.run.out;
    EXPECT_GE(svc_.RequestsTo("GET", kJobRoute).size(), 1u);
    EXPECT_FALSE(Has(w.run.out, "Unable to run any task")) << w.run.out;
    {
      for (const char* key :
           {"Test Execution Time", "Job Duration Time", "Total Tasks", "Cumulative Time Consumed", "Failed Tasks"}) {
        EXPECT_TRUE(Has(w.run.out, row(key, "unknown"))) << key << "\n" << w.run.out;
      }
      EXPECT_FALSE(Has(w.run.out, row("Total Tasks", "0"))) << w.run.out;
      const ordered_json result = ordered_json::parse(ReadFile(Result()), nullptr, false);
      ASSERT_TRUE(result.is_object()) << ReadFile(Result());
      EXPECT_TRUE(result["tasks"].is_null()) << result.dump();
      EXPECT_EQ(result["summary"]["total_tasks"], -1) << result.dump();
      EXPECT_EQ(result["summary"]["failed_tasks"], -1) << result.dump();
      EXPECT_EQ(result["summary"]["total_time"], -1) << result.dump();
      EXPECT_EQ(result["summary"]["status"], c.status) << result.dump();
      const std::vector<std::string> told = {
          "error", std::string("Artifacts of every task not downloaded (results): the tasks of job ") + kJob +
                       " are unknown, as its final record could not be read",
          "Error in downloading the job artifacts."};
      EXPECT_NE(LineWithAll(w.run.out, told), "") << w.run.out;
      EXPECT_NE(LineWithAll(LogFile(), told), "") << LogFile();
      EXPECT_FALSE(fs::exists(project_ / "artifacts" / "results")) << w.run.out;
      // What needs only the job, not its tasks, still comes.
      EXPECT_TRUE(Has(w.run.out, "Job report downloaded successfully")) << w.run.out;
    }
    ExpectNothingSecret(w.run.out);
  }
}

// A report whose only link would leave the report folder wrote nothing, so
// the run does not say the report was downloaded.
TEST_F(RoadFaultsTest, ARefusedReportLinkIsNoDownloadedReport) {
  svc_.Set("GET", std::string("/logistics/v1.0/report/") + kJob + "/download",
           Reply(200, R"({"status":"success","data":"{{base_url}}/reports/42/../../escape.html?sv=1&sig=REPORTSIG"})")
               .Forever());
  auto w = Run({"--download-report"}, "0.001");
  EXPECT_EQ(w.run.exit_code, 0) << w.run.out;
  EXPECT_TRUE(Has(w.run.out, "leaves the report folder")) << w.run.out;
  EXPECT_TRUE(Has(w.run.out, "Error in downloading the job report.")) << w.run.out;
  EXPECT_FALSE(Has(w.run.out, "Job report downloaded successfully")) << w.run.out;
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.html"));
  ExpectNothingSecret(w.run.out);
}

// A --no-track run against a quick service ends right after dispatch; the
// git facts upload, which is not part of the run, still gets its time.
TEST_F(RoadFaultsTest, NoTrackRunsStillDeliverTheGitFacts) {
  if (RunProgram({"/usr/bin/env", "git", "--version"}).exit_code != 0) GTEST_SKIP() << "git is not installed";
  // The run's working folder is a repository with one commit.
  const std::string d = dir_.path().string();
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"/usr/bin/env", "git", "init", "-q", d},
           {"/usr/bin/env", "git", "-C", d, "-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q",
            "--allow-empty", "-m", "first"}}) {
    ASSERT_EQ(RunProgram(cmd).exit_code, 0);
  }
  constexpr int kRuns = 20;
  for (int i = 1; i <= kRuns; ++i) {
    SCOPED_TRACE(i);
    // Real waits: the upload's time is 10 s on the run's clock.
    auto w = Run({"--no-track"}, "1");
    ASSERT_EQ(w.run.exit_code, 0) << w.run.out;
    EXPECT_EQ(svc_.RequestsTo("PUT", "/blob/git/x.json").size(), static_cast<size_t>(i)) << LogFile();
    EXPECT_FALSE(Has(LogFile(), "context canceled")) << LogFile();
    ExpectNothingSecret(w.run.out);
  }
}

// The screen a terminal shows for bytes written to it: carriage returns,
// line feeds, "erase line", other escape sequences ignored, UTF-8 characters
// one cell each.
std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> lines;
  std::vector<std::string> cells;
  size_t col = 0;
  auto commit = [&] {
    std::string line;
    for (const auto& c : cells) line += c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
    cells.clear();
    col = 0;
  };
  for (size_t i = 0; i < bytes.size();) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b == '\r') {
      col = 0;
      ++i;
    } else if (b == '\n') {
      commit();
      ++i;
    } else if (b == 0x1b) {
      size_t j = i + 1;
      if (j < bytes.size() && bytes[j] == '[') {
        ++j;
        while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
        if (bytes.compare(i, j - i + 1, "\x1b[2K") == 0) cells.assign(cells.size(), " ");
        i = j + 1;
      } else {
        i = j;
      }
    } else {
      size_t len = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
      std::string cell = bytes.substr(i, len);
      if (col < cells.size()) cells[col] = cell;
      else cells.push_back(cell);
      ++col;
      i += len;
    }
  }
  if (!cells.empty()) commit();
  return lines;
}

// On a terminal (no CI), spinners and bars redraw a line in place; text logged
// meanwhile clears that line first, so no frame is ever left joined to text.
TEST_F(RoadFaultsTest, OnATerminalNoSpinnerFrameIsLeftInTheText) {
  int master = -1;
  struct winsize size {};
  size.ws_col = 200;
  size.ws_row = 50;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto env = Env("1");
    env["CI!"] = "";
    env["TERM"] = "xterm";
    env["NO_COLOR!"] = "";
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    for (const auto& [k, v] : env) {
      if (k.back() == '!') unsetenv(k.substr(0, k.size() - 1).c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    auto args = Args({"--download-logs", "--download-artifacts", "--download-report", "--exclude-external-binaries"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string bytes;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n <= 0) break;  // EIO once the child has gone
    bytes.append(buf.data(), static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bytes;
  ASSERT_TRUE(Has(bytes, "Downloading artifacts")) << bytes;
  const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  ASSERT_TRUE(std::any_of(std::begin(frames), std::end(frames), [&](const char* f) { return Has(bytes, f); }))
      << "no frame was drawn at all";
  for (const auto& line : Screen(bytes)) {
    for (const char* f : frames) EXPECT_FALSE(Has(line, f)) << line;
  }
  ExpectNothingSecret(bytes);
}

}  // namespace
}  // namespace cindral::testing
