// A group of tasks, each on a thread of its own, that the group owns: Wait
// joins them all and returns the first error any of them returned. With
// cancel-on-error the first failure also ends the group's context, so the
// other tasks can stop early. The destructor cancels and joins, so no task
// outlives its group.
#pragma once

#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "pkg/core/context.h"
#include "pkg/core/thread.h"
#include "pkg/errs/error.h"

namespace cindral::core {

class TaskGroup {
 public:
  using Task = std::function<errs::error(const Context&)>;

  explicit TaskGroup(const Context& parent = Background(), bool cancel_on_error = true)
      : cancel_on_error_(cancel_on_error) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    cancel_();
    Join();
  }

  // The context every task gets; it ends on Cancel, on the parent's end and,
  // with cancel-on-error, on the first failure.
  const Context& Ctx() const { return ctx_; }

  // Starts fn on a new thread with the group's context. A failure that
  // leaves fn (an allocation that failed) is its error, not the process's end.
  // A thread the system refuses is returned here (what names the task in
  // it): fn never runs and the group is as it was, so the caller says what
  // the refusal means (the work's failure, or the work done where it is).
  [[nodiscard]] errs::error Go(Task fn, std::string_view what = "a task") {
    std::lock_guard lock(mu_);
    // Its place first: once the thread runs, keeping it must not fail.
    threads_.emplace_back();
    auto thread = StartThread(what, [this, fn = std::move(fn)] { Fail(Run(fn)); });
    if (!thread) {
      threads_.pop_back();
      return thread.error();
    }
    threads_.back() = std::move(*thread);
    return nullptr;
  }

  // Joins every task started so far; the first error, or none.
  errs::error Wait() {
    Join();
    std::lock_guard l(err_mu_);
    return first_err_;
  }

  void Cancel() { cancel_(); }

 private:
  errs::error Run(const Task& fn) {
    try {
      return fn(ctx_);
    } catch (const std::exception& e) {
      return errs::New(std::string("the task failed: ") + e.what());
    } catch (...) {
      return errs::New("the task failed");
    }
  }

  // The group's first error is err, unless it has one already.
  void Fail(const errs::error& err) {
    if (!err) return;
    bool first = false;
    {
      std::lock_guard l(err_mu_);
      if (!first_err_) {
        first_err_ = err;
        first = true;
      }
    }
    if (first && cancel_on_error_) cancel_();
  }

  void Join() {
    for (;;) {
      std::list<std::jthread> batch;
      {
        std::lock_guard lock(mu_);
        if (threads_.empty()) return;
        batch.swap(threads_);
      }
      for (auto& t : batch) {
        if (t.joinable()) t.join();
      }
    }
  }

  const bool cancel_on_error_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::list<std::jthread> threads_;
  std::mutex err_mu_;
  errs::error first_err_;
};

}  // namespace cindral::core
