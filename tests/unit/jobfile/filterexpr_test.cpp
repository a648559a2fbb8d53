/*
 * Tests the row filter expression language. Each expression is compiled with Filter::New, applied
 * to one fixed JSON array of rows, and judged by which row ids survive and in what order. Kept
 * does the compile and apply in one step and turns the result into a list of ids. Other tests
 * cover expressions that must be refused, very deep nesting, and Apply's need for an array input.
 */
#include "pkg/filterexpr/filterexpr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cindral::filterexpr {
namespace {

using nlohmann::json;

// Rows chosen so each operator has rows that pass, fail and lack the member.
const json& Rows() {
  // The rows are parsed once, on the first call, and kept for the rest of the run. Each row has an
  // integer id so results can be compared as id lists. Row 3 has no browser, and row 4 has a null
  // user and an empty os, which give the missing, null and empty cases.
  static const json rows = json::parse(R"([
    {"id": 0, "browser": "chrome", "os": "win", "tags": ["smoke", "eu"], "user": {"region": "us", "age": 30}},
    {"id": 1, "browser": "firefox", "os": "linux", "tags": [], "note": "", "user": {"region": "eu"}},
    {"id": 2, "browser": "chrome", "os": "mac", "tags": ["slow", 7], "user": {"age": 2.5}, "flag": true},
    {"id": 3, "os": "win", "note": "quote \" and back\\slash", "meta": {"a": null}, "list": [{"n": "x"}]},
    {"id": 4, "browser": "Edge", "os": "", "user": null, "flag": false, "city": "Zürich"}
  ])");
  return rows;
}

// Returns the ids of the rows that pass expr, in the order Apply yields them. A compile failure is
// recorded with its error text and gives an empty list, so a case expecting {} still fails through
// the EXPECT instead of passing quietly.
std::vector<int> Kept(const std::string& expr) {
  auto f = Filter::New(expr);
  // f.error() is only read when f holds no value; on success the ternary adds an empty string to
  // the message.
  EXPECT_TRUE(f.has_value()) << expr << ": " << (f ? "" : f.error().Text());
  if (!f) return {};
  auto out = f->Apply(Rows());
  EXPECT_TRUE(out.has_value());
  std::vector<int> ids;
  // Each kept row is read with get<int>, so every row must carry a numeric id.
  for (const auto& row : *out) ids.push_back(row["id"].get<int>());
  return ids;
}

TEST(FilterExprTest, SelectsRowsInOrder) {
  struct Case {
    std::string expr;
    std::vector<int> want;
  };
  // The cases run in the listed order against the same rows. A missing or null member fails == and
  // passes !=, which is why rows 3 and 4 pass user.region != "us". Numbers and booleans compare by
  // their text. Because and binds tighter than or, the unparenthesised chrome-or-Edge case keeps
  // row 2 even though its os is mac.
  const std::vector<Case> cases = {
      {R"(browser == "chrome")", {0, 2}},
      {R"(browser != "chrome")", {1, 3, 4}},  // a missing member is "not equal"
      {R"(user.region == "us")", {0}},
      {R"(user.region != "us")", {1, 2, 3, 4}},
      {R"(user.age == "30")", {0}},          // numbers compare in plain decimal
      {R"(user.age == "2.5")", {2}},
      {R"(flag == "true")", {2}},
      {R"(flag == "false")", {4}},
      {R"(user == "null")", {}},             // null has no text form
      {R"(tags contains "smoke")", {0}},
      {R"(tags contains "7")", {2}},
      {R"("eu" in tags)", {0}},
      {R"("eu" not in tags)", {1, 2, 3, 4}},
      {R"(user contains "age")", {0, 2}},    // member name of an object
      {R"(browser contains "ref")", {1}},    // substring of a text
      {R"(tags is empty)", {1, 3, 4}},
      {R"(note is empty)", {0, 1, 2, 4}},
      {R"(user is empty)", {3, 4}},
      {R"(meta.a is empty)", {0, 1, 2, 3, 4}},
      {R"(os is not empty)", {0, 1, 2, 3}},
      {R"(browser matches "^(chrome|edge)$")", {0, 2}},
      {R"(browser matches "(?i)^edge$")", {4}},
      {R"(browser matches "ref")", {1}},     // a search, not a whole match
      {R"(browser not matches "^c")", {1, 3, 4}},
      {R"(id matches "^[34]$")", {3, 4}},
      {R"(list.0.n == "x")", {3}},
      {R"(list.1.n == "x")", {}},
      {R"(city == "Zürich")", {4}},
      {R"(city == "Z\u00fcrich")", {4}},
      {R"(note == "quote \" and back\\slash")", {3}},
      {R"((browser == "chrome" or browser == "Edge") and (os == "win"))", {0}},
      {R"(browser == "chrome" or browser == "Edge" and os == "")", {0, 2, 4}},  // and binds tighter
      {R"((browser == "chrome" or browser == "Edge") and os == "")", {4}},
      {R"(not browser == "chrome")", {1, 3, 4}},
      {R"(not (os == "win" or os == "mac"))", {1, 4}},
      {R"(not not os == "win")", {0, 3}},
      {"\tos   ==\"win\"\n", {0, 3}},
  };
  // Each failing case reports its expression, so the entry at fault is easy to find.
  for (const auto& c : cases) EXPECT_EQ(Kept(c.expr), c.want) << c.expr;
}

TEST(FilterExprTest, RejectsInvalidExpressions) {
  // Each entry is malformed in one way: empty or blank input, a missing or unquoted value, a bad
  // escape or lone surrogate, unbalanced parentheses, a dangling or doubled operator, an operator
  // used the wrong way round, an empty path segment, a keyword used as a member name, or trailing
  // text.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "()",
      R"(browser)",
      R"(browser ==)",
      R"(browser == chrome)",          // values must be quoted
      R"(browser = "chrome")",
      R"(browser == "chrome)",         // unterminated
      R"(browser == "a\qb")",          // unknown escape
      R"(browser == "\u12")",
      R"(browser == "\ud800")",        // lone surrogate
      R"((browser == "chrome")",
      R"(browser == "chrome"))",
      R"(browser == "chrome" and)",
      R"(browser == "chrome" or or os == "win")",
      R"(browser == "chrome" os == "win")",
      R"(browser matches "(")",        // invalid pattern
      R"(browser not == "x")",
      R"(browser is "x")",
      R"(browser in "x")",
      R"("x" in)",
      R"("x" contains tags)",
      R"(a..b == "x")",
      R"(.a == "x")",
      R"(and == "x")",
      R"(browser == "x" # comment)",
  };
  // Every refusal must carry the shared "invalid filter expression" text. The message is only read
  // when New failed.
  for (const auto& expr : bad) {
    auto f = Filter::New(expr);
    EXPECT_FALSE(f.has_value()) << expr;
    if (!f) {
      EXPECT_NE(f.error().Text().find("invalid filter expression"), std::string::npos) << f.error().Text();
    }
  }
}

TEST(FilterExprTest, DeepNestingFailsCleanly) {
  // 100000 opening parentheses, or 100000 stacked nots, must come back from New as an error
  // result, while 50 balanced levels must still compile.
  std::string deep(100000, '(');
  EXPECT_FALSE(Filter::New(deep + "a == \"b\"").has_value());
  std::string nots;
  for (int i = 0; i < 100000; ++i) nots += "not ";
  EXPECT_FALSE(Filter::New(nots + "a == \"b\"").has_value());
  // Moderate nesting is fine.
  EXPECT_TRUE(Filter::New(std::string(50, '(') + "a == \"b\"" + std::string(50, ')')).has_value());
}

TEST(FilterExprTest, ApplyNeedsAList) {
  auto f = Filter::New(R"(a == "b")");
  ASSERT_TRUE(f.has_value());
  // Apply accepts only a JSON array: an object or a string input gives an error, while an empty
  // array gives back an empty array rather than an error.
  EXPECT_FALSE(f->Apply(json::object({{"a", "b"}})).has_value());
  EXPECT_FALSE(f->Apply(json("a")).has_value());
  auto empty = f->Apply(json::array());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_array());
  EXPECT_TRUE(empty->empty());
  // Elements that are not objects simply lack every member.
  auto mixed = Filter::New(R"(a != "b")")->Apply(json::parse(R"([1, "x", null, {"a": "b"}, {"a": "c"}])"));
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, json::parse(R"([1, "x", null, {"a": "c"}])"));
}

}  // namespace
}  // namespace cindral::filterexpr
