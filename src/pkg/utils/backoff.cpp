/*
 * Computes successive retry waits as First times Factor to the retry count, spread by jitter,
 * clamped to the cap, and counted against MaxRetries; Wait sleeps each wait through
 * httpclient::Wait and stops early when the context ends.
 */
#include "pkg/utils/backoff.h"

#include <algorithm>
#include <cmath>

#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::utils {

Backoff::Backoff(BackoffOptions options) : opt_(options), rng_(std::random_device{}()) {}

std::optional<std::chrono::milliseconds> Backoff::Next() {
  if (opt_.MaxRetries && retries_ >= *opt_.MaxRetries) return std::nullopt;
  // E.g. First 250 ms and Factor 2 give nominal waits of 250, 500 and 1000 ms for the first three
  // calls.
  double nominal = static_cast<double>(opt_.First.count()) * std::pow(opt_.Factor, retries_);
  ++retries_;
  double wait = nominal;
  if (opt_.Jitter > 0) {
    std::uniform_real_distribution<double> spread(1 - opt_.Jitter, 1 + opt_.Jitter);
    wait = nominal * spread(rng_);
  }
  // Caps also keep a long run of retries from overflowing the duration.
  double cap = opt_.Cap ? static_cast<double>(opt_.Cap->count()) : 1e15;
  // With Jitter above 1 a draw can be negative and becomes 0; without a cap the limit is 1e15 ms.
  wait = std::clamp(wait, 0.0, cap);
  return std::chrono::milliseconds(static_cast<long long>(std::llround(wait)));
}

Backoff::Step Backoff::Wait(const core::Context& ctx) {
  auto d = Next();
  if (!d) return Step::kExhausted;
  // The retry is counted even when the wait is cancelled.
  if (ctx.Done() || !httpclient::Wait(ctx, *d)) return Step::kCanceled;
  return Step::kRetry;
}

}  // namespace cindral::utils
