#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "analyzer/languageanalyzer/languageanalyzer.h"

namespace cindral::analyzer::languageanalyzer {
namespace {

// The search that only tries places starting with "http" finds what a plain
// unanchored search of the pattern finds.
TEST(FindURLsTest, SameAsAnUnanchoredSearch) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  RE2 re("(" + std::string(kURLPattern) + ")", opts);
  ASSERT_TRUE(re.ok());
  const std::string pieces[] = {"http", "https", "://", "a", "b.c", ".", "/", "-", "~", "@", ":", "%", "#", "?",
                                "8443", " ", "\n", "x", "htt", "\xff", "_"};
  std::mt19937 rng(42);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    std::vector<std::string_view> fast;
    FindURLs(text, fast);
    std::vector<std::string> want;
    re2::StringPiece input(text);
    std::string match;
    while (RE2::FindAndConsume(&input, re, &match)) want.push_back(match);
    std::vector<std::string> got(fast.begin(), fast.end());
    ASSERT_EQ(got, want) << text;
  }
}

}  // namespace
}  // namespace cindral::analyzer::languageanalyzer
