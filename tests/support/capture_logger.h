// A lumber::Logger that keeps every line it is given (level and text), for
// checking what a component logged. Writes may come from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/lumber/logger.h"

namespace cindral::testsupport {

class CaptureLogger : public lumber::Logger {
 public:
  explicit CaptureLogger(std::string errorPrefix = "E") : prefix_(std::move(errorPrefix)) {}

  void Write(lumber::Level level, const std::string& message, const std::source_location&) override {
    std::lock_guard lock(mu_);
    lines.emplace_back(level, message);
  }
  const std::string& ErrorPrefix() const override { return prefix_; }

  // Level and text of every line, in the order they came.
  std::vector<std::pair<lumber::Level, std::string>> Entries() const {
    std::lock_guard lock(mu_);
    return lines;
  }
  // The texts in the order they came.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.second);
    return out;
  }
  std::vector<std::string> At(lumber::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, m] : lines)
      if (l == level) out.push_back(m);
    return out;
  }
  int Count(lumber::Level level) const { return static_cast<int>(At(level).size()); }
  bool Has(std::string_view text) const {
    for (const auto& m : Lines())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  bool Has(lumber::Level level, std::string_view text) const {
    for (const auto& m : At(level))
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  // Every text followed by a line break.
  std::string Text() const {
    std::string out;
    for (const auto& m : Lines()) out += m + "\n";
    return out;
  }

  // Read it directly only while no other thread logs.
  std::vector<std::pair<lumber::Level, std::string>> lines;

 private:
  mutable std::mutex mu_;
  std::string prefix_;
};

}  // namespace cindral::testsupport
