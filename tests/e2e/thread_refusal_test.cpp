// The built binary on a system that refuses new threads: the preloaded
// tests/support/thread_refusal.cpp lets N thread starts through, then refuses
// every further one with EAGAIN, as the system does when the address space or
// a container's process limit runs out. A whole run, serve and web are each
// swept over every N from 0 up to the starts the command makes (counted by the
// same library, so the sweep follows the code), a few rounds side by side.
// None may end by a signal ("terminate called" and exit 134) or never end; each
// ends as it promises: a run with 1 and a clear error, its archive and secrets
// file removed and its job aborted once it exists, or, where the refused work
// ran where it was, as a whole run; a server that cannot start with 1 and the
// reason, one that runs with a 503 and the reason for work that gets no
// thread, and with 0 on Ctrl-C.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "fakeservice/fakeservice.h"
#include "serve_support.h"
#include "support/child_process.h"
#include "support/prerun_replies.h"
#include "support/run_env.h"
#include "support/slow_build.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "web_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRefused = "cannot start a thread for ";
constexpr const char* kRunJob = "8a6e0f5c-2b1d-4e7a-9c3f-5d2b7e9a1c04";
// Rounds side by side: each is mostly waiting on its child, and the suite
// runs other tests beside these.
constexpr long kSideBySide = 2;
// A round that takes longer has hung: a run takes about a second.
constexpr auto kRoundLimit = testsupport::Widened(std::chrono::seconds(60));

// What the library counted in a round: threads started, starts refused.
struct Starts {
  long started = -1;
  long refused = -1;
};

Starts ReadStarts(const fs::path& file) {
  Starts s;
  std::ifstream in(file);
  in >> s.started >> s.refused;
  return s;
}

// The environment that preloads the library: at most limit starts (none
// refused when limit < 0), the counts kept in count.
std::map<std::string, std::string> Refusing(long limit, const fs::path& count) {
  std::map<std::string, std::string> env = {{"LD_PRELOAD", THREAD_REFUSAL_LIBRARY},
                                            {"CINDRAL_TEST_THREAD_COUNT", count.string()}};
  if (limit >= 0) env["CINDRAL_TEST_THREAD_STARTS"] = std::to_string(limit);
  return env;
}

// The problems of a command's end: a signal, an uncaught exception.
std::string Crashed(const RunResult& r) {
  if (r.exit_code >= 128) return "ended by signal " + std::to_string(r.exit_code - 128) + "\n";
  if (r.out.find("terminate called") != std::string::npos) return "terminate called\n";
  return "";
}

// found, and when it holds anything, the end of the command's output.
std::string WithOutput(const std::string& found, const std::string& out) {
  if (found.empty()) return found;
  return found + out.substr(out.size() > 3000 ? out.size() - 3000 : 0) + "\n";
}

// Runs round(n) for every n in [0, rounds], a few at once; each returns what
// it found wrong ("" when nothing). The failures, one block per round.
std::string Sweep(long rounds, const std::function<std::string(long)>& round) {
  std::atomic<long> next{0};
  std::mutex mu;
  std::string failures;
  {
    std::vector<std::jthread> workers;
    for (long w = 0; w < kSideBySide; ++w) {
      workers.emplace_back([&] {
        for (long n; (n = next++) <= rounds;) {
          std::string found = round(n);
          if (found.empty()) continue;
          std::lock_guard lock(mu);
          failures += "--- " + std::to_string(n) + " starts allowed:\n" + found;
        }
      });
    }
  }
  return failures;
}

// ---- A whole run ----------------------------------------------------------

// One run of the demonstration, with a secrets file, against a stand-in of
// its own.
struct RunRound {
  explicit RunRound(long limit) {
    ok = StartDemo(svc, dir.path() / "home", project);
    svc.Set("GET", "/tovald/v1.0/featureflags",
            fakeservice::Reply(200, R"({"status":"success","data":["job-secret-file"]})").Forever());
    std::ofstream(dir.path() / "secrets.env") << "API_TOKEN=token-value\n";
    auto env = testsupport::StandInEnv((dir.path() / "home").string(), svc.BaseURL(), "0.01");
    env.merge(Refusing(limit, count));
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{CINDRAL_BINARY, "-u", "e2e-user", "-k", "e2e-key", "-t", "project",
                                 "--job-secret-file", "secrets.env"},
        dir.path().string(), env);
  }
  // Files of folder whose names start with prefix.
  static std::vector<std::string> Named(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
    }
    return out;
  }
  // What the run left that it should not have.
  std::string Leftovers() const {
    std::string out;
    for (const fs::path& folder : {dir.path(), project}) {
      for (const auto& name : Named(folder, "cindral-code-")) out += "archive left: " + name + "\n";
      if (fs::exists(folder / ".secrets")) out += "secrets file left in " + folder.string() + "\n";
    }
    return out;
  }

  testsupport::TempDir dir{"cindral-refused-run"};
  fs::path project = dir.path() / "project";
  fs::path count = dir.path() / "starts";
  fakeservice::FakeService svc;
  bool ok = false;
  std::unique_ptr<ChildProcess> child;
};

TEST(ThreadRefusalTest, ARunEndsWithOneItsFilesRemovedAndItsJobAbortedWheneverAThreadIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime must come first among the preloaded libraries";
#endif
  const std::string abortRoute = std::string("/orchestrator/v1.0/abort/") + kRunJob;
  long starts = 0;
  {
    RunRound all(-1);
    ASSERT_TRUE(all.ok);
    auto r = all.child->WaitFor(kRoundLimit);
    ASSERT_TRUE(r) << "the run did not end:\n" << all.child->OutputSoFar();
    ASSERT_EQ(r->exit_code, 0) << r->out;
    const Starts s = ReadStarts(all.count);
    ASSERT_GT(s.started, 10) << "the library counted no starts: is it preloaded?";
    ASSERT_EQ(s.refused, 0);
    starts = s.started;
  }

  std::atomic<int> aborted{0}, beforeTheJob{0};
  const std::string failures = Sweep(starts, [&](long n) -> std::string {
    RunRound round(n);
    if (!round.ok) return "the stand-in did not start\n";
    auto r = round.child->WaitFor(kRoundLimit);
    if (!r) return "the run did not end:\n" + round.child->OutputSoFar();
    std::string found = Crashed(*r) + round.Leftovers();
    const Starts s = ReadStarts(round.count);
    const bool jobMade = !round.svc.RequestsTo("POST", "/reception/api/init").empty();
    if (r->exit_code >= 128) {
      // Crashed said so.
    } else if (r->exit_code == 1) {
      if (!Has(r->out, kRefused)) found += "no reason given\n";
      if (s.refused == 0) found += "ended with 1 though no start was refused\n";
      if (jobMade && round.svc.RequestsTo("PUT", abortRoute).empty()) found += "the job was not aborted\n";
      if (jobMade) ++aborted;
      else ++beforeTheJob;
    } else if (r->exit_code == 0) {
      // Whatever was refused, the work ran where it was: the whole run.
      if (!Has(r->out, "\n COMPLETED \n") || !fs::exists(round.project / ".cindral" / "result.json")) {
        found += "ended with 0 without the job's summary\n";
      }
    } else {
      found += "exit code " + std::to_string(r->exit_code) + "\n";
    }
    return WithOutput(found, r->out);
  });
  EXPECT_EQ(failures, "");
  // The sweep reached both sides of the job's creation.
  EXPECT_GT(beforeTheJob.load(), 0);
  EXPECT_GT(aborted.load(), 0);
}

// ---- serve and web ----------------------------------------------------------

// One server command in a project of its own against a stand-in of its own;
// up: whether it came up (else it has ended).
struct ServerRound {
  ServerRound(bool web, long limit) {
    ok = svc.Start();
    testsupport::AnswerPreRunCalls(svc);
    svc.Set("POST", "/notify", fakeservice::Reply(200, "{}"));
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "project");
    auto env = Refusing(limit, count);
    if (web) {
      webp = std::make_unique<WebProcess>(svc, dir.path() / "project", dir.path() / "home", WebOptions{.env = env});
      port = webp->WaitServing();
    } else {
      serve = std::make_unique<ServeProcess>(svc, dir.path() / "project", dir.path() / "home",
                                             ServeOptions{.env = env});
      // A server that could not start says so in its notice too.
      const bool noticed = serve->WaitReady();
      const auto notices = svc.RequestsTo("POST", "/notify");
      port = noticed && notices[0].body == R"({"status":"ok"})" ? serve->Port() : 0;
    }
  }
  ChildProcess& Child() { return webp ? webp->Child() : serve->Child(); }
  // The origin the dashboard calls from, under the test seam.
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(svc.Port()); }

  testsupport::TempDir dir{"cindral-refused-server"};
  fs::path count = dir.path() / "starts";
  fakeservice::FakeService svc;
  bool ok = false;
  std::unique_ptr<WebProcess> webp;
  std::unique_ptr<ServeProcess> serve;
  int port = 0;
};

// A request whose work runs on a thread of the server's pool: answered, with
// a 503 and the reason when no thread could be had for it (refused).
std::string Answered(ServerRound& round, bool& refused) {
  auto cli = Client(round.port);
  auto r = cli.Get("/v1/fetchYaml", {{"Origin", round.Origin()}});
  if (!r) return "no reply to a request\n";
  refused = r->status == 503;
  if (refused) {
    std::string found;
    if (!Has(r->body, kRefused)) found += "a 503 without the reason: " + r->body + "\n";
    // The dashboard can read it.
    if (r->get_header_value("Access-Control-Allow-Origin") != round.Origin()) {
      found += "a 503 the dashboard cannot read\n";
    }
    return found;
  }
  return r->status == 200 ? "" : "status " + std::to_string(r->status) + ": " + r->body + "\n";
}

class ServerThreadRefusalTest : public ::testing::TestWithParam<bool> {};

TEST_P(ServerThreadRefusalTest, EndsWithOneAndTheReasonOrAnswersAndStopsOnCtrlC) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime must come first among the preloaded libraries";
#endif
  const bool web = GetParam();
  long starts = 0;
  {
    ServerRound all(web, -1);
    ASSERT_TRUE(all.ok);
    ASSERT_NE(all.port, 0) << all.Child().OutputSoFar();
    bool refused = false;
    EXPECT_EQ(Answered(all, refused), "");
    all.Child().Signal(SIGINT);
    auto r = all.Child().WaitFor(kRoundLimit);
    ASSERT_TRUE(r) << "it did not end on Ctrl-C:\n" << all.Child().OutputSoFar();
    EXPECT_EQ(r->exit_code, 0) << r->out;
    const Starts s = ReadStarts(all.count);
    ASSERT_GT(s.started, 5) << "the library counted no starts: is it preloaded?";
    ASSERT_EQ(s.refused, 0);
    starts = s.started;
  }

  std::atomic<int> up{0}, down{0}, refusedWork{0};
  const std::string failures = Sweep(starts, [&](long n) -> std::string {
    ServerRound round(web, n);
    if (!round.ok) return "the stand-in did not start\n";
    std::string found;
    std::string answer;
    if (round.port != 0) {
      bool refused = false;
      answer = Answered(round, refused);
      if (refused) ++refusedWork;
      round.Child().Signal(SIGINT);
    }
    auto r = round.Child().WaitFor(kRoundLimit);
    if (!r) return found + answer + "it did not end:\n" + round.Child().OutputSoFar();
    found += Crashed(*r);
    // A server that printed its address and was then refused the thread to
    // serve on (which start comes when shifts on a busy machine) has not
    // come up: it ends by itself with 1 and the reason.
    const bool up_then =
        round.port != 0 && !(answer == "no reply to a request\n" && r->exit_code == 1 && Has(r->out, kRefused));
    if (up_then) {
      ++up;
      found += answer;
    } else {
      ++down;
    }
    if (!up_then && (r->exit_code != 1 || !Has(r->out, kRefused))) {
      found += "did not come up, and did not end with 1 and the reason\n";
    }
    if (up_then && r->exit_code != 0 && r->exit_code < 128) {
      found += "exit code " + std::to_string(r->exit_code) + " on Ctrl-C\n";
    }
    return WithOutput(found, r->out);
  });
  EXPECT_EQ(failures, "");
  // The sweep reached both sides of the start, and work refused a thread.
  EXPECT_GT(down.load(), 0);
  EXPECT_GT(up.load(), 0);
  EXPECT_GT(refusedWork.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ServeAndWeb, ServerThreadRefusalTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Web" : "Serve"; });

}  // namespace
}  // namespace cindral::testing
