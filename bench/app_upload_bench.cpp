// The app upload in process: UploadPayload of one file to one address, as the
// real-device builders send it. Prints "seconds", "app_id" and "peak_kib"
// lines for bench/app_upload.sh. Not part of the tests.
//   app_upload_bench <file> <upload URL>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "pkg/frameworks/realdevice/realdevice.h"
#include "quiet_logger.h"

using namespace cindral;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: app_upload_bench <file> <upload URL>\n");
    return 2;
  }
  config::Config cfg;
  benchrun::QuietLogger logger;
  models::BriselYamlConfig job;
  job.User = "bench";
  job.Key = "bench";
  realdevice::RealDeviceBuilder rd{&cfg, &job, &logger};

  const auto start = std::chrono::steady_clock::now();
  auto id = rd.UploadPayload(core::Background(), argv[1], argv[2], "appium");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().Text().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds %.3f\napp_id %s\npeak_kib %ld\n", took.count(), id->c_str(), usage.ru_maxrss);
  return 0;
}
