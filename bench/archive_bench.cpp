// Builds the project archive of a folder once, as a run does, and prints the
// time in seconds, the archive's size and the peak resident memory.
// Usage: archive_bench PROJECT [REPEATS]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "pkg/archivemanager/archivemanager.h"
#include "pkg/errs/error.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace {

using namespace cindral;

class QuietLogger : public lumber::Logger {
 public:
  void Write(lumber::Level, const std::string&, const std::source_location&) override {}
  const std::string& ErrorPrefix() const override { return prefix_; }

 private:
  std::string prefix_;
};

// Whole archives fetch nothing; a request here is a fault of the benchmark.
class NoClient : public httpclient::HTTPClient {
 public:
  errs::Result<httpclient::Response> Do(const httpclient::Request&) override {
    return errs::Fail(errs::New("no requests in this benchmark"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROJECT [REPEATS]\n", argv[0]);
    return 2;
  }
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  config::Config cfg;
  cfg.TargetDirectory = argv[1];
  QuietLogger log;
  auto am = archivemanager::NewArchiveManager(&log, &cfg, std::make_shared<NoClient>());
  models::BriselYamlConfig job;
  double best = 1e300;
  std::string path;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = am->Archive(core::Context::Background(), "cindral-code-bench", "version: 0.2\n", job, {}, {},
                         models::DifferentialUploadType::kNone);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "archive failed: %s\n", r.error().Text().c_str());
      return 1;
    }
    path = *r;
    if (s < best) best = s;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("seconds %.3f\nbytes %ju\npeak_kib %ld\npath %s\n", best,
              static_cast<std::uintmax_t>(std::filesystem::file_size(path)), ru.ru_maxrss, path.c_str());
  return 0;
}
