// Many analyses at once through one `cindral serve`, as a dashboard with
// several tabs or a retrying script sends them: the server survives them all,
// round after round, and its threads stay bounded while they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "serve_support.h"
#include "support/faketool.h"
#include "support/files.h"
#include "support/slow_build.h"

namespace cindral::testing {
namespace {

using namespace std::chrono_literals;

// The "Threads:" figure of /proc/<pid>/status; 0 once the process is gone.
int ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

class ConcurrentAnalysesTest : public ServeTestBase {
 protected:
  void SetUp() override {
    ServeTestBase::SetUp();
    tools_.Add("node", "printf 'v20.11.1\\n'");
    tools_.Add("npm", "printf '10.2.4\\n'");
  }

  // A JavaScript project of two files whose code names `urls` hosts.
  void WriteProject(int urls) {
    testsupport::WriteFile(project() / "package.json", R"({"name":"x","devDependencies":{"jest":"29"}})");
    std::string links;
    for (int i = 0; i < urls; ++i) {
      links += "const u" + std::to_string(i) + " = \"http://host" + std::to_string(i) + ".example/page\";\n";
    }
    testsupport::WriteFile(project() / "src/links.js", links);
  }

  // n analyses sent at the same moment, each on its own connection: the
  // status and body of each reply ("" for none).
  static std::vector<std::string> AnalyzeAtOnce(const ServeProcess& serve, int n) {
    std::vector<std::string> replies(static_cast<std::size_t>(n));
    std::latch ready(n);
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < n; ++i) {
        clients.emplace_back([&, i] {
          auto cli = serve.Client();
          cli.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(testsupport::Widened(120s)));
          ready.arrive_and_wait();
          if (auto r = cli.Post("/v1/analyze", "{}", "application/json")) {
            replies[static_cast<std::size_t>(i)] = std::to_string(r->status) + " " + r->body;
          }
        });
      }
    }
    return replies;
  }

  // The server still answers its health check.
  static bool Healthy(const ServeProcess& serve) {
    auto r = serve.Client().Get("/health");
    return r && r->status == 200;
  }

  testsupport::FakeTools tools_;
};

// Each analysis checks every host of the project on the stand-in; running
// side by side changes nothing in what they answer.
TEST_F(ConcurrentAnalysesTest, EightAtOnceRoundAfterRoundLeaveTheServerUp) {
  // Every host check is answered at once with a list where a record belongs,
  // so each one is tried again after short waits.
  svc_.Set("GET", "/reception/api/verifyURLs", fakeservice::Reply(200, R"({"data":[]})").Forever());
  WriteProject(300);
  ServeProcess serve(svc_, project(), home(), {.wait_scale = "0.01"});
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const std::string alone = AnalyzeAtOnce(serve, 1).at(0);
  ASSERT_FALSE(alone.empty()) << serve.Child().OutputSoFar();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(AnalyzeAtOnce(serve, 8), std::vector<std::string>(8, alone));
    ASSERT_FALSE(serve.Ended()) << serve.Child().OutputSoFar();
    ASSERT_TRUE(Healthy(serve)) << serve.Child().OutputSoFar();
  }
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(ConcurrentAnalysesTest, ThirtyTwoAtOnceKeepTheServersThreadsBounded) {
  svc_.Set("GET", "/reception/api/verifyURLs",
           fakeservice::Reply(200, R"({"status":"success","data":{"analyzed":[]}})").Forever());
  WriteProject(300);
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const std::string alone = AnalyzeAtOnce(serve, 1).at(0);
  ASSERT_FALSE(alone.empty()) << serve.Child().OutputSoFar();
  const pid_t pid = serve.Child().Pid();
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::vector<std::string> replies;
  {
    std::jthread sampler([&] {
      while (!done) {
        most = std::max(most.load(), ThreadsOf(pid));
        std::this_thread::sleep_for(5ms);
      }
    });
    replies = AnalyzeAtOnce(serve, 32);
    done = true;
  }
  EXPECT_EQ(replies, std::vector<std::string>(32, alone));
  // The host checks of all analyses share one bound in the process.
  EXPECT_LT(most.load(), 300);
  EXPECT_EQ(svc_.RequestsTo("GET", "/reception/api/verifyURLs").size(), 33u * 300u);
  ASSERT_FALSE(serve.Ended()) << serve.Child().OutputSoFar();
  ASSERT_TRUE(Healthy(serve)) << serve.Child().OutputSoFar();
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

}  // namespace
}  // namespace cindral::testing
