// Work run on a few threads of the queue's own, in the order it was
// submitted: however much work arrives, no more than `workers` threads live.
// Work that finds every thread busy waits in the queue (Submit never blocks).
// A thread is started only when no thread is idle. The destructor
// runs what is still queued, then joins: work bound to a context that has
// ended is expected to return quickly.
//
// A queue may also be told what to do once its work has been over for a
// moment (when_quiet): one of its idle threads waits out the quiet spell and
// runs it, so nothing of it falls on the work itself, and a Stop ends the
// wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/core/thread.h"
#include "pkg/errs/error.h"

namespace cindral::core {

class WorkQueue {
 public:
  explicit WorkQueue(std::size_t workers) : max_(workers == 0 ? 1 : workers) {}
  // when_quiet runs on one of the queue's threads once work has run and none
  // has run or waited for `quiet` since: once per quiet spell, never during
  // a Stop.
  WorkQueue(std::size_t workers, std::chrono::milliseconds quiet, std::function<void()> when_quiet)
      : max_(workers == 0 ? 1 : workers), quiet_(quiet), when_quiet_(std::move(when_quiet)) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue() { Stop(); }

  // Runs what is still queued, then joins every thread; work submitted later
  // still runs, on a thread that ends once the queue is empty.
  void Stop() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      while (!idle_.empty()) WakeLastIdle();
      threads.swap(threads_);
    }
    threads.clear();  // joins, once the queue is empty
  }

  // New work goes to the thread that went idle last: a series of requests one
  // after another keeps to one thread, whose memory and caches its last
  // request left warm, rather than going round every thread of the pool.
  // When the system refuses a new thread, a thread of the queue takes the
  // work in its turn; when none is there to take it, the work is not queued
  // and the refusal is returned (what names the work in it).
  [[nodiscard]] errs::error Submit(std::function<void()> fn, std::string_view what = "queued work") {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (!idle_.empty()) {
      WakeLastIdle();
      return nullptr;
    }
    if (live_ >= max_) return nullptr;
    threads_.reserve(threads_.size() + 1);
    auto thread = StartThread(what, [this] { Work(); });
    if (thread) {
      ++live_;
      threads_.push_back(std::move(*thread));
      return nullptr;
    }
    if (live_ > 0) return nullptr;  // a busy thread takes it in its turn
    queue_.pop_back();
    return thread.error();
  }

  // The threads running (never more than the limit).
  std::size_t Threads() const {
    std::lock_guard lock(mu_);
    return live_;
  }
  // The threads waiting for work.
  std::size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // An idle thread, on that thread's stack while it waits.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };

  void Work() {
    Waiter self;
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        std::function<void()> fn = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        fn();
        fn = nullptr;  // what the work held goes before the next wait
        lock.lock();
        --busy_;
        last_end_ = Clock::now();
        ran_ = true;
        continue;
      }
      if (closing_) {
        --live_;
        return;
      }
      if (ShouldWatch()) {
        WatchQuiet(lock, self);
      } else {
        Wait(lock, self, Clock::time_point::max());
      }
    }
  }

  // Under mu_: waits on top of the idle threads until work or a Stop wakes
  // it, or until `until`. Another thread may take the work it was woken for
  // first; it then finds the queue empty and waits again.
  void Wait(std::unique_lock<std::mutex>& lock, Waiter& self, Clock::time_point until) {
    self.woken = false;
    idle_.push_back(&self);
    if (until == Clock::time_point::max()) {
      self.cv.wait(lock, [&] { return self.woken; });
    } else if (!self.cv.wait_until(lock, until, [&] { return self.woken; })) {
      std::erase(idle_, &self);
    }
  }

  // Under mu_, with an idle thread.
  void WakeLastIdle() {
    Waiter* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    w->cv.notify_one();
  }

  // Under mu_: work has run since the last quiet call, none runs or waits,
  // and no other thread is already watching. The thread that ends the last
  // work in progress is the one that finds this.
  bool ShouldWatch() const {
    return when_quiet_ && ran_ && !watching_ && busy_ == 0 && queue_.empty() && !closing_;
  }

  // Under mu_: waits, idle and free to take new work, until no work has ended
  // for quiet_, then runs when_quiet_ unlocked. New work, or a Stop, ends the
  // watch; the thread that ends the new work watches again. Work that runs
  // and ends on another thread meanwhile only moves the end of the wait.
  void WatchQuiet(std::unique_lock<std::mutex>& lock, Waiter& self) {
    watching_ = true;
    for (;;) {
      if (closing_ || !queue_.empty() || busy_ > 0) break;
      const auto due = last_end_ + quiet_;
      if (Clock::now() >= due) {
        ran_ = false;
        lock.unlock();
        when_quiet_();
        lock.lock();
        break;
      }
      Wait(lock, self, due);
    }
    watching_ = false;
  }

  const std::size_t max_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<Waiter*> idle_;  // the threads waiting for work, the last to wait on top
  bool closing_ = false;
  const std::chrono::milliseconds quiet_{0};
  const std::function<void()> when_quiet_;
  std::size_t busy_ = 0;     // work running
  bool ran_ = false;         // work has ended since when_quiet_ last ran
  bool watching_ = false;    // a thread waits out the quiet spell
  Clock::time_point last_end_{};
  std::size_t live_ = 0;     // threads that have not left Work
  std::vector<std::jthread> threads_;  // guarded by mu_; joined by the destructor
};

}  // namespace cindral::core
