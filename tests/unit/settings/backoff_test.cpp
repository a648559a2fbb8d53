/*
 * Checks Backoff's growing waits, their cap, the retry limit and Reset. It also checks Wait, which
 * sleeps through the sleeper installed with httpclient::SetSleeper and reports whether to retry or
 * stop, either exhausted or canceled.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "pkg/utils/backoff.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::utils {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(BackoffTest, WaitsGrowWithinTheirJitterUpToTheCap) {
  for (int run = 0; run < 50; ++run) {
    Backoff b({.First = 250ms, .Factor = 2, .Jitter = 0.05, .Cap = 3000ms, .MaxRetries = 6});
    const long nominal[] = {250, 500, 1000, 2000, 4000, 8000};
    for (long n : nominal) {
      auto d = b.Next();
      ASSERT_TRUE(d.has_value());
      // The bounds are the nominal wait ±5% clamped to the cap. 2000 gives 1900..2100, while 4000
      // gives 3800..4200, and both ends clamp to exactly 3000.
      long lo = std::min<long>(std::lround(n * 0.95), 3000), hi = std::min<long>(std::lround(n * 1.05), 3000);
      EXPECT_GE(d->count(), lo) << n;
      EXPECT_LE(d->count(), hi) << n;
    }
    EXPECT_FALSE(b.Next().has_value());  // the retries are used up
    EXPECT_EQ(b.Retries(), 6);
    b.Reset();
    auto first = b.Next();
    ASSERT_TRUE(first.has_value());
    // After Reset the first wait is back to 250 ms within jitter, since lround(262.5) is 263.
    EXPECT_LE(first->count(), 263);
  }
  Backoff endless({.First = 1000ms, .Factor = 10, .Jitter = 0, .Cap = std::nullopt, .MaxRetries = std::nullopt});
  // 1000 ms times 10 forty times is far beyond the range of milliseconds, so Next must keep
  // returning values when there is no cap or retry limit.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(endless.Next().has_value());  // no limit, no overflow
}

TEST(BackoffTest, WaitsThroughTheSleeperAndEndsWithTheContext) {
  std::vector<ms> waited;
  httpclient::SetSleeper([&](const core::Context& ctx, ms d) {
    waited.push_back(d);
    return !ctx.Done();
  });
  Backoff b({.First = 100ms, .Factor = 3, .Jitter = 0, .Cap = std::nullopt, .MaxRetries = 2});
  auto ctx = core::Context::Background();
  EXPECT_EQ(b.Wait(ctx), Backoff::Step::kRetry);
  EXPECT_EQ(b.Wait(ctx), Backoff::Step::kRetry);
  // The third Wait finds both retries used and returns kExhausted without sleeping, so only 100 ms
  // and 300 ms are recorded.
  EXPECT_EQ(b.Wait(ctx), Backoff::Step::kExhausted);
  EXPECT_EQ(waited, (std::vector<ms>{100ms, 300ms}));

  b.Reset();
  auto [ended, cancel] = core::WithCancel(ctx);
  cancel();
  EXPECT_EQ(b.Wait(ended), Backoff::Step::kCanceled);
  // The sleeper captures waited by reference; clearing it keeps the sleeper from outliving this
  // test.
  httpclient::SetSleeper(nullptr);
}

}  // namespace
}  // namespace cindral::utils
