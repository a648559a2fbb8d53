// Proxy switching through the analyze endpoint while other threads make HTTP
// transfers and start children: the environment is changed and read under
// one lock, so (under the sanitizers) nothing races and nothing crashes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/execute/execute.h"
#include "pkg/server/server.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "support/scoped_env.h"
#include "support/sockets.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace cindral::server {
namespace {

// Both /v1/analyze POSTs and direct HTTP and child-process work are checked for complete success,
// so a transfer or child that fails while the proxy is being switched lowers a count and fails the
// test.
TEST(ProxyRaceTest, SwitchingWhileTransfersAndChildrenReadTheEnvironment) {
  fakeservice::FakeService svc;
  ASSERT_TRUE(svc.Start());
  svc.Set("POST", "/notify", fakeservice::Reply(200, "{}"));
  // Each of the 80 ping rounds expects a 200 from this reply, so the test relies on it answering
  // every request rather than a fixed number.
  svc.Set("GET", "/ping", fakeservice::Reply(200, "pong").Repeat(0));
  // The stand-in stays reachable whatever proxy is in force.
  testsupport::ScopedEnv no_proxy("NO_PROXY", "127.0.0.1,localhost"), no_proxy_lower("no_proxy", nullptr);
  // All four proxy variables are cleared for the test, so any proxy in force comes only from the
  // analyze requests.
  testsupport::ScopedEnv p1("http_proxy", nullptr), p2("https_proxy", nullptr), p3("HTTP_PROXY", nullptr),
      p4("HTTPS_PROXY", nullptr);
  testsupport::TempDir target{"cindral-proxy-race"};
  const int port = testsupport::FreePort();
  ASSERT_NE(port, 0);
  config::Config cfg;
  cfg.Env = "prod";
  cfg.CliServerPort = std::to_string(port);
  cfg.CallbackURL = svc.BaseURL() + "/notify";
  cfg.TargetDirectory = target.path().string();
  fakeservice::CaptureLogger logger;
  Components components;
  // The prerequisite stub returns "{}" with no error, so an analyze request can succeed whatever
  // body it carries.
  components.AnalyzePrerequisite = [](const config::Config&, lumber::Logger&, const core::Context&,
                                      const std::string&) -> std::pair<std::string, errs::error> {
    return {"{}", nullptr};
  };
  auto [ctx, cancel] = core::WithCancel(core::Background());
  core::WaitGroup wg;
  wg.Add(1);
  // Setup runs on its own thread with a copy of the cancellable context; after cancel() its result
  // is expected to test false.
  auto served = std::async(std::launch::async, [&, c = ctx] { return server::Setup(c, wg, cfg, logger, components); });
  // The workers start only once the server has posted to the callback URL, which the test takes as
  // the sign that it is serving.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !svc.RequestsTo("POST", "/notify").empty(); }));

  // Two threads per t, ten rounds each: 80 analyze posts, 80 pings and 80 children are expected.
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::atomic<int> switched{0}, transfers{0}, children{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        httplib::Client cli("127.0.0.1", port);
        for (int i = 0; i < kRounds; ++i) {
          // (i + t) % 2 alternates per thread and differs between neighbouring t, so some threads
          // set the proxy while others clear it: t=0, i=0 sends the proxy body, and t=1, i=0 sends
          // "{}".
          const std::string body = (i + t) % 2 ? "{}" : R"({"localHTTPProxy":"http://127.0.0.1:1"})";
          if (auto r = cli.Post("/v1/analyze", body, "application/json"); r && r->status == 200) ++switched;
        }
      });
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          httpclient::Request req;
          req.URL = svc.BaseURL() + "/ping";
          if (auto r = httpclient::GetClient(std::chrono::seconds(30))->Do(req); r && r->StatusCode == 200) ++transfers;
          execute::ExecOptions opts;
          opts.WriteToBuffer = true;
          // Running "true" starts a child that takes the environment while other threads may be
          // changing it.
          if (!execute::RunProgram({}, "true", {}, opts).Error) ++children;
        }
      });
    }
  }
  EXPECT_EQ(switched, kThreads * kRounds);
  EXPECT_EQ(transfers, kThreads * kRounds);
  EXPECT_EQ(children, kThreads * kRounds);
  cancel();
  EXPECT_FALSE(served.get());
}

}  // namespace
}  // namespace cindral::server
