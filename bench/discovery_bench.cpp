// Command-mode discovery in process: Discover of one command in a project
// folder, its listing written to /dev/null. Prints "seconds", "tests" and
// "peak_kib" lines for bench/discovery_lines.sh. Not part of the tests.
//   discovery_bench <project folder> <command>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "config/config.h"
#include "pkg/lumber/logger.h"
#include "pkg/testdiscoverer/testdiscoverer.h"
#include "pkg/utils/terminal/terminal.h"

namespace {

using namespace cindral;

// Every entry goes to /dev/null, so writing the listing is part of the time.
class NullDeviceLogger : public lumber::Logger {
 public:
  void Write(lumber::Level, const std::string& message, const std::source_location&) override {
    out_ << message << '\n';
  }
  const std::string& ErrorPrefix() const override { return prefix_; }

 private:
  std::ofstream out_{"/dev/null", std::ios::binary};
  std::string prefix_ = "error";
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: discovery_bench <project folder> <command>\n");
    return 2;
  }
  config::Config cfg;
  NullDeviceLogger logger;
  terminal::TerminalHelper th(&logger, /*is_ci=*/true);
  testdiscoverer::testDiscoverer discoverer(&cfg, &logger, &th, argv[1]);
  models::BriselYamlConfig job;
  job.Runson = "linux";
  job.TestDiscovery["command"] = yaml::Any(std::string(argv[2]));

  const auto start = std::chrono::steady_clock::now();
  auto tests = discoverer.Discover(core::Background(), job);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!tests) {
    std::fprintf(stderr, "%s\n", tests.error().Text().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds %.3f\ntests %zu\npeak_kib %ld\n", took.count(), tests->size(), usage.ru_maxrss);
  return 0;
}
