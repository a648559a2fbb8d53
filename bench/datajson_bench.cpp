// Time and peak memory of the data-file builder's steps on a generated 50 MB
// data file: read, filter with a query, index and write.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/datajsonmanager/datajson.h"

namespace {

// ru_maxrss is in KiB here, and dividing by 1024 rounds down, so 1535 KiB shows as 1 MiB.
long PeakMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

int main() {
  namespace dj = cindral::datajsonmanager;
  // The process id keeps runs at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("cindral-datajson-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto source = (dir / "data.json").string();
  {
    std::ofstream out(source);
    out << "[";
    const char* regions[] = {"us", "eu", "ap"};
    size_t written = 0;
    // Rows are added until at least 50,000,000 bytes are written, so the last row can go past
    // that. Row 0 is 171 bytes, and later rows are longer by a comma and more digits.
    for (long i = 0; written < 50'000'000; ++i) {
      // The regions cycle with i % 3, so the query below keeps two rows in every three.
      std::string row = (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"region\":\"" +
                        regions[i % 3] + "\",\"browser\":\"chrome\",\"note\":\"" + std::string(120, 'x') + "\"}";
      out << row;
      written += row.size();
    }
    out << "]";
  }
  // The clock starts after the file is written, so generating it is not timed.
  const auto start = std::chrono::steady_clock::now();
  auto data = dj::readDataJSONFile(source);
  if (!data) return std::fprintf(stderr, "%s\n", data.error().Text().c_str()), 1;
  auto filtered = dj::FilterDataJSONWithQuery(R"(region == "us" or region == "eu")", std::move(*data));
  if (!filtered) return std::fprintf(stderr, "%s\n", filtered.error().Text().c_str()), 1;
  auto indexed = dj::CreateIndex(std::move(*filtered), "region");
  if (!indexed) return std::fprintf(stderr, "%s\n", indexed.error().Text().c_str()), 1;
  auto text = dj::EncodeDataJSON(*indexed);
  if (!text) return std::fprintf(stderr, "%s\n", text.error().Text().c_str()), 1;
  if (auto err = dj::WriteDataJSONFile(dj::GeneratedDataJSONPath(source), *text))
    return std::fprintf(stderr, "%s\n", err.Text().c_str()), 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The peak covers the whole process, generating the file included.
  std::printf("50 MB data file: %.2f s, peak memory %ld MiB\n", seconds, PeakMiB());
  // The folder is removed only on success. Each early return above leaves it behind.
  std::filesystem::remove_all(dir);
  return 0;
}
