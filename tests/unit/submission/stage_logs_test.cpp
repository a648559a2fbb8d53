/*
 * Tests StageLogDownloader and its naming helpers against a FakeService. It checks that file names
 * are cleaned of unsafe characters and capped in length, and that folders stay under the job's log
 * folder. It checks that polling waits ten seconds after each 204 reply. It also checks the Start
 * and WaitForAll pair, which runs up to kParallel downloads at once and waits for them all. The
 * fixture swaps httpclient's sleeper so that waits are recorded, or held at a gate, instead of
 * slept. The sleeper's return value tells the client whether to go on, and each test's temporary
 * directory is removed afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/waitgroup.h"
#include "pkg/errs/errs.h"
#include "pkg/taskstagemanager/stage_logs.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::taskstagemanager {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

// A stage with only a name and a retry number, which is all the name helpers read.
TaskStage Named(std::string name, std::int64_t retry = 0) {
  TaskStage s;
  s.Name = std::move(name);
  s.RetryNumber = retry;
  return s;
}

TEST(StageLogNames, NamesBecomeSafeFileNames) {
  const std::string long_name(300, 'n');
  struct Case {
    TaskStage stage;
    std::string want;
  };
  // In these cases each of : / < > , " * ? and backslash becomes -. A ] is removed together with
  // an _ directly before it, while | % _ survive when no ] follows. Names are cut to 255
  // characters, and a retry adds -retry-N after the cut.
  const Case cases[] = {
      {Named("Run: a/b"), "Run- a-b"},
      {Named("Run: a/b", 2), "Run- a-b-retry-2"},
      {Named("Step [x]]"), "Step [x"},
      {Named("a_]b"), "ab"},
      {Named("a|b%c_d"), "a|b%c_d"},  // no "]": the pattern leaves them
      {Named(R"(<x>,"y"*?\z)"), "-x---y----z"},
      {Named(long_name), std::string(255, 'n')},
      {Named(long_name, 1), std::string(255, 'n') + "-retry-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(StageLogFileName(c.stage), c.want) << c.stage.Name;
}

// A scenario stage's folder ignores Task, and other types use tasks/<Task>. A task or job id that
// is empty, a dot entry or holds a separator yields no folder.
TEST(StageLogNames, FoldersStayInsideTheJobsLogFolder) {
  TaskStage scenario = Named("x");
  scenario.Type = "scenario";
  scenario.Task = "../anything";  // not used for scenario stages
  EXPECT_EQ(StageLogFolder("/t/logs", "job1", scenario).value_or("?"), "/t/logs/job1/scenarios");
  TaskStage prerun = Named("x");
  prerun.Type = "prerun";
  prerun.Task = "T";
  EXPECT_EQ(StageLogFolder("/t/logs", "job1", prerun).value_or("?"), "/t/logs/job1/tasks/T");
  for (const char* bad : {"../escape", "", ".", "..", "a/b", "a\\b"}) {
    prerun.Task = bad;
    EXPECT_FALSE(StageLogFolder("/t/logs", "job1", prerun)) << bad;
  }
  prerun.Task = "T";
  EXPECT_FALSE(StageLogFolder("/t/logs", "..", prerun));
}

class StageLogDownloadTest : public testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, hence tmpl.data(). The recording sleeper never actually
  // waits; it only reports whether the context is still live.
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    std::string tmpl = (fs::temp_directory_path() / "stagelogs-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    httpclient::SetSleeper([this](const core::Context& ctx, std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      return !ctx.Done();
    });
  }
  void TearDown() override {
    // Resetting the sleeper and closing idle connections keeps one test's hooks and open
    // connections from reaching the next.
    httpclient::SetSleeper(nullptr);
    httpclient::CloseIdleConnections();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Counts only the 10000 ms waits, the poll interval after a reply without a log.
  int TenSecondWaits() {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(waits_.begin(), waits_.end(), std::chrono::milliseconds(10000)));
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> FilesUnder(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Each call makes a fresh downloader and a progress bar with no known maximum (-1), and writes
  // under dir_/logs for job1.
  errs::error Download(const TaskStage& stage) {
    StageLogDownloader d(logger_, th_, httpclient::GetRetriableClient(std::chrono::seconds(60)), "prod");
    terminal::Progress bar = th_.CreateProgress(-1, "Running Job");
    return d.DownloadStageLogs(core::Context(), "user", "key", bar, stage, (dir_ / "logs").string(), "job1",
                               svc_.BaseURL() + "/logistics");
  }
  static TaskStage Scenario(std::string id, std::string name) {
    TaskStage s = Named(std::move(name));
    s.ID = std::move(id);
    s.Task = "T";
    s.Type = "scenario";
    s.Status = "completed";
    s.Link = "l";
    return s;
  }

  fakeservice::FakeService svc_;
  fs::path dir_;
  fakeservice::CaptureLogger logger_;
  terminal::TerminalHelper th_{&logger_, true};
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(StageLogDownloadTest, ALogThatIsNotReadyYetIsAskedForAgainTenSecondsLater) {
  // Two 204 replies and then a 200 mean three requests and two ten-second waits, and the name Run:
  // a/b is saved as Run- a-b.
  svc_.Set("GET", "/logistics/v2.0/stage/s1/logs",
           {Reply(204).Repeat(2), Reply(200, "line 1\nline 2\n").Type("text/plain")});
  errs::error e = Download(Scenario("s1", "Run: a/b"));
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(Read(dir_ / "logs/job1/scenarios/Run- a-b"), "line 1\nline 2\n");
  EXPECT_EQ(TenSecondWaits(), 2);
  auto seen = svc_.RequestsTo("GET", "/logistics/v2.0/stage/s1/logs");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("user"), std::string("key")));
  EXPECT_TRUE(logger_.Has(lumber::Level::kDebug,
                          "Retrying to poll stage logs details for stage name: Run: a/b, type: scenario, status: completed"));
}

TEST_F(StageLogDownloadTest, FiftyRepliesWithoutALogGiveUpAfterFortyNineWaits) {
  // Gives 50 requests with 49 waits between them, then an ERR:HTTP:HOST error naming the logistics
  // URL and environment, and no file is written.
  svc_.Set("GET", "/logistics/v2.0/stage/s1/logs", Reply(204).Forever());
  errs::error e = Download(Scenario("s1", "Run"));
  ASSERT_TRUE(e);
  EXPECT_EQ(errs::CodeOf(e), "ERR:HTTP:HOST");
  EXPECT_NE(e.Text().find("Facing problem in connecting with LOGISTICS_HOST :: " + svc_.BaseURL() + "/logistics - prod"),
            std::string::npos)
      << e.Text();
  EXPECT_EQ(svc_.RequestsTo("GET", "/logistics/v2.0/stage/s1/logs").size(), 50u);
  EXPECT_EQ(TenSecondWaits(), 49);
  EXPECT_TRUE(FilesUnder(dir_).empty());
}

TEST_F(StageLogDownloadTest, OnlyAWholeOkReplyBecomesALog) {
  const std::string body = "0123456789 the rest of the log";
  // The first reply is cut after 10 bytes, so the log is asked for again. A 404 is not retried and
  // returns an error carrying the status.
  svc_.Set("GET", "/logistics/v2.0/stage/cut/logs", {Reply(200, body).Truncate(10), Reply(200, body)});
  ASSERT_FALSE(Download(Scenario("cut", "Cut")));
  EXPECT_EQ(Read(dir_ / "logs/job1/scenarios/Cut"), body);
  EXPECT_EQ(svc_.RequestsTo("GET", "/logistics/v2.0/stage/cut/logs").size(), 2u);

  svc_.Set("GET", "/logistics/v2.0/stage/gone/logs", Reply(404, "<html>not found</html>"));
  errs::error e = Download(Scenario("gone", "Gone"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("404"), std::string::npos) << e.Text();
  EXPECT_EQ(svc_.RequestsTo("GET", "/logistics/v2.0/stage/gone/logs").size(), 1u);

  EXPECT_EQ(FilesUnder(dir_), std::vector<std::string>{"logs/job1/scenarios/Cut"}) << "no partial or error page kept";
}

TEST_F(StageLogDownloadTest, AStageNamingAPlaceOutsideItsFolderGetsNoLogAndNoRequest) {
  // Both stages are refused before any request is made: a prerun whose task starts with ../ and a
  // scenario named "..". Changing only the task to T1 lets the same stage download.
  svc_.Set("GET", "/logistics/v2.0/stage/*", Reply(200, "log"));
  TaskStage escape = Scenario("s1", "Setup");
  escape.Type = "prerun";
  escape.Task = "../escape";
  EXPECT_TRUE(Download(escape));
  TaskStage dots = Scenario("s2", "..");
  EXPECT_TRUE(Download(dots));
  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_TRUE(FilesUnder(dir_).empty());

  TaskStage ok = escape;
  ok.Task = "T1";
  ASSERT_FALSE(Download(ok));
  EXPECT_EQ(FilesUnder(dir_), std::vector<std::string>{"logs/job1/tasks/T1/Setup"});
}

// More downloads than run at once, each told once that its log is not there
// yet and held in that wait until the test lets it go (or the run ends).
class StartedDownloadsTest : public StageLogDownloadTest {
 protected:
  // Four more stages than kParallel, so four must wait in the queue behind the downloads in
  // flight.
  static constexpr int kStages = static_cast<int>(StageLogDownloader::kParallel) + 4;

  void SetUp() override {
    StageLogDownloadTest::SetUp();
    // Each stage's first reply is 204, so every download reaches this gate once. The gate counts
    // each held download and blocks until open_ is set or the context's stop token fires.
    // Returning !ctx.Done() then tells a cancelled download to stop.
    httpclient::SetSleeper([this](const core::Context& ctx, std::chrono::milliseconds) {
      std::unique_lock lock(gate_mu_);
      ++held_;
      gate_cv_.notify_all();
      gate_cv_.wait(lock, ctx.StopToken(), [this] { return open_; });
      return !ctx.Done();
    });
    for (int i = 1; i <= kStages; ++i) {
      const std::string id = "s" + std::to_string(i);
      svc_.Set("GET", "/logistics/v2.0/stage/" + id + "/logs", {Reply(204), Reply(200, "log of " + id)});
    }
  }
  void TearDown() override {
    OpenGate();  // a test that failed half-way leaves no download at the gate
    StageLogDownloadTest::TearDown();
  }
  void StartAll(const core::Context& ctx) {
    for (int i = 1; i <= kStages; ++i) {
      const std::string id = "s" + std::to_string(i);
      downloader_.Start(group_, ctx, "user", "key", bar_, Scenario(id, "Run " + id), (dir_ / "logs").string(), "job1",
                        svc_.BaseURL() + "/logistics");
    }
    // Every download in flight waits at the gate; the rest are queued.
    std::unique_lock lock(gate_mu_);
    // Waits up to 60 s for exactly kParallel downloads to be held, which shows the limit holds
    // before the test goes on.
    EXPECT_TRUE(gate_cv_.wait_for(lock, std::chrono::seconds(60),
                                  [this] { return held_ == static_cast<int>(StageLogDownloader::kParallel); }));
  }
  void OpenGate() {
    std::lock_guard lock(gate_mu_);
    open_ = true;
    gate_cv_.notify_all();
  }
  // An empty text matches every line at the given level.
  int Logged(lumber::Level level, const std::string& text) const {
    auto lines = logger_.Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.first == level && l.second.find(text) != std::string::npos;
    }));
  }

  std::mutex gate_mu_;
  std::condition_variable_any gate_cv_;
  int held_ = 0;
  bool open_ = false;
  core::WaitGroup group_;
  terminal::Progress bar_ = th_.CreateProgress(-1, "Running Job");
  StageLogDownloader downloader_{logger_, th_, httpclient::GetRetriableClient(std::chrono::seconds(60)), "prod"};
};

TEST_F(StartedDownloadsTest, TheRunsNormalEndWaitsForEveryLogSayingSoOnce) {
  StartAll(core::Background());
  // The gate opens only after WaitForAll has logged its waiting line, so that line is written
  // while downloads are still pending.
  std::thread opener([this] {
    while (Logged(lumber::Level::kInfo, "Waiting for") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    OpenGate();
  });
  downloader_.WaitForAll(core::Background());
  opener.join();
  EXPECT_EQ(Logged(lumber::Level::kInfo, "Waiting for"), 1);
  EXPECT_TRUE(logger_.Has(lumber::Level::kInfo, "Waiting for " + std::to_string(kStages) + " stage logs..."));
  for (int i = 1; i <= kStages; ++i) {
    const std::string id = "s" + std::to_string(i);
    EXPECT_EQ(Read(dir_ / "logs/job1/scenarios" / ("Run " + id)), "log of " + id);
  }
  EXPECT_EQ(Logged(lumber::Level::kError, ""), 0);
  EXPECT_TRUE(group_.WaitFor(std::chrono::seconds(60)));

  // A second WaitForAll, with nothing pending, logs nothing new.
  downloader_.WaitForAll(core::Background());
  EXPECT_EQ(Logged(lumber::Level::kInfo, "Waiting for"), 1) << "nothing left, nothing said";
}

TEST_F(StartedDownloadsTest, AnInterruptEndsTheWaitAndReportsEveryUnfinishedDownloadQueuedOnesToo) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  StartAll(ctx);
  // Cancels while kParallel downloads sit at the gate. All kStages downloads report the cancel
  // error, only the in-flight ones made a request, and no file is saved.
  cancel();
  downloader_.WaitForAll(ctx);
  EXPECT_TRUE(group_.WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(Logged(lumber::Level::kError, "Unable to download stage logs: context canceled"), kStages);
  EXPECT_EQ(svc_.Requests().size(), StageLogDownloader::kParallel) << "queued downloads never ask";
  EXPECT_TRUE(FilesUnder(dir_ / "logs/job1/scenarios").empty());
}

}  // namespace
}  // namespace cindral::taskstagemanager
