// Times the POM reader's Parse on a generated multi-module tree against
// "xmllint --noout" over the same POM files, and "cindral analyze" on a Java
// tree against "rg --files"; median of alternating warm runs, peak memory,
// and a check that the analysis lists as many test files as rg lists names
// matching the Java test-path patterns.
//
//   pom_reader_bench <xmllint> <pom-list> <root-pom> <cindral> <rg> <java-tree> <fan-out-pom>
//   pom_reader_bench --parse <root-pom>   (one Parse; prints the counts)
#include <re2/re2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "depparser/java/pom/pom.h"

namespace {

using namespace benchrun;
namespace pom = cindral::depparser::java::pom;

int ParseOnce(const std::string& root) {
  std::ifstream in(root, std::ios::binary);
  auto reader = pom::newPomParser(root, {pom::WithOffline(true), pom::WithOnlyTestDeps(false)});
  auto parsed = reader->Parse(in);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().Text().c_str());
    return 1;
  }
  std::size_t roots = 0;
  for (const auto& d : parsed->Dependencies) roots += d.Root;
  std::printf("%zu libraries, %zu records, %zu roots\n", parsed->Libraries.size(), parsed->Dependencies.size(), roots);
  return 0;
}

// The names rg lists that the analyzer's Java test-path patterns match.
long CountJavaTests(const std::string& listing) {
  static const RE2 a(R"((^|/)test/.*Test(s?)\.java$)");
  static const RE2 b(R"((^|/)test(/|/.*/)Test.*\.java$)");
  long n = 0;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) n += RE2::PartialMatch(line, a) || RE2::PartialMatch(line, b);
  return n;
}

// The number in the "testFiles" list of the result file: its entries.
long CountResultTests(const std::string& report) {
  long n = 0;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) n += line.ends_with(".java") && line.find("── ") != std::string::npos;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--parse") return ParseOnce(argv[2]);
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s <xmllint> <pom-list> <root-pom> <cindral> <rg> <java-tree> <fan-out-pom>\n",
                 argv[0]);
    return 2;
  }
  char exe[4096];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return 2;
  exe[len] = 0;
  const std::string xmllint = argv[1], listFile = argv[2], root = argv[3], cindral = argv[4], rg = argv[5],
                    tree = argv[6], fanout = argv[7];

  std::vector<std::string> lint = {xmllint, "--noout"};
  {
    std::ifstream in(listFile);
    for (std::string line; std::getline(in, line);) lint.push_back(line);
  }
  const std::vector<std::string> parse = {exe, "--parse", root};
  const std::vector<std::string> files = {rg, "--files", tree};
  const std::vector<std::string> analyze = {cindral, "analyze", "--hide-file-tree", "-u", "bench", "-k", "bench",
                                            "-t", tree};

  Run counts = Spawn(parse, true);
  Run listed = Spawn(files, true);
  Run shown = Spawn({cindral, "analyze", "-u", "bench", "-k", "bench", "-t", tree}, true);
  const long rgTests = CountJavaTests(listed.output), shownTests = CountResultTests(shown.output);
  std::printf("%zu POM files; Parse: %s", lint.size() - 2, counts.output.c_str());
  std::printf("rg lists %ld Java test-file names, the analysis %ld\n", rgTests, shownTests);
  bool ok = !counts.output.empty() && rgTests == shownTests && rgTests > 0 &&
            shown.output.find("| Build Tool         | maven") != std::string::npos;
  if (!ok) std::printf("FAIL: no parse, counts differ or no Maven report\n%s\n", shown.output.c_str());

  const std::vector<std::string> parseFanout = {exe, "--parse", fanout};
  Run fanned = Spawn(parseFanout, true);
  ok = ok && !fanned.output.empty();

  std::vector<Run> rLint, rParse, rFiles, rAnalyze, rFanout;
  for (int round = 0; round < 5; ++round) {
    rLint.push_back(Spawn(lint, false));
    rParse.push_back(Spawn(parse, false));
    rFiles.push_back(Spawn(files, false));
    rAnalyze.push_back(Spawn(analyze, false));
    rFanout.push_back(Spawn(parseFanout, false));
  }
  Summary sl = Summarise(rLint), sp = Summarise(rParse), sf = Summarise(rFiles), sa = Summarise(rAnalyze),
          so = Summarise(rFanout);
  auto row = [](const char* name, const Summary& s) {
    std::printf("  %-28s %8.3f s   cpu/wall %5.2f   peak %7.1f MiB\n", name, s.wall, s.cpu_ratio, s.peak_mib);
  };
  row("xmllint --noout", sl);
  row("POM reader Parse", sp);
  row("rg --files", sf);
  row("cindral analyze", sa);
  row("Parse of the fan-out POM", so);
  std::printf("  Parse / xmllint               %5.2f x (target 3.0), peak %s 256 MiB\n", sp.wall / sl.wall,
              sp.peak_mib < 256 ? "under" : "NOT under");
  std::printf("  analyze / rg --files          %5.2f x (target 2.5)\n", sa.wall / sf.wall);
  std::printf("  fan-out POM                   %5.1f ms (target 50)\n", so.wall * 1000);
  std::printf("  load average: %s\n", LoadAverage().c_str());
  return ok ? 0 : 1;
}
