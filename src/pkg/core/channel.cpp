/*
 * Select registers one waker with every case's channel, then repeatedly clears its ready flag,
 * polls the cases in order and sleeps on the waker until a channel wakes it, the context stops or
 * the deadline passes; a scoped guard unregisters the waker on each return.
 */
#include "pkg/core/channel.h"

namespace cindral::core {

int Select(std::vector<SelectCase> cases, const Context* ctx,
           std::optional<std::chrono::steady_clock::duration> timeout) {
  auto waker = std::make_shared<SelectWaker>();
  for (auto& c : cases) c.source->AddWaker(waker);
  struct Unregister {
    std::vector<SelectCase>& cases;
    std::shared_ptr<SelectWaker>& waker;
    ~Unregister() {
      for (auto& c : cases) c.source->RemoveWaker(waker);
    }
  } unregister{cases, waker};

  // A plain time point and a flag: GCC 12 at -O3 takes an optional one for uninitialised.
  const bool has_deadline = timeout.has_value();
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::steady_clock::duration{});
  std::stop_token st = ctx ? ctx->StopToken() : std::stop_token();
  for (;;) {
    {
      std::lock_guard lock(waker->mu);
      // The flag is cleared before polling, so a wake that lands during the poll sets it again and
      // the wait below returns at once rather than missing it.
      waker->ready = false;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].try_take()) return static_cast<int>(i);
    }
    if (ctx && ctx->Done()) return kSelectDone;
    std::unique_lock lock(waker->mu);
    if (has_deadline) {
      if (!waker->cv.wait_until(lock, st, deadline, [&] { return waker->ready; })) {
        if (st.stop_requested()) return kSelectDone;
        if (std::chrono::steady_clock::now() >= deadline) return kSelectTimeout;
      }
    } else {
      if (!waker->cv.wait(lock, st, [&] { return waker->ready; })) return kSelectDone;
    }
  }
}

}  // namespace cindral::core
