// Measures how much faster the machine runs a CPU-bound loop on every
// hardware thread than on one, at this moment: the benchmarks print it beside
// their ratios, since a shared machine rarely gives a program all its cores.
// Prints "threads N" and "speedup X".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

double CpuLoop() {
  auto start = std::chrono::steady_clock::now();
  volatile std::uint64_t x = 1;
  for (std::uint64_t i = 0; i < 400'000'000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  double one = CpuLoop();
  auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> all;
    for (unsigned i = 0; i < threads; ++i) all.emplace_back([] { CpuLoop(); });
  }
  double many = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("threads %u\nspeedup %.2f\n", threads, threads * one / many);
  return 0;
}
