// The benchmarks' logger: only errors reach standard error, so a failing run
// says why without the log lines costing time.
#pragma once

#include <cstdio>
#include <string>

#include "pkg/lumber/logger.h"

namespace benchrun {

class QuietLogger : public cindral::lumber::Logger {
 public:
  void Write(cindral::lumber::Level level, const std::string& message, const std::source_location&) override {
    if (level >= cindral::lumber::Level::kError) std::fprintf(stderr, "%s\n", message.c_str());
  }
  const std::string& ErrorPrefix() const override { return prefix_; }

 private:
  std::string prefix_ = "error";
};

}  // namespace benchrun
