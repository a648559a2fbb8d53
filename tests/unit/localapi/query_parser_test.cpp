// The test-filter query language: tokens with their positions, the syntax trees
// and refusals of the parser, and the nesting cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/cliguiutils/lexer.h"
#include "pkg/cliguiutils/parser.h"

namespace cindral::cliguiutils {
namespace {

std::vector<Token> Tokens(std::string_view text) {
  Lexer lexer = NewLexer(text);
  std::vector<Token> out;
  do {
    out.push_back(lexer.NextToken());
  } while (out.back().Type != TokenEnd && out.size() < 100);
  return out;
}

const Token End{TokenEnd, "", 0, 0};
const Token Unknown{TokenAnd, "", 0, 0};

TEST(QueryLexer, TokensWithLineAndColumn) {
  struct Case {
    std::string text;
    std::vector<Token> want;
  };
  const std::vector<Case> cases = {
      {R"(suite.name = "x")",
       {{TokenIdentifier, "suite.name", 1, 11}, {TokenEqual, "=", 1, 12}, {TokenString, "x", 1, 16}, End}},
      {R"(a.b ~~ "x")", {{TokenIdentifier, "a.b", 1, 4}, {TokenContains, "~~", 1, 6}, {TokenString, "x", 1, 10}, End}},
      {R"(a.b ~ "")", {{TokenIdentifier, "a.b", 1, 4}, {TokenContains, "~", 1, 5}, {TokenString, "", 1, 8}, End}},
      {R"(a.b !~ "x")",
       {{TokenIdentifier, "a.b", 1, 4}, {TokenNotContains, "!~", 1, 6}, {TokenString, "x", 1, 10}, End}},
      // A lone "!" is an unknown byte: AND without literal or position.
      {"!x", {Unknown, {TokenIdentifier, "x", 1, 3}, End}},
      {R"(fileMethod.name!="a"OR)",
       {{TokenIdentifier, "fileMethod.name", 1, 16},
        {TokenNotEqual, "!=", 1, 17},
        {TokenString, "a", 1, 20},
        {TokenOr, "OR", 1, 23},
        End}},
      // A line feed starts the next line at column 1; blanks, tabs and carriage
      // returns are skipped.
      {"a.b = \"x\"\r\n\tNot (c.d = \"y\")",
       {{TokenIdentifier, "a.b", 1, 4},
        {TokenEqual, "=", 1, 5},
        {TokenString, "x", 1, 9},
        {TokenNot, "Not", 2, 5},
        {TokenLeftParen, "(", 2, 6},
        {TokenIdentifier, "c.d", 2, 10},
        {TokenEqual, "=", 2, 11},
        {TokenString, "y", 2, 15},
        {TokenRightParen, ")", 2, 16},
        End}},
      {"Not", {{TokenNot, "Not", 1, 4}, End}},
      {"aNd oR", {{TokenAnd, "aNd", 1, 4}, {TokenOr, "oR", 1, 7}, End}},
      // A dot makes any run an identifier, even one that begins with a keyword.
      {"AND.x", {{TokenIdentifier, "AND.x", 1, 6}, End}},
      {"_a1.b_2", {{TokenIdentifier, "_a1.b_2", 1, 8}, End}},
      {"#", {Unknown, End}},
      {"x==", {{TokenIdentifier, "x", 1, 2}, {TokenEqual, "=", 1, 2}, {TokenEqual, "=", 1, 3}, End}},
      // Digits, punctuation and every byte of a non-ASCII character are unknown.
      {"1,&|'$", {Unknown, Unknown, Unknown, Unknown, Unknown, Unknown, End}},
      {"\xC3\xA9x", {Unknown, Unknown, {TokenIdentifier, "x", 1, 4}, End}},
      {"\"caf\xC3\xA9\"", {{TokenString, "caf\xC3\xA9", 1, 7}, End}},
      // Unterminated: up to the end, the column one past the last byte.
      {R"(a.b = "xy)", {{TokenIdentifier, "a.b", 1, 4}, {TokenEqual, "=", 1, 5}, {TokenString, "xy", 1, 10}, End}},
      // No escapes: the backslash stays and the quote ends the string.
      {R"("a\"b")", {{TokenString, "a\\", 1, 4}, {TokenIdentifier, "b", 1, 6}, {TokenString, "", 1, 7}, End}},
      // A zero byte ends the text, also inside a string.
      {std::string("a.b\0 OR", 7), {{TokenIdentifier, "a.b", 1, 4}, End}},
      {std::string("\"ab\0\" OR", 8), {{TokenString, "ab", 1, 4}, End}},
      {"", {End}},
      {" \t\r\n ", {End}},
  };
  for (const auto& c : cases) {
    const auto got = Tokens(c.text);
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Type, c.want[i].Type) << c.text << " token " << i;
      EXPECT_EQ(got[i].Literal, c.want[i].Literal) << c.text << " token " << i;
      EXPECT_EQ(got[i].Line, c.want[i].Line) << c.text << " token " << i;
      EXPECT_EQ(got[i].Column, c.want[i].Column) << c.text << " token " << i;
    }
  }
}

TEST(QueryLexer, EndRepeats) {
  Lexer lexer = NewLexer("x");
  EXPECT_EQ(lexer.NextToken().Type, TokenIdentifier);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lexer.NextToken(), End);
}

// The syntax tree as compact text: comparisons as field, operator kind, value.
std::string Show(const QueryNode* n) {
  if (!n) return "-";
  switch (n->Type) {
    case NodeBinary:
      return std::string("(") + Show(n->Left.get()) + (n->Operator == TokenAnd ? " AND " : " OR ") +
             Show(n->Right.get()) + ")";
    case NodeUnary:
      return "NOT " + Show(n->Right.get());
    case NodeComparison:
      return Show(n->Left.get()) + " " + std::to_string(n->Operator) + " " + Show(n->Right.get());
    case NodeField:
      return n->Field;
    case NodeValue:
      return "'" + n->Value + "'";
  }
  return "?";
}

std::string ParseText(std::string_view text) {
  auto r = NewParser(text).Parse();
  if (!r) return "error: " + r.error().Text();
  return Show(r->get());
}

const std::string kPathFormat =
    ". Expected format: <type>.<field> where type is one of:\n\t\t\tsuite, package, fileClass, fileMethod, suiteTest, "
    "function, suiteClass, suiteMethod";
const std::string kNodeTypes =
    ". Must be one of: suite, package, fileClass, fileMethod, suiteTest, function, suiteClass, suiteMethod";
const std::string kFields = ". Must be one of: name, path, type, annotation_name, test_framework";

TEST(QueryParser, TreesAndRefusals) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {R"(suite.name = "x")", "suite.name 3 'x'"},
      {R"(fileMethod.name ~~ "a" or suite.path !~ "b" AND NOT NOT package.type != "c")",
       "(fileMethod.name 4 'a' OR (suite.path 5 'b' AND NOT NOT package.type 6 'c'))"},
      {R"(suite.name="a" OR suite.name="b" OR suite.name="c")",
       "((suite.name 3 'a' OR suite.name 3 'b') OR suite.name 3 'c')"},
      {R"(suite.name="a" and (suite.name="b" or suite.name="c"))",
       "(suite.name 3 'a' AND (suite.name 3 'b' OR suite.name 3 'c'))"},
      {R"(suite.test_framework="" AND function.annotation_name~"")",
       "(suite.test_framework 3 '' AND function.annotation_name 4 '')"},
      // Side by side: the first comparison alone, the rest ignored.
      {R"(suite.name = "a" suite.name = "b")", "suite.name 3 'a'"},
      // A comma, "#" or digit reads as AND.
      {R"(suite.name = "a", suite.name = "b")", "(suite.name 3 'a' AND suite.name 3 'b')"},
      {R"(suite.name = "a" # suite.name = "b")", "(suite.name 3 'a' AND suite.name 3 'b')"},
      {R"(suite.name = "a" 7 suite.name = "b")", "(suite.name 3 'a' AND suite.name 3 'b')"},
      {R"(suite.name = "a" && suite.name = "b")", "error: Expect path identifier."},
      {R"(suite.name = "a" || suite.name = "b")", "error: Expect path identifier."},
      {R"(suite.name == "a")", "error: Expect string value."},
      {R"(suite.name ! "a")", "error: expect operator (=, ~, !~)"},
      {R"(suite.name "a")", "error: expect operator (=, ~, !~)"},
      {R"(suite.name = 'a')", "error: Expect string value."},
      {R"(suite.name = 5)", "error: Expect string value."},
      {R"((suite.name = "a")", "error: Expect ')' after expression."},
      {"", "error: Expect path identifier."},
      {"  \t\n ", "error: Expect path identifier."},
      {R"(NOT)", "error: Expect path identifier."},
      {R"(suite = "a")", "error: invalid path format: suite" + kPathFormat},
      {R"(suite.name.x = "a")", "error: invalid path format: suite.name.x" + kPathFormat},
      {R"(Suite.name = "a")", "error: invalid node type: Suite" + kNodeTypes},
      {R"(.name = "a")", "error: Expect path identifier."},  // "." is an unknown byte
      {R"(suite.Name = "a")", "error: invalid field: Name" + kFields},
      {R"(suite. = "a")", "error: invalid field: " + kFields},
      // The backslash stays in the value; what follows is ignored.
      {R"(suite.name = "a\" suite.name = "b")", "suite.name 3 'a\\'"},
      {R"(suite.name = "a\" OR suite.name = "b")", "(suite.name 3 'a\\' OR suite.name 3 'b')"},
      {R"(suite.name = "a"))", "suite.name 3 'a'"},
      {R"(suite.name = "a" OR)", "error: Expect path identifier."},
      {R"(suite.name = "unterminated)", "suite.name 3 'unterminated'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseText(c.text), c.want) << c.text;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(QueryParser, NestingCapButLongChains) {
  const std::string cmp = R"(suite.name = "a")";
  EXPECT_EQ(ParseText(Repeat("(", 64) + cmp + Repeat(")", 64)), "suite.name 3 'a'");
  EXPECT_EQ(ParseText(Repeat("(", 65) + cmp + Repeat(")", 65)), "error: query nesting too deep");
  EXPECT_EQ(ParseText(Repeat("NOT ", 64) + cmp), Repeat("NOT ", 64) + "suite.name 3 'a'");
  EXPECT_EQ(ParseText(Repeat("NOT ", 100000) + cmp), "error: query nesting too deep");
  EXPECT_EQ(ParseText(Repeat("NOT (", 32) + cmp + Repeat(")", 32)), Repeat("NOT ", 32) + "suite.name 3 'a'");
  EXPECT_EQ(ParseText(Repeat("NOT (", 33) + cmp + Repeat(")", 33)), "error: query nesting too deep");
  // The depth is of nesting, not of the count: many groups side by side pass.
  auto wide = NewParser(Repeat("(" + cmp + ") AND ", 1000) + cmp).Parse();
  EXPECT_TRUE(wide) << wide.error().Text();

  // A long chain builds, and is released, without one stack frame per link.
  std::string chain = cmp;
  for (int i = 0; i < 100000; ++i) chain += " OR " + cmp;
  auto tree = NewParser(chain).Parse();
  ASSERT_TRUE(tree) << tree.error().Text();
  int links = 0;
  for (const QueryNode* n = tree->get(); n->Type == NodeBinary; n = n->Left.get()) ++links;
  EXPECT_EQ(links, 100000);
}

}  // namespace
}  // namespace cindral::cliguiutils
