// Peak memory of the command runner for 100 MB of command output: captured,
// streamed to our standard output, or appended to a log file. Each mode runs in
// a process of its own (peak memory only grows). Run by exec_memory_bench.sh.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pkg/core/context.h"
#include "pkg/execute/execute.h"

namespace {

long PeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "capture";
  constexpr long kBytes = 100L * 1000 * 1000;
  cindral::execute::ExecOptions opts;
  if (mode == "capture") opts.WriteToBuffer = true;
  else if (mode == "stream") opts.StreamStdio = true;
  else if (mode == "logfile") opts.StdioFileName = "cindral-exec-memory-bench.log";

  const long before = PeakKiB();
  auto task = cindral::execute::NewExecTask(cindral::core::Background(),
                                            "head -c " + std::to_string(kBytes) + " /dev/zero", nullptr, {}, opts);
  cindral::execute::ExecResult r = task.Run();
  const long growth = PeakKiB() - before;
  std::fprintf(stderr, "%-8s output %ld MB, captured %zu bytes, peak growth %.1f MB (%.2f x the output)%s\n",
               mode.c_str(), kBytes / 1000000, r.Stdout.size(), growth / 1024.0,
               static_cast<double>(growth) * 1024.0 / static_cast<double>(kBytes),
               r.Error ? (" error: " + r.Error.Text()).c_str() : "");
  if (!task.LogFilePath().empty()) std::remove(task.LogFilePath().c_str());
  return r.Error ? 1 : 0;
}
