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

// Text from files reaches the terminal with its controls shown, not acted on;
// line breaks, tabs and our own colour sequences pass.
TEST(EscapeControlTest, ShowsControlsKeepsLayoutAndColours) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, \"quoted\" \\ x", "plain text, \"quoted\" \\ x"},
      {"a\nb\tc", "a\nb\tc"},
      {"\x1b[2J\x1b[Hgone", "\\x1b[2J\\x1b[Hgone"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\a"},
      {"over\rwrite\b", "over\\rwrite\\b"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x7f", "\\x7f"},
      {"c1 \xc2\x9b" "2J", "c1 \\u009b2J"},
      {"\x1b[91mERR\x1b[0m \x1b[36mv\x1b[39m \x1b[101mnote\x1b[0m", "\x1b[91mERR\x1b[0m \x1b[36mv\x1b[39m \x1b[101mnote\x1b[0m"},
      {"\x1b[8mhidden\x1b[0m", "\\x1b[8mhidden\x1b[0m"},
      {"l\xc3\xbc \xf0\x9f\x90\xa7", "l\xc3\xbc \xf0\x9f\x90\xa7"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControl(in), want) << in;

  // Errors keep their code and cause; one without controls stays the same object.
  errs::error coded = errs::ErrYmlVal("Invalid os: \x1b[2J");
  errs::error safe = errs::EscapeControl(coded);
  EXPECT_EQ(safe.Text().find("\x1b[2J"), std::string::npos) << safe.Text();
  EXPECT_NE(safe.Text().find("Invalid os: \\x1b[2J"), std::string::npos) << safe.Text();
  EXPECT_EQ(errs::CodeOf(safe), "ERR::YML::VAL");
  EXPECT_TRUE(errs::Is(safe, coded));
  errs::error clean = errs::ErrYmlVal("Invalid os: solaris");
  EXPECT_EQ(errs::EscapeControl(clean), clean);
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
