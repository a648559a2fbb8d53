// `cindral serve` and `cindral web` interrupted while analyses wait on a
// service that never answers their host checks: once the graceful stop has
// run out, the command says so and the process ends at once, with the checks
// still holding every slot of the process and more analyses queued behind them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "serve_support.h"
#include "support/faketool.h"
#include "support/files.h"
#include "web_support.h"

namespace cindral::testing {
namespace {

using namespace std::chrono_literals;

// Retry waits and the graceful stops shrink by this much in the command.
constexpr double kScale = 0.05;
constexpr const char* kScaleText = "0.05";

struct GraceCase {
  bool web;
  int analyses;
  std::chrono::milliseconds grace;  // unscaled
  const char* message;
  const char* logged;  // the last line in the log file, if the command logs one
};

void PrintTo(const GraceCase& c, std::ostream* os) {
  *os << (c.web ? "web" : "serve") << " with " << c.analyses << " analyses";
}

// A stand-in of its own for each case: the checks it holds stay held until it
// stops. A project with 300 hosts to check.
class HeldChecksTest : public ServeTestBase {
 protected:
  void SetUp() override {
    ServeTestBase::SetUp();
    tools_.Add("node", "printf 'v20.11.1\\n'");
    tools_.Add("npm", "printf '10.2.4\\n'");
    testsupport::WriteFile(project() / "package.json", R"({"name":"x","devDependencies":{"jest":"29"}})");
    std::string links;
    for (int i = 0; i < 300; ++i) {
      links += "const u" + std::to_string(i) + " = \"http://host" + std::to_string(i) + ".example/page\";\n";
    }
    testsupport::WriteFile(project() / "src/links.js", links);
  }

  // serve or web at the wait scale given, serving, with `analyses` analyses
  // waiting on host checks that never answer and holding every slot of the
  // process; its port, 0 when it failed to start.
  int StartHeld(bool web, const char* scale, int analyses) {
    svc_.Set("GET", "/reception/api/verifyURLs", fakeservice::Reply(200, "{}").Hang().Forever());
    int port = 0;
    if (web) {
      web_ = std::make_unique<WebProcess>(svc_, project(), home(), WebOptions{.wait_scale = scale});
      port = web_->WaitServing();
    } else {
      serve_ = std::make_unique<ServeProcess>(svc_, project(), home(), ServeOptions{.wait_scale = scale});
      port = serve_->WaitReady() ? serve_->Port() : 0;
    }
    if (port == 0) return 0;
    for (int i = 0; i < analyses; ++i) {
      clients_.emplace_back([port] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(600, 0);
        cli.Post("/v1/analyze", "{}", "application/json");
      });
    }
    const bool held = ChildProcess::WaitUntil(
        [&] { return svc_.RequestsTo("GET", "/reception/api/verifyURLs").size() >= 64; }, 60s);
    return held ? port : 0;
  }
  ChildProcess& Child() { return web_ ? web_->Child() : serve_->Child(); }
  // The clients end with their connections.
  void EndClients() { clients_.clear(); }

  testsupport::FakeTools tools_;
  std::unique_ptr<WebProcess> web_;
  std::unique_ptr<ServeProcess> serve_;
  std::vector<std::jthread> clients_;
};

class ServerGraceTest : public HeldChecksTest, public ::testing::WithParamInterface<GraceCase> {};

TEST_P(ServerGraceTest, AnInterruptedServerEndsOnceItsGraceIsOver) {
  const GraceCase& c = GetParam();
  ASSERT_NE(StartHeld(c.web, kScaleText, c.analyses), 0) << Child().OutputSoFar();
  ChildProcess& child = Child();

  const auto interrupted = std::chrono::steady_clock::now();
  child.Signal(SIGINT);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(c.grace * kScale) + 2s;
  auto end = child.WaitFor(limit);
  const auto took = std::chrono::steady_clock::now() - interrupted;
  if (!end) child.Signal(SIGKILL);
  EndClients();
  ASSERT_TRUE(end) << "still running " << limit.count() << " ms after the interrupt\n" << child.OutputSoFar();
  EXPECT_LE(took, testsupport::Widened(limit));
  EXPECT_EQ(end->exit_code, 1) << end->out;
  EXPECT_NE(end->out.find(c.message), std::string::npos) << end->out;
  // The log file was written out before the process ended.
  if (*c.logged) {
    EXPECT_NE(testsupport::ReadFile(project() / "cindral-cli.log").find(c.logged), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ServeAndWeb, ServerGraceTest,
    // web's server gives up after its own 5 s and the command ends with
    // that failure; serve's server has as long as the command.
    ::testing::Values(
        GraceCase{false, 2, 60s, "Error: graceful timeout exceeded. brutally killing the application", ""},
        GraceCase{false, 8, 60s, "Error: graceful timeout exceeded. brutally killing the application", ""},
        GraceCase{true, 2, 5s, "Error: context deadline exceeded",
                  "Failed to start server: context deadline exceeded"},
        GraceCase{true, 8, 5s, "Error: context deadline exceeded",
                  "Failed to start server: context deadline exceeded"}),
    [](const ::testing::TestParamInfo<GraceCase>& info) {
      return std::string(info.param.web ? "Web" : "Serve") + std::to_string(info.param.analyses) + "Analyses";
    });

// A second stop signal ends the command at once, whatever is left of its
// graceful stop (a minute for serve, 5 s for web at real waits): half a
// second after the first, or right behind it, before the command has taken
// the first (one stop each, of two kinds, so neither repeats the other).
class SecondStopSignalTest : public HeldChecksTest, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(SecondStopSignalTest, EndsTheServerAtOnce) {
  const auto [web, gap_ms] = GetParam();
  ASSERT_NE(StartHeld(web, "1", 2), 0) << Child().OutputSoFar();
  ChildProcess& child = Child();
  child.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  const auto again = std::chrono::steady_clock::now();
  child.Signal(SIGINT);
  auto end = child.WaitFor(testsupport::Widened(std::chrono::milliseconds(2000)));
  const auto took = std::chrono::steady_clock::now() - again;
  if (!end) child.Signal(SIGKILL);
  EndClients();
  ASSERT_TRUE(end) << "still running after the second signal\n" << child.OutputSoFar();
  EXPECT_LE(took, testsupport::Widened(std::chrono::milliseconds(2000)));
  EXPECT_EQ(end->exit_code, 1) << end->out;
  EXPECT_TRUE(end->out.find("Error: stopped at once by a second stop signal") != std::string::npos) << end->out;
}

INSTANTIATE_TEST_SUITE_P(ServeAndWeb, SecondStopSignalTest, ::testing::Combine(::testing::Bool(), ::testing::Values(500, 0)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Web" : "Serve") + "After" +
                                  std::to_string(std::get<1>(info.param)) + "ms";
                         });

// A stop signal while an idle server winds down after the first, a few
// milliseconds after it or one every 2 ms until the process ends, ends the
// command with a code, never by the signal's default action.
class StopWhileWindingDownTest : public ServeTestBase, public ::testing::WithParamInterface<bool> {};

TEST_P(StopWhileWindingDownTest, EndsWithACode) {
  svc_.Set("POST", "/notify", fakeservice::Reply(200, "{}").Forever());
  const bool web = GetParam();
  for (const int gap_ms : {0, 2, 4, 6, 8, 10, -1}) {
    SCOPED_TRACE(gap_ms < 0 ? std::string("a storm") : std::to_string(gap_ms) + " ms");
    svc_.ClearLog();  // the readiness notice of this round's server
    std::unique_ptr<WebProcess> webProcess;
    std::unique_ptr<ServeProcess> serveProcess;
    std::function<bool()> ended;
    if (web) {
      webProcess = std::make_unique<WebProcess>(svc_, project(), home());
      ASSERT_NE(webProcess->WaitServing(), 0) << webProcess->Child().OutputSoFar();
      ended = [&] { return webProcess->Ended(); };
    } else {
      serveProcess = std::make_unique<ServeProcess>(svc_, project(), home());
      ASSERT_TRUE(serveProcess->WaitReady()) << serveProcess->Child().OutputSoFar();
      ended = [&] { return serveProcess->Ended(); };
    }
    ChildProcess& child = web ? webProcess->Child() : serveProcess->Child();
    child.Signal(SIGINT);
    if (gap_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      child.Signal(SIGTERM);
    } else {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!ended() && std::chrono::steady_clock::now() < until) {
        child.Signal(SIGTERM);
        std::this_thread::sleep_for(2ms);
      }
    }
    auto end = child.WaitFor(testsupport::Widened(std::chrono::milliseconds(10000)));
    ASSERT_TRUE(end) << "still running\n" << child.OutputSoFar();
    EXPECT_TRUE(end->exit_code == 0 || end->exit_code == 1) << "ended with " << end->exit_code << "\n" << end->out;
  }
}

INSTANTIATE_TEST_SUITE_P(ServeAndWeb, StopWhileWindingDownTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Web" : "Serve"; });

}  // namespace
}  // namespace cindral::testing
