// Times the test-filter queries over a generated test tree: parse + evaluate +
// build over all roots (median of 10) for several queries, and once the whole
// way of a request: read + decode + evaluate + encode (median of runs, 1 unless
// given). Prints one line per query and, last, "pipeline_ms <ms> methods <n>"
// for the scripts.
//   filter_bench <tree.json> <result.json> [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/cliguiutils/evaluator.h"
#include "pkg/cliguiutils/parser.h"
#include "pkg/utils/utils.h"

namespace {

namespace cg = cindral::cliguiutils;
using cindral::model::DiscoverResultV3;
using cindral::model::TreeNode;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

size_t CountMethods(const TreeNode& n) {
  size_t k = n.Type == "fileMethod" ? 1 : 0;
  if (n.Children)
    for (const auto& c : *n.Children) k += CountMethods(c);
  return k;
}

// Parse + evaluate over every root; false with a message when the query fails.
bool Filter(const std::string& query, const DiscoverResultV3& roots, DiscoverResultV3& out) {
  auto parsed = cg::NewParser(query).Parse();
  if (!parsed) {
    std::fprintf(stderr, "%s: %s\n", query.substr(0, 80).c_str(), parsed.error().Text().c_str());
    return false;
  }
  const cg::Evaluator ev = cg::NewEvaluator(parsed->get());
  out.clear();
  for (const auto& root : roots)
    if (auto found = ev.FindMatches(root)) out.push_back(std::move(*found));
  return true;
}

// The file through the reader the client uses for every file it loads.
std::string ReadFile(const char* path) {
  auto text = cindral::utils::ReadRegularFile(path);
  if (!text) std::fprintf(stderr, "%s\n", text.error().Text().c_str());
  return text ? std::move(*text) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return std::fprintf(stderr, "usage: filter_bench <tree.json> <result.json> [runs]\n"), 2;
  const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;

  auto decoded = cindral::model::ParseDiscoverResultV3(ReadFile(argv[1]));
  if (!decoded) return std::fprintf(stderr, "%s\n", decoded.error().Text().c_str()), 1;
  const DiscoverResultV3& roots = *decoded;

  // A version-2 filter text: one "=" comparison per listed test, joined by OR.
  std::string listed;
  int seen = 0, taken = 0;
  for (const auto& p : roots)
    for (const auto& c : p.Children.value_or(std::vector<TreeNode>{}))
      for (const auto& m : c.Children.value_or(std::vector<TreeNode>{}))
        if (seen++ % 196 == 0 && taken < 500)
          listed += (taken++ ? " OR " : "") + std::string("fileMethod.name = \"") + m.Name + "\"";

  const std::vector<std::pair<std::string, std::string>> queries = {
      {"login", R"(fileMethod.name ~ "login")"},
      {"class AND smoke", R"(fileClass.name = "C7Test" AND fileMethod.annotation_name = "Smoke")"},
      {"NOT smoke", R"(NOT fileMethod.annotation_name = "Smoke")"},
      {"shop OR cart", R"(package.name ~ "shop" OR fileMethod.name ~ "cart")"},
      {std::to_string(taken) + " = joined by OR", listed},
  };
  bool ok = true;
  std::printf("%-24s %12s %10s %s\n", "query", "median ms", "methods", "target");
  for (const auto& [label, query] : queries) {
    std::vector<double> times;
    size_t methods = 0;
    for (int run = 0; run < 10; ++run) {
      DiscoverResultV3 out;
      const auto t0 = Clock::now();
      if (!Filter(query, roots, out)) return 1;
      times.push_back(Ms(t0, Clock::now()));
      methods = 0;
      for (const auto& r : out) methods += CountMethods(r);
    }
    std::sort(times.begin(), times.end());
    const double median = (times[4] + times[5]) / 2;
    const bool met = median <= 50;
    ok = ok && met;
    std::printf("%-24s %12.1f %10zu %s\n", label.c_str(), median, methods, met ? "<= 50 ms: met" : "<= 50 ms: MISSED");
  }

  // One request the whole way: read, decode, evaluate, encode.
  std::vector<double> whole;
  size_t methods = 0;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Clock::now();
    const std::string file = ReadFile(argv[1]);
    const auto t1 = Clock::now();
    auto again = cindral::model::ParseDiscoverResultV3(file);
    if (!again) return 1;
    const auto t2 = Clock::now();
    DiscoverResultV3 out;
    if (!Filter(queries[0].second, *again, out)) return 1;
    const auto t3 = Clock::now();
    const std::string text = cindral::model::ToJson(out, 2);
    const auto t4 = Clock::now();
    whole.push_back(Ms(t0, t4));
    if (run == 0) {
      std::ofstream(argv[2], std::ios::binary) << text;
      for (const auto& r : out) methods += CountMethods(r);
      std::printf("read %.0f ms, decode %.0f ms, evaluate %.0f ms, encode %.0f ms\n", Ms(t0, t1), Ms(t1, t2),
                  Ms(t2, t3), Ms(t3, t4));
    }
  }
  std::sort(whole.begin(), whole.end());
  const double median = whole.size() % 2 ? whole[whole.size() / 2]
                                         : (whole[whole.size() / 2 - 1] + whole[whole.size() / 2]) / 2;
  std::printf("pipeline_ms %.0f methods %zu\n", median, methods);
  return ok ? 0 : 3;
}
