// A logger that keeps every entry, safe to write from several threads (a
// server's request handlers log beside the test's own thread).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/lumber/logger.h"

namespace cindral::testsupport {

class CaptureLogger : public lumber::Logger {
 public:
  void Write(lumber::Level level, const std::string& message, const std::source_location&) override {
    std::lock_guard lock(mu_);
    entries_.emplace_back(level, message);
  }
  const std::string& ErrorPrefix() const override { return prefix_; }

  std::vector<std::pair<lumber::Level, std::string>> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Every message, one a line.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [level, message] : entries_) out += message + "\n";
    return out;
  }
  // The messages written at level.
  std::vector<std::string> At(lumber::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, message] : entries_) {
      if (l == level) out.push_back(message);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<lumber::Level, std::string>> entries_;
  std::string prefix_ = "T    error";
};

}  // namespace cindral::testsupport
