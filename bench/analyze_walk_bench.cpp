// Times language detection against ripgrep on the same trees: "rg --files"
// (listing only) and "rg --count-matches" of the URL pattern (reading every
// file), median of alternating warm runs, with peak resident memory and CPU
// time over wall time of each. Every run is a child process of its own, so
// the figures of one do not leak into another.
//
//   analyze_walk_bench <rg> <label> <tree> [<label> <tree>]...
//   analyze_walk_bench --detect <tree>      (one detection; prints its figures)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/errs/errs.h"
#include "analyzer/languageanalyzer/languageanalyzer.h"
#include "bench_run.h"

namespace {

using namespace cindral;
using namespace benchrun;

int Detect(const std::string& tree) {
  auto detector = analyzer::languageanalyzer::NewLanguageAnalyzer(nullptr, nullptr);
  auto lang = detector->DetectPrimaryLanguage(core::Context::Background(), tree);
  std::printf("%lld %zu %zu %s\n", static_cast<long long>(detector->WalkedFiles()), detector->GetDetectedURLs().size(),
              detector->GetTestFileList().size(), lang ? lang->c_str() : lang.error().Text().c_str());
  return lang || errs::Is(lang.error(), analyzer::errs::ErrNoLanguageDetected) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--detect") return Detect(argv[2]);
  if (argc < 4 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: %s <rg> <label> <tree> [<label> <tree>]...\n", argv[0]);
    return 2;
  }
  const std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t len = ::readlink(self.c_str(), exe, sizeof exe - 1);
  if (len <= 0) return 2;
  exe[len] = 0;
  const std::string rg = argv[1];
  const std::string jobs = "-j" + std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  const std::string url = R"((?-u)(https?://)([\w\-~]+)(\.[\w\-~]*)*(/[\w\-~@:%]*)*(#[\w\-]*)?(\?[^\s]*)?(:\d+)?)";
  bool ok = true;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string label = argv[i];
    const std::string tree = argv[i + 1];
    const std::vector<std::string> flags = {"--hidden", "--no-require-git", "--no-ignore-parent", "--no-ignore-global",
                                            "--no-ignore-dot", "--no-ignore-exclude", "-g", "!.git", "-g",
                                            "!.cindral", jobs};
    std::vector<std::string> files = {rg, "--files"};
    files.insert(files.end(), flags.begin(), flags.end());
    files.push_back(tree);
    std::vector<std::string> count = {rg, "--count-matches"};
    count.insert(count.end(), flags.begin(), flags.end());
    count.insert(count.end(), {"-e", url, tree});
    const std::vector<std::string> detect = {exe, "--detect", tree};

    // Warm-up, and the file-count check: the same ignore rules must list the same files.
    Run listed = Spawn(files, true);
    Spawn(count, false);
    Run detected = Spawn(detect, true);
    long rg_files = static_cast<long>(std::count(listed.output.begin(), listed.output.end(), '\n'));
    long walk_files = std::strtol(detected.output.c_str(), nullptr, 10);
    std::printf("== %s (%s): rg listed %ld files, the walk saw %ld; detection: %s", label.c_str(), tree.c_str(),
                rg_files, walk_files, detected.output.c_str());
    if (rg_files != walk_files) {
      std::printf("FAIL: the walk saw a different number of files than rg --files listed\n");
      ok = false;
    }

    std::vector<Run> r_files, r_count, r_detect;
    for (int round = 0; round < 5; ++round) {
      r_files.push_back(Spawn(files, false));
      r_count.push_back(Spawn(count, false));
      r_detect.push_back(Spawn(detect, false));
    }
    Summary sf = Summarise(r_files), sc = Summarise(r_count), sd = Summarise(r_detect);
    auto row = [](const char* name, const Summary& s) {
      std::printf("  %-24s %8.3f s   cpu/wall %5.2f   peak %7.1f MiB\n", name, s.wall, s.cpu_ratio, s.peak_mib);
    };
    row("rg --files", sf);
    row("rg --count-matches", sc);
    row("DetectPrimaryLanguage", sd);
    std::printf("  detect / rg --files          %5.2f x\n", sd.wall / sf.wall);
    std::printf("  detect / rg --count-matches  %5.2f x\n", sd.wall / sc.wall);
  }
  return ok ? 0 : 1;
}
