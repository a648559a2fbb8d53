// The job-created event against the stand-in service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/kelvomanager/kelvomanager.h"

namespace cindral::kelvomanager {
namespace {

using fakeservice::Reply;

// Each test starts a fresh fake service and points clients at it through a seam, with credentials
// "u"/"k" in the config; TearDown undoes this in reverse order.
class KelvoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    // The seam sits in an optional so it can be built only after Start succeeds and BaseURL is
    // known.
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "u";
    cfg_.Key = "k";
  }
  void TearDown() override {
    // The seam goes before Stop, so nothing stays aimed at a stopped service.
    seam_.reset();
    svc_.Stop();
  }
  static constexpr const char* kRoute = "/orchestrator/v1.0/kelvo/event";

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
};

TEST_F(KelvoTest, JobCreatedEventBody) {
  svc_.Set("POST", kRoute, Reply(200));
  KelvoManager(&cfg_, &log_).SendKelvoEvent(core::Background(), JobCreatedEvent("u", "J"));
  auto seen = svc_.RequestsTo("POST", kRoute);
  ASSERT_EQ(seen.size(), 1u);
  // The expected body lists its keys alphabetically, with no spaces.
  EXPECT_EQ(seen[0].body, R"({"event_type":"JOB_CREATED","jobId":"J","username":"u"})");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  // The Basic credentials must be cfg_.User and cfg_.Key as set in SetUp.
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("u"), std::string("k")));
}

// Server errors are retried with (scaled) waits; the outcome is not reported.
TEST_F(KelvoTest, RetriesServerErrors) {
  std::atomic<int> waits{0};
  // This sleeper only counts waits and reports whether the context is still live.
  httpclient::SetSleeper([&](const core::Context& ctx, std::chrono::milliseconds) {
    ++waits;
    return !ctx.Done();
  });
  // Two 503 replies, then a 200: three requests, with a wait before each of the two retries.
  svc_.Set("POST", kRoute, {Reply(503).Repeat(2), Reply(200)});
  KelvoManager(&cfg_, &log_).SendKelvoEvent(core::Background(), JobCreatedEvent("u", "J"));
  EXPECT_EQ(svc_.RequestsTo("POST", kRoute).size(), 3u);
  EXPECT_EQ(waits.load(), 2);

  // A service that never recovers leaves no trace and returns.
  svc_.ClearLog();
  // With a 500 on every try, the test expects five attempts in all, then a silent return.
  svc_.Set("POST", kRoute, Reply(500).Forever());
  KelvoManager(&cfg_, &log_).SendKelvoEvent(core::Background(), JobCreatedEvent("u", "J"));
  EXPECT_EQ(svc_.RequestsTo("POST", kRoute).size(), 5u);
  EXPECT_TRUE(log_.Lines().empty());
}

// The request lives on the command's context: a cancelled run does not stop
// it, the end of the command does.
TEST_F(KelvoTest, CancelledRunDoesNotStopTheEvent) {
  svc_.Set("POST", kRoute, Reply(200));
  // The run context is a child of the command context, so cancelling the run leaves the command
  // live.
  auto [command_ctx, cancel_command] = core::WithCancel(core::Background());
  auto [run_ctx, cancel_run] = core::WithCancel(command_ctx);
  cancel_run();
  ASSERT_TRUE(run_ctx.Done());
  // The manager holds command_ctx; the call below still sends although run_ctx is done.
  KelvoManager kelvo(&cfg_, &log_, command_ctx);
  kelvo.SendKelvoEvent(run_ctx, JobCreatedEvent("u", "J"));
  EXPECT_EQ(svc_.RequestsTo("POST", kRoute).size(), 1u);

  // Once the command context ends, the same call sends nothing.
  cancel_command();
  svc_.ClearLog();
  kelvo.SendKelvoEvent(run_ctx, JobCreatedEvent("u", "J"));
  EXPECT_TRUE(svc_.RequestsTo("POST", kRoute).empty());
}

}  // namespace
}  // namespace cindral::kelvomanager
