// Exponential back-off with jitter: the waits between retries of a call. The
// waits go through httpclient::Wait, so the test time scale and sleeper apply
// and a wait ends early with its context.
#pragma once

#include <chrono>
#include <optional>
#include <random>

#include "pkg/core/context.h"

namespace cindral::utils {

struct BackoffOptions {
  std::chrono::milliseconds First{250};  // nominal wait before the first retry
  double Factor = 2;                     // each further wait is this many times the last
  double Jitter = 0;                     // each wait is drawn from nominal x [1-Jitter, 1+Jitter]
  std::optional<std::chrono::milliseconds> Cap;  // no wait is longer
  std::optional<int> MaxRetries;                 // absent: retries never run out
};

class Backoff {
 public:
  explicit Backoff(BackoffOptions options);

  // The wait before the next retry, or nothing when the retries are used up.
  // Each call counts one retry.
  std::optional<std::chrono::milliseconds> Next();

  enum class Step { kRetry, kExhausted, kCanceled };
  // Waits the next wait: kRetry when it passed, kExhausted (without waiting)
  // when no retry is left, kCanceled when ctx ended first.
  Step Wait(const core::Context& ctx);

  // Starts again from the first wait.
  void Reset() { retries_ = 0; }
  int Retries() const { return retries_; }

 private:
  BackoffOptions opt_;
  int retries_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace cindral::utils
