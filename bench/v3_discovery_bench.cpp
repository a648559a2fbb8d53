// Version-3 discovery in process: DiscoverWithFramework of a trivial command
// in a code folder whose ".cindral/java/output.json" already holds the
// engine's tree, so the time is the whole post-processing (read, transform,
// filter tree, runner tree, Clean, Parse, "discovery.json"). Prints "ms",
// "suites", "files" and "peak_kib" lines for bench/v3_discovery.sh, and the
// log lines with their times on standard error. Not part of the tests.
//   v3_discovery_bench <code folder>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "pkg/lumber/logger.h"
#include "pkg/testdiscoverer/version3.h"
#include "pkg/utils/terminal/terminal.h"

namespace {

using namespace cindral;

// Each entry to standard error with the milliseconds since the start, which
// shows the time of each step.
class StepLogger : public lumber::Logger {
 public:
  void Write(lumber::Level, const std::string& message, const std::source_location&) override {
    const std::chrono::duration<double, std::milli> at = std::chrono::steady_clock::now() - start_;
    std::fprintf(stderr, "%8.0f ms  %s\n", at.count(), message.c_str());
  }
  const std::string& ErrorPrefix() const override { return prefix_; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::string prefix_ = "error";
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: v3_discovery_bench <code folder>\n");
    return 2;
  }
  config::Config cfg;
  StepLogger logger;
  terminal::TerminalHelper th(&logger, /*is_ci=*/true);
  models::BriselYamlConfig job;
  job.Framework.Name = "maven/testng";
  job.Framework.WorkingDirectory = argv[1];

  const auto start = std::chrono::steady_clock::now();
  auto discoverer = testdiscoverer::NewTestDiscovererV3(&cfg, &logger, &th, nullptr, argv[1]);
  auto resp = discoverer->DiscoverWithFramework(core::Background(), job, {"true", {}}, nullptr);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (!resp) {
    std::fprintf(stderr, "%s\n", resp.error().Text().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("ms %.0f\nsuites %zu\nfiles %zu\npeak_kib %ld\n", took.count(), resp->Suites.size(), resp->Files.size(),
              usage.ru_maxrss);
  return 0;
}
