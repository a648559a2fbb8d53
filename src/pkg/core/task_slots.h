// A number of tasks that may run at once, shared by every caller that names
// it: a task runs while it holds a slot. Many requests of a server running at
// once thus stay within one bound together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "pkg/core/context.h"

namespace cindral::core {

class TaskSlots {
 public:
  explicit TaskSlots(std::size_t slots) : free_(slots) {}
  TaskSlots(const TaskSlots&) = delete;
  TaskSlots& operator=(const TaskSlots&) = delete;

  // Takes a free slot, if there is one.
  bool TryTake() {
    std::lock_guard lock(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  // Waits for a free slot and takes it; false, without one, when ctx ends
  // first or give_up turns true (asked again whenever a slot comes back).
  bool Take(const Context& ctx, const std::function<bool()>& give_up) {
    std::unique_lock lock(mu_);
    freed_.wait(lock, ctx.StopToken(), [&] { return free_ > 0 || give_up(); });
    if (free_ == 0 || give_up()) return false;
    --free_;
    return true;
  }
  void Give() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // Every waiter looks: one may have nothing left to do, another may.
    freed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any freed_;
  std::size_t free_;
};

}  // namespace cindral::core
