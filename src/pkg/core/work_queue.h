// Work run on a few threads of the queue's own, in the order it was
// submitted: however much work arrives, no more than `workers` threads live.
// Work that finds every thread busy waits in the queue (Submit never blocks).
// A thread is started only when more work waits than threads are idle. The destructor
// runs what is still queued, then joins: work bound to a context that has
// ended is expected to return quickly.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cindral::core {

class WorkQueue {
 public:
  explicit WorkQueue(std::size_t workers) : max_(workers == 0 ? 1 : workers) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue() { Stop(); }

  // Runs what is still queued, then joins every thread; work submitted later
  // still runs, on a thread that ends once the queue is empty.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    threads.clear();  // joins, once the queue is empty
  }

  void Submit(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (queue_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

  // The threads started so far (never more than the limit).
  std::size_t Threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // closing, nothing left
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // what the work held goes before the next wait
      lock.lock();
    }
  }

  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool closing_ = false;
  std::vector<std::jthread> threads_;  // guarded by mu_; joined by the destructor
};

}  // namespace cindral::core
