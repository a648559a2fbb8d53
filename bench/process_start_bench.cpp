// The cost of starting a child: /bin/true started and waited for, many times,
// by each way this program starts children, with and without a process group
// of its own (a group of its own is watched by the keeper). The process holds
// [megabytes] MB of touched memory meanwhile, as a busy server would, since a
// fork costs more the larger the process. Run by process_start.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

cindral::platform::ProcessOptions TrueOptions(bool own_group, bool die_with_parent) {
  cindral::platform::ProcessOptions o;
  o.path = "/bin/true";
  o.argv = {"/bin/true"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.out = o.err = cindral::platform::StdioMode::kNull;
  o.own_group = own_group;
  o.die_with_parent = die_with_parent;
  return o;
}

// Microseconds of one start and wait.
double MicrosOfStart(const cindral::platform::ProcessOptions& o) {
  const auto start = std::chrono::steady_clock::now();
  auto p = cindral::platform::StartProcess(o);
  if (!p || !p->Wait(std::stop_token{}, nullptr)) {
    std::fprintf(stderr, "start failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::vector<char> held(megabytes << 20);
  std::memset(held.data(), 1, held.size());
  // The keeper's own start, once per process, is not what is measured.
  MicrosOfStart(TrueOptions(true, false));
  for (bool die_with_parent : {false, true}) {
    // Interleaved, so a change in the machine's load touches both alike.
    std::vector<double> alone, watched;
    for (int i = 0; i < rounds; ++i) {
      alone.push_back(MicrosOfStart(TrueOptions(false, die_with_parent)));
      watched.push_back(MicrosOfStart(TrueOptions(true, die_with_parent)));
    }
    const double a = Median(alone), w = Median(watched);
    std::printf("%-24s %4zu MB held, median start: %7.1f us in our group, %7.1f us in its own, watched (%+.1f us)\n",
                die_with_parent ? "fork (dies with parent)" : "posix_spawn", megabytes, a, w, w - a);
  }
  return 0;
}
