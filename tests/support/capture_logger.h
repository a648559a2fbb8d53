// A lumber::Logger that keeps every message (level and text) for assertions.
#pragma once

#include <mutex>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "pkg/lumber/logger.h"

namespace cindral::testsupport {

class CaptureLogger : public lumber::Logger {
 public:
  void Write(lumber::Level level, const std::string& message, const std::source_location&) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, message);
  }
  const std::string& ErrorPrefix() const override { return prefix_; }
  // Every message at the given level, in order.
  std::vector<std::string> Lines(lumber::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, m] : lines_) {
      if (l == level) out.push_back(m);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<lumber::Level, std::string>> lines_;
  std::string prefix_ = "start    error";
};

}  // namespace cindral::testsupport
