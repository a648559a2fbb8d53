// The NuGet builder's Setup in process: the tool check (a fake "dotnet" on
// PATH), the engine's range and the engine fetched from the stand-in named by
// CINDRAL_TEST_SERVICE_URL into "<code folder>/.cindral/csharp". Prints "ms"
// (the whole Setup) and "bytes" (the engine's size) for
// bench/engine_download.sh. Not part of the tests.
//   engine_download_bench <code folder>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "pkg/assetmanager/assetmanager.h"
#include "pkg/frameworks/csharp/nuget.h"
#include "quiet_logger.h"

using namespace cindral;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine_download_bench <code folder>\n");
    return 2;
  }
  config::Config cfg;
  cfg.Env = "prod";
  cfg.User = "u";
  cfg.Key = "k";
  benchrun::QuietLogger logger;
  models::BriselYamlConfig job;
  job.Version = "0.3";
  job.Runson = "linux";
  job.Framework.Name = "nuget";
  auto builder = csharp::NewNugetFrameworkBuilder(job, assetmanager::NewAssetManager(&cfg, &logger), &cfg, &logger,
                                                  nullptr, argv[1]);

  const auto start = std::chrono::steady_clock::now();
  errs::error err = builder->Setup(core::Background(), argv[1]);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  const std::string engine = builder->getExecutorFilePath("1.4.0");
  std::error_code ec;
  std::printf("ms %.1f\nbytes %ju\n", took.count(), static_cast<std::uintmax_t>(std::filesystem::file_size(engine, ec)));
  return 0;
}
