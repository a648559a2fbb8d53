// Replays every fuzz target's seed corpus (tests/fuzz/corpus/<target>/) in
// the ordinary builds, so each change runs the targets over their seeds.
// A crash, a sanitizer report or a broken property ends the test's process.
// A seed named "refused..." must be refused by the target's reader, every
// other seed must get past it (fuzz_target.h, kRefused), so a reader that
// comes to refuse a seed cannot leave its target fuzzing only the refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

#define CINDRAL_FUZZ(name) int FuzzTarget_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef CINDRAL_FUZZ

namespace {

namespace fs = std::filesystem;

struct ReplayTarget {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

// gtest shows a parameter by its target's name, not by the record's bytes,
// which change from build to build.
void PrintTo(const ReplayTarget& target, std::ostream* out) { *out << target.name; }

const std::vector<ReplayTarget>& ReplayTargets() {
  static const std::vector<ReplayTarget> kTargets = {
#define CINDRAL_FUZZ(name) {#name, &FuzzTarget_##name},
#include "fuzz_targets.inc"
#undef CINDRAL_FUZZ
  };
  return kTargets;
}

fs::path CorpusRoot() { return fs::path(CINDRAL_FUZZ_CORPUS); }

std::string ReadSeed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public ::testing::TestWithParam<ReplayTarget> {};

TEST_P(FuzzReplay, SeedCorpus) {
  const ReplayTarget& target = GetParam();
  const fs::path dir = CorpusRoot() / target.name;
  std::set<fs::path> seeds;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) seeds.insert(entry.path());
  }
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << dir;
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.string());
    const std::string bytes = ReadSeed(seed);
    const bool refused = seed.filename().string().starts_with("refused");
    EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
              refused ? cindral::fuzzing::kRefused : cindral::fuzzing::kReached)
        << (refused ? "a seed named \"refused...\" got past the target's reader"
                    : "the target's reader refused the seed, so the target never reaches what it is for");
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(ReplayTargets()),
                         [](const ::testing::TestParamInfo<ReplayTarget>& info) { return std::string(info.param.name); });

// Every corpus folder belongs to a target, so a renamed target cannot leave
// its seeds unreplayed.
TEST(FuzzCorpus, EveryFolderIsATarget) {
  std::set<std::string> names;
  for (const auto& t : ReplayTargets()) names.insert(t.name);
  for (const auto& entry : fs::directory_iterator(CorpusRoot())) {
    EXPECT_TRUE(names.contains(entry.path().filename().string())) << entry.path();
  }
}

}  // namespace
