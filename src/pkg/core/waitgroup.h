// Counts running tasks so that one side can wait for all of them to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cindral::core {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  // As Wait, for at most d; true when the count reached zero.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Marks one task of a group done when it leaves scope, whichever way it leaves.
class DoneOnExit {
 public:
  explicit DoneOnExit(WaitGroup& group) : group_(group) {}
  ~DoneOnExit() { group_.Done(); }
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;

 private:
  WaitGroup& group_;
};

}  // namespace cindral::core
