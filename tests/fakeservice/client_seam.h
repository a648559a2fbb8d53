// Test helpers for pointing the client's endpoint tables at a FakeService and
// capturing what the client logs. Header-only; for tests that link the settings
// library.
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/global/global.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::fakeservice {

// While alive: every endpoint table points at base_url (through the test seam)
// and waits between retries are skipped. Restores the tables, the start-up
// switches and the waits when it ends.
class ScopedServiceSeam {
 public:
  explicit ScopedServiceSeam(const std::string& base_url) {
    if (const char* old = std::getenv(global::kServiceOverrideVariable)) old_ = old;
    setenv(global::kServiceOverrideVariable, base_url.c_str(), 1);
    global::RebuildTables();
    httpclient::SetSleeper([](const core::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); });
  }
  ~ScopedServiceSeam() {
    // Lets the stand-in stop at once instead of waiting out idle connections.
    httpclient::CloseIdleConnections();
    if (old_) setenv(global::kServiceOverrideVariable, old_->c_str(), 1);
    else unsetenv(global::kServiceOverrideVariable);
    global::RebuildTables();
    global::IsOnPrem = global::IsOnPremHost = global::IsMobileDC = false;
    httpclient::SetSleeper(nullptr);
  }
  ScopedServiceSeam(const ScopedServiceSeam&) = delete;
  ScopedServiceSeam& operator=(const ScopedServiceSeam&) = delete;

 private:
  std::optional<std::string> old_;
};

// A logger that keeps every line.
class CaptureLogger : public lumber::Logger {
 public:
  void Write(lumber::Level level, const std::string& message, const std::source_location&) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, message);
  }
  const std::string& ErrorPrefix() const override { return prefix_; }

  std::vector<std::pair<lumber::Level, std::string>> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when a line of that level contains text.
  bool Has(lumber::Level level, const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& [l, m] : lines_) {
      if (l == level && m.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<lumber::Level, std::string>> lines_;
  std::string prefix_ = "start";
};

}  // namespace cindral::fakeservice
