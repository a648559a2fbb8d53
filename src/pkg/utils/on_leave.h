// Runs a step when a scope is left, whichever way.
#pragma once

#include <functional>
#include <utility>

namespace cindral::utils {

class OnLeave {
 public:
  explicit OnLeave(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnLeave() {
    if (fn_) fn_();
  }
  OnLeave(const OnLeave&) = delete;
  OnLeave& operator=(const OnLeave&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace cindral::utils
