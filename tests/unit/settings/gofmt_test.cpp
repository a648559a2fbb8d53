#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::gofmt {
namespace {

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list = {"a", "b"};
  std::vector<int> nums = {1, 2, 3};
  std::map<std::string, int> m = {{"x", 1}, {"y", 2}};
  const Case cases[] = {
      {Sprintf("%s=%d", "n", 42), "n=42"},
      {Sprintf("%v|%v|%v", true, 3, 2.5), "true|3|2.5"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%q", list), "[\"a\" \"b\"]"},
      {Sprintf("%d", nums), "[1 2 3]"},
      {Sprintf("%v", m), "map[x:1 y:2]"},
      {Sprintf("%5d|%-5s|%05d", 42, "ab", -7), "   42|ab   |-0007"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%f", 1.5), "1.500000"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("100%% %s", "done"), "100% done"},
      {Sprintf("%s %s", "one"), "one %!s(MISSING)"},
      {Sprintf("%s", "one", "two"), "one%!(EXTRA two)"},
      {Sprintf("%d", "text"), "%!d(string=text)"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 0.1), "0.1"},
      // Widths and precisions past a million are refused, not overflowed.
      {Sprintf("%99999999999999999999d|", 7), "%!(BADWIDTH)7|"},
      {Sprintf("%.4294967297f|", 1.5), "%!(BADPREC)1.500000|"},
      {Sprintf("%1000001s", "x"), "%!(BADWIDTH)x"},
      {std::to_string(Sprintf("%1000000s", "x").size()), "1000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, NoArgumentsLeavesPercentSignsAlone) { EXPECT_EQ(Sprintf("50% %d done"), "50% %d done"); }

TEST(SprintfTest, ErrorsPrintAsTheirText) {
  errs::error e = errs::New("boom");
  EXPECT_EQ(Sprintf("failed: %v", e), "failed: boom");
  EXPECT_EQ(Sprintf("failed: %w", e), "failed: boom");
  EXPECT_EQ(Sprintf("%v", errs::error()), "<nil>");
}

}  // namespace
}  // namespace cindral::gofmt
