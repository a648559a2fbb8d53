// Child runs for the benchmarks: each measured command is a process of its
// own, so the figures of one do not leak into another.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace benchrun {

struct Run {
  double wall = 0;     // seconds
  double cpu = 0;      // user + system seconds
  long peak_kib = 0;   // peak resident set
  std::string output;  // standard output when captured
};

inline Run Spawn(const std::vector<std::string>& argv, bool capture) {
  int pipefd[2] = {-1, -1};
  if (capture && ::pipe(pipefd) != 0) std::exit(2);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = capture ? pipefd[1] : ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    if (capture) ::close(pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Run r;
  if (capture) {
    ::close(pipefd[1]);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.peak_kib = ru.ru_maxrss;
  return r;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Summary {
  double wall, cpu_ratio, peak_mib;
};

inline Summary Summarise(const std::vector<Run>& runs) {
  std::vector<double> wall, ratio;
  long peak = 0;
  for (const auto& r : runs) {
    wall.push_back(r.wall);
    ratio.push_back(r.cpu / r.wall);
    peak = std::max(peak, r.peak_kib);
  }
  return {Median(wall), Median(ratio), static_cast<double>(peak) / 1024.0};
}

// The load averages over one, five and fifteen minutes, as /proc shows them.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace benchrun
