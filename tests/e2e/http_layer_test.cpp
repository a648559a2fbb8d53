// The HTTP layer of the local servers through `cindral serve`: slow clients and
// long requests do not stop the health check, a chunked body has the same
// limit as any other, a POST without any length has an empty body, and a long
// run of analyses leaves the server's memory where it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_http_support.h"
#include "serve_support.h"
#include "support/faketool.h"
#include "support/files.h"
#include "support/slow_build.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HttpLayerTest : public ServeTestBase {};

TEST_F(HttpLayerTest, HealthAnswersWhileClientsTrickleAndLongRequestsRun) {
  // Eight environment scans of a few seconds each: long work in flight.
  svc_.Set("GET", "/tovald/v1.0/asset-version/taskwell-java",
           fakeservice::Reply(200, R"({"name":"taskwell-java","min":"1.0.0","max":"3.0.0"})"));
  testsupport::FakeTools tools;
  tools.Add("java", "case \"$3\" in\n  -scan) sleep 4; printf '{}' > \"$5\";;\nesac");
  fs::copy_file(fs::path(CINDRAL_FIXTURES) / "discovery" / "v3_maven" / "pom.xml", project() / "pom.xml");
  testsupport::WriteFile(project() / "taskwell-java-3.0.0.jar", "PK engine");
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();

  std::vector<std::jthread> scans;
  std::atomic<int> scanned{0};
  for (int i = 0; i < 8; ++i) {
    scans.emplace_back([&] {
      auto cli = serve.Client();
      cli.set_read_timeout(testsupport::Widened(120s));
      // Scans side by side may fail on each other's file; an answer is what counts.
      if (auto r = cli.Get("/v1/env"); r) ++scanned;
    });
  }
  // Clients that send their header one byte every 3 s.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConnection>(serve.Port()));
    ASSERT_TRUE(slow.back()->Open());
  }
  const std::string header = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.Port()) + "\r\n\r\n";
  std::atomic<bool> trickling{true};
  std::jthread trickle([&] {
    for (std::size_t at = 0; at < header.size() && trickling; ++at) {
      for (auto& c : slow) c->Send(header.substr(at, 1));
      for (int i = 0; i < 30 && trickling; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return tools.Calls().size() >= 1; }, testsupport::Widened(10s)));

  for (int i = 0; i < 5; ++i) {
    auto cli = serve.Client();
    cli.set_connection_timeout(testsupport::Widened(1s));
    cli.set_read_timeout(testsupport::Widened(1s));
    const auto start = Clock::now();
    auto r = cli.Get("/health");
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r) << "attempt " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(took, testsupport::Widened(1s)) << "attempt " << i;
    std::this_thread::sleep_for(500ms);
  }
  trickling = false;
  trickle.join();
  scans.clear();
  EXPECT_EQ(scanned.load(), 8);
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(HttpLayerTest, AChunkedBodyHasTheSameLimitAsAnyOther) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  RawConnection c(serve.Port());
  ASSERT_TRUE(c.Open());
  // 100 MiB in pieces of 1 MiB, until the server stops taking them.
  const std::string reply = c.SendReading(
      "POST /v1/filter HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.Port()) +
          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
      "100000\r\n" + std::string(1 << 20, ' ') + "\r\n", 100, "0\r\n\r\n", testsupport::Widened(60s));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 413") << reply.substr(0, 200);
  EXPECT_LT(StatusBytes(serve.Child().Pid(), "VmHWM:"), PeakBoundBytes(128 * 1024));
  // The server goes on.
  auto r = serve.Client().Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(HttpLayerTest, APostWithoutAnyLengthHasAnEmptyBody) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(serve.Port()) + "\r\n";
  struct Case {
    std::string path;
    std::string status_line;
  };
  const Case cases[] = {{"/health", "HTTP/1.1 404"}, {"/v1/filter", "HTTP/1.1 400"}};
  for (const auto& k : cases) {
    RawConnection c(serve.Port());
    ASSERT_TRUE(c.Open());
    const auto start = Clock::now();
    ASSERT_TRUE(c.Send("POST " + k.path + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
    const std::string reply = c.ReadAll(testsupport::Widened(5s));
    EXPECT_LT(Clock::now() - start, testsupport::Widened(2s)) << k.path;
    EXPECT_EQ(reply.substr(0, 12), k.status_line) << k.path << ": " << reply;
  }
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(HttpLayerTest, AnalysesLeaveTheServersMemoryWhereItWas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' quarantine and shadow memory move the resident size on their own";
#endif
  testsupport::WriteFile(project() / "README.md", "# shop\n");
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  auto cli = serve.Client();
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  // After the first analyses the server holds what it keeps; the rest must
  // not add to it. What a leak or a kept free block costs per analysis shows
  // over these many, which a loaded 2-core machine still runs in time.
  constexpr int kSettled = 200, kAnalyses = 1000;
  long settled = 0;
  // Every request names a long proxy of its own, as a dashboard changing it
  // would: a copy of it kept per request adds up to megabytes.
  const std::string padding(2000, 'p');
  for (int i = 0; i < kAnalyses; ++i) {
    const std::string body = R"({"localHTTPProxy":"http://proxy-)" + std::to_string(i) + "-" + padding + R"(.example:3128"})";
    auto r = cli.Post("/v1/analyze", body, "application/json");
    ASSERT_TRUE(r) << "request " << i;
    // A project without code: the analysis answers what it found.
    ASSERT_NE(r->body.find("\"language\""), std::string::npos) << r->body;
    if (i == kSettled - 1) settled = StatusBytes(serve.Child().Pid(), "VmRSS:");
  }
  const long after_all = StatusBytes(serve.Child().Pid(), "VmRSS:");
  EXPECT_LT(after_all - settled, 2l << 20) << "after " << kSettled << ": " << settled << ", after " << kAnalyses
                                           << ": " << after_all;
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

}  // namespace
}  // namespace cindral::testing
