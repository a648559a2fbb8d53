// Times "cindral analyze" on a C# tree against ripgrep, and the analyser's
// project-file search against find, median of alternating warm runs; checks
// that the analysis lists as many test files as rg lists names ending in
// Test.cs or Tests.cs.
//
//   analyze_csharp_bench <cindral> <rg> <tree>   (the stand-in's URL in the environment)
//   analyze_csharp_bench --find <tree>           (one project-file search; prints the path)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer/dependencies/csharp/csharp.h"
#include "bench_run.h"

namespace {

using namespace benchrun;

// The --find mode, which main runs as a child of this same binary. It prints the path that
// FindCSConfigFile returns and exits 0, or prints nothing and exits 1 when there is no path or it
// is empty. main reads empty captured output as a failed search.
int Find(const std::string& tree) {
  auto found = cindral::analyzer::dependencies::csharp::FindCSConfigFile(tree);
  if (!found || found->empty()) return 1;
  std::printf("%s\n", found->c_str());
  return 0;
}

bool IsTestName(const std::string& line) {
  return line.ends_with("Test.cs") || line.ends_with("Tests.cs");
}

// Each line adds 1 when it ends in Test.cs or Tests.cs. A report line such as "├── FooTests.cs"
// counts once, because the two endings cannot both match. A line with other text after the name,
// such as a trailing "\r", does not count.
long CountTestNames(const std::string& text) {
  long n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += IsTestName(line);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--find") return Find(argv[2]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <cindral> <rg> <tree>\n", argv[0]);
    return 2;
  }
  char exe[4096];
  // readlink does not end its result with a null byte, so one byte of the buffer is kept free and
  // the terminator is written at exe[len]. The path lets the project-file search be timed as a
  // child of this binary.
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return 2;
  exe[len] = 0;
  const std::string cindral = argv[1], rg = argv[2], tree = argv[3];
  const std::vector<std::string> files = {rg, "--files", "--no-ignore", "--hidden", tree};
  const std::vector<std::string> analyze = {cindral, "analyze", "--hide-file-tree", "-u", "bench", "-k", "bench",
                                            "-t", tree};
  const std::vector<std::string> find = {"/usr/bin/find", tree, "-name", "*.csproj", "-o", "-name",
                                         "Directory.Packages.props"};
  const std::vector<std::string> search = {exe, "--find", tree};

  // Warm-up and the checks.
  Run listed = Spawn(files, true);
  // This checking run leaves out --hide-file-tree so that the report lists the file names counted
  // below. The timed analyze run hides them.
  Run shown = Spawn({cindral, "analyze", "-u", "bench", "-k", "bench", "-t", tree}, true);
  Run found = Spawn(search, true);
  // Run only to warm the file cache. Its output goes to /dev/null and its figures are thrown away.
  Spawn(find, false);
  const long rgTests = CountTestNames(listed.output), shownTests = CountTestNames(shown.output);
  std::printf("rg lists %ld test-file names, the analysis %ld; project file: %s", rgTests, shownTests,
              found.output.c_str());
  // Passes only when the two counts are equal, the search printed a path and the report contains
  // its heading.
  bool ok = rgTests == shownTests && !found.output.empty() && shown.output.find("Cindral Analyzer") != std::string::npos;
  if (!ok) std::printf("FAIL: counts differ, no project file or no report\n%s\n", shown.output.c_str());

  std::vector<Run> rFiles, rAnalyze, rFind, rSearch;
  // The four commands take turns in each round so that every one meets the cache and load in about
  // the same state. With five runs the median is the third-fastest.
  for (int round = 0; round < 5; ++round) {
    rFiles.push_back(Spawn(files, false));
    rAnalyze.push_back(Spawn(analyze, false));
    rFind.push_back(Spawn(find, false));
    rSearch.push_back(Spawn(search, false));
  }
  Summary sf = Summarise(rFiles), sa = Summarise(rAnalyze), sn = Summarise(rFind), ss = Summarise(rSearch);
  auto row = [](const char* name, const Summary& s) {
    std::printf("  %-28s %8.3f s   cpu/wall %5.2f   peak %7.1f MiB\n", name, s.wall, s.cpu_ratio, s.peak_mib);
  };
  row("rg --files", sf);
  row("cindral analyze", sa);
  row("find -name", sn);
  row("project-file search", ss);
  // A ratio of medians: for example, 1.0 s for analyze over 0.4 s for rg gives 2.50.
  std::printf("  analyze / rg --files          %5.2f x (target 2.5)\n", sa.wall / sf.wall);
  std::printf("  project-file search / find    %5.2f x (target 1.5)\n", ss.wall / sn.wall);
  std::printf("  load average: %s\n", LoadAverage().c_str());
  // The timings are still printed when a check fails, but the exit code is then 1.
  return ok ? 0 : 1;
}
