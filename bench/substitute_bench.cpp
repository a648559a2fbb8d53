// Substitution of a large job text: a 1.5 MiB file (substituted, near the
// job-file limit) holding 10,000 references to plain, list and nested
// variables. Built and run by bench/substitute_bench.sh.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/yamlconfigmanager/limits.h"
#include "pkg/yamlconfigmanager/replacer.h"
#include "pkg/yamlconfigmanager/substitute.h"

namespace {

using cindral::yamlconfigmanager::PrepareVars;
using cindral::yamlconfigmanager::SubstituteText;
using cindral::yamlconfigmanager::VarScope;

// The references are spread evenly through the text, one per stretch of kTextBytes / kReferences
// bytes.
constexpr int kReferences = 10000;
// The references grow it by about 330 KB.
constexpr std::size_t kTextBytes = cindral::yamlconfigmanager::kMaxJobFileBytes / 4 * 3;

// Fifty plain variables, two lists (three and two values), and COMBO, which nests both lists and
// PLAIN_1.
VarScope Scope() {
  VarScope scope;
  for (int i = 0; i < 50; ++i) {
    scope.vars["PLAIN_" + std::to_string(i)] = {{"value-" + std::to_string(i)}, false};
  }
  scope.vars["OS"] = {{"linux", "win", "mac"}, false};
  scope.vars["BROWSER"] = {{"chrome", "firefox"}, false};
  scope.vars["COMBO"] = {{"${OS}-${BROWSER}-${PLAIN_1}"}, false};
  return scope;
}

std::string JobText() {
  std::string text;
  text.reserve(kTextBytes + 4096);
  const std::string filler = "# " + std::string(120, 'x') + "\n";
  // Filler lines are appended after each reference until the text reaches per_line times (i + 1)
  // bytes, so each reference starts its own stretch of the text.
  const std::size_t per_line = kTextBytes / kReferences;
  for (int i = 0; i < kReferences; ++i) {
    std::string line;
    // The four kinds take turns: a plain value, a list, a nested variable, and a name that Scope
    // never defines.
    switch (i % 4) {
      case 0: line = "key" + std::to_string(i) + ": ${PLAIN_" + std::to_string(i % 50) + "}\n"; break;
      case 1: line = "os" + std::to_string(i) + ": ${OS}\n"; break;
      case 2: line = "combo" + std::to_string(i) + ": ${COMBO}\n"; break;
      default: line = "left" + std::to_string(i) + ": ${NOT_SET_ANYWHERE_" + std::to_string(i) + "}\n"; break;
    }
    text += line;
    while (text.size() < per_line * static_cast<std::size_t>(i + 1)) text += filler;
  }
  return text;
}

void BM_SubstituteLargeJobText(benchmark::State& state) {
  // The text is built once, outside the loop, so only preparation and substitution are timed.
  const std::string text = JobText();
  for (auto _ : state) {
    // A fresh scope each round gives PrepareVars the same input every iteration.
    VarScope scope = Scope();
    // A truthy return from PrepareVars is treated as an error. PLAIN_2 is given the value
    // "from-flag".
    if (PrepareVars(scope, {{"PLAIN_2", {"from-flag"}}})) state.SkipWithError("PrepareVars failed");
    auto result = SubstituteText(scope, text);
    benchmark::DoNotOptimize(result.text.data());
    if (result.err) state.SkipWithError("SubstituteText failed");
  }
  // Throughput counts the bytes of the text before substitution.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["references"] = kReferences;
}
BENCHMARK(BM_SubstituteLargeJobText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
