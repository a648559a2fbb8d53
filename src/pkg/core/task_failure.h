// A failure that ended a task on a thread of its own (an allocation that
// failed, a thread the system could not start): kept for the task's owner,
// which rethrows it once it has joined the task, so that it ends the owner's
// work (a server's request is answered 503) and never the process.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace cindral::core {

class TaskFailure {
 public:
  // Runs fn; what leaves it is kept (the first failure of all the tasks).
  // False when it failed.
  template <class F>
  bool Run(F&& fn) noexcept {
    try {
      std::forward<F>(fn)();
      return true;
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!first_) first_ = std::current_exception();
    }
    return false;
  }
  // After the tasks were joined: throws the failure kept, if any.
  void Rethrow() {
    std::exception_ptr failure;
    {
      std::lock_guard lock(mu_);
      failure = std::exchange(first_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  std::mutex mu_;
  std::exception_ptr first_;
};

}  // namespace cindral::core
