// A cancellable context carried through a run: a stop signal (cancel or
// deadline), an optional deadline and text values such as "TraceID".
// Contexts form a tree: ending a parent ends every context derived from it.
// Handles are cheap to copy and safe to share between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errs/error.h"

namespace cindral::core {

// Why a context ended; compared by identity (errs::Is).
extern const errs::error ErrCanceled;          // "context canceled"
extern const errs::error ErrDeadlineExceeded;  // "context deadline exceeded"

// Ends the context it was made with; calling it more than once is harmless.
using CancelFunc = std::function<void()>;

// The key under which the run's trace identifier is stored.
inline constexpr std::string_view kTraceIDKey = "TraceID";

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, has no deadline and no values.
  Context();
  static Context Background() { return Context(); }

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Null while the context runs; ErrCanceled or ErrDeadlineExceeded once it ended.
  errs::error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Signalled when the context ends (also at the deadline), for use with
  // std::stop_callback and std::condition_variable_any.
  std::stop_token StopToken() const;

  // The value stored under key here or in the nearest ancestor; "" when absent.
  std::string Value(std::string_view key) const;

  // Calls fn once when the context ends (at once, here, when it already has).
  // The registration lasts as long as the returned handle; drop it to unregister.
  // fn runs on the thread that ends the context and must not block.
  [[nodiscard]] std::shared_ptr<void> OnDone(std::function<void()> fn) const;

  // Sleeps for d unless the context ends first. True when the full time passed,
  // false when the context ended (a cancellable sleep for retries and polling).
  bool SleepFor(Clock::duration d) const;
  // Blocks until the context ends (forever for the background context).
  void Wait() const;

  // The shared state behind a handle; only the context functions build one.
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithValue(const Context& parent, std::string key, std::string value);

  std::shared_ptr<State> s_;
};

inline Context Background() { return Context(); }

// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Starts the one thread that ends contexts at their deadlines, unless it runs
// already: at the start of the process, so that a deadline set when memory
// runs short does not have to start it. A refused thread is returned.
[[nodiscard]] errs::error StartDeadlineTimer();
// A child that also ends at the deadline, with ErrDeadlineExceeded.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
// A child that carries one more key/value pair and ends with the parent.
Context WithValue(const Context& parent, std::string key, std::string value);

}  // namespace cindral::core
