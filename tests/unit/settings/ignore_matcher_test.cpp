#include "pkg/utils/ignore_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "pkg/utils/utils.h"

namespace cindral::utils {
namespace {

struct IgnoreCase {
  std::string rules;
  std::string path;
  bool is_dir;
  bool ignored;
};

TEST(GitIgnoreMatcherTest, GitRules) {
  const IgnoreCase cases[] = {
      // Comments, blank lines and escapes of the leading characters.
      {"# comment\n\n*.log", "a/b.log", false, true},
      {"# comment", "# comment", false, false},
      {"\\#notes", "#notes", false, true},
      {"\\!important", "!important", false, true},
      // Negation: the last rule that matches decides.
      {"*.log\n!keep.log", "keep.log", false, false},
      {"*.log\n!keep.log", "other.log", false, true},
      {"!keep.log\n*.log", "keep.log", false, true},
      // A trailing slash matches folders only.
      {"build/", "build", true, true},
      {"build/", "build", false, false},
      {"build/", "src/build", true, true},
      // A leading slash anchors at the ignore file's folder.
      {"/build", "build", true, true},
      {"/build", "src/build", true, false},
      {"/build/", "build", true, true},
      // An inner slash anchors too.
      {"doc/frotz", "doc/frotz", true, true},
      {"doc/frotz", "a/doc/frotz", true, false},
      // Without a slash the name matches at any depth.
      {"frotz", "a/b/frotz", false, true},
      // "*" and "?" stay within one name; classes.
      {"foo/*", "foo/bar", false, true},
      {"foo/*", "foo/bar/baz", false, false},
      {"a?c", "abc", false, true},
      {"a?c", "a/c", false, false},
      {"*.[oa]", "x.o", false, true},
      {"*.[oa]", "x.c", false, false},
      {"*.[!oa]", "x.c", false, true},
      {"[a-c]x", "bx", false, true},
      {"[a-c]x", "dx", false, false},
      {"[[:digit:]]*", "9lives", false, true},
      // "**" forms.
      {"**/foo", "foo", false, true},
      {"**/foo", "a/b/foo", false, true},
      {"**/foo/bar", "x/foo/bar", false, true},
      {"abc/**", "abc/x/y", false, true},
      {"abc/**", "abc", true, false},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "a/xb", false, false},
      {"a**b", "axxb", false, true},
      {"a**b", "ax/xb", false, false},
      // Escapes and trailing blanks.
      {"\\*star", "*star", false, true},
      {"\\*star", "xstar", false, false},
      {"trail   ", "trail", false, true},
      {"space\\ ", "space ", false, true},
      {"space\\ ", "space", false, false},
      // Windows line ends.
      {"*.tmp\r\n", "x.tmp", false, true},
      // Unterminated class never matches.
      {"[abc", "a", false, false},
  };
  for (const auto& c : cases) {
    auto m = GitIgnoreMatcher::FromText(c.rules);
    EXPECT_EQ(m.Match(c.path, c.is_dir), c.ignored) << "rules " << c.rules << " path " << c.path;
  }
}

struct WildCase {
  std::string pattern;
  std::string text;
  bool match;
};

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(WildMatchTest, Cases) {
  const WildCase cases[] = {
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"a*", "a", true},
      {"a*", "abc/d", false},
      {"*", "", true},
      {"*", "a/b", false},
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbYcZ", false},
      {"*a*a*b", "aaaab", true},
      {"*a*a*b", "aaaa", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      // Classes: never a "/", "]" first is a member, POSIX names, unclosed.
      {"[a-c]*", "b/", false},
      {"[/]", "/", false},
      {"a[/]b", "a/b", false},
      {"[!a]", "/", false},
      {"[]]", "]", true},
      {"[!]]", "x", true},
      {"[a-]", "-", true},
      {"[[:upper:]]x", "Qx", true},
      {"[[:bogus:]]", "a", false},
      {"[[:alpha:]", "a", false},
      {"[ab", "a", false},
      {"*[ab", "xa", false},
      // Escapes, an escaped "/" and a final backslash.
      {R"(\*)", "*", true},
      {R"(\*)", "x", false},
      {R"(a\)", R"(a\)", true},
      {R"(a\/b)", "a/b", true},
      {R"(a\/**\/b)", "a/x/b", true},
      {R"(a\/**\/b)", "a/x/y/b", false},
      // "**" as whole pieces, and as plain stars elsewhere.
      {"**", "", true},
      {"**", "a/b/c", true},
      {"**/", "a/", true},
      {"**/b", "b", true},
      {"**/b", "a/b", true},
      {"**/b", "ab", false},
      {"a/**", "a", false},
      {"a/**", "a/", true},
      {"a/**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**/**/b", "a/b", true},
      {"a/**/*/b", "a/b", false},
      {"a/**/*/b", "a/x/b", true},
      {"**/**", "a", true},
      {"a/**/**", "a", false},
      {"a/**/", "a/x/", true},
      {"a**b", "axb", true},
      {"a**b", "a/b", false},
      {"***/x", "q/x", true},
      {"x/***", "x/q/r", true},
      {"*.[oa]", "lib.a", true},
      {"foo/*/bar", "foo/x/bar", true},
      {"foo/*/bar", "foo/x/y/bar", false},
      {"foo/**/*.c", "foo/a/b/c.c", true},
      // Many stars or "**" pieces that fail late: each must be answered at
      // once, not after trying every way to share the text among the stars.
      {Repeat("*a", 16) + "*b", std::string(60, 'a'), false},
      {Repeat("*a", 16) + "*b", std::string(60, 'a') + "b", true},
      {Repeat("**/a/", 30) + "b", Repeat("a/", 200) + "c", false},
      {Repeat("**/a/", 30) + "b", Repeat("a/", 200) + "b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildMatch(c.pattern, c.text), c.match) << "pattern " << c.pattern << " text " << c.text;
  }
}

TEST(GitIgnoreMatcherTest, ParentsAndFiles) {
  auto m = GitIgnoreMatcher::FromText("/build\n");
  EXPECT_FALSE(m.Match("build/x.c", false));
  EXPECT_TRUE(m.MatchWithParents("build/x.c", false));
  EXPECT_FALSE(m.MatchWithParents("src/build/x.c", false));
  EXPECT_TRUE(GitIgnoreMatcher::FromText("# only comments\n\n").Empty());

  testsupport::TempDir dir;
  ASSERT_FALSE(CreateAndWriteFile(dir.str() + "/.gitignore", "*.log\n"));
  auto from_file = GitIgnoreMatcher::FromFile(dir.str() + "/.gitignore");
  ASSERT_TRUE(from_file.has_value());
  EXPECT_TRUE(from_file->Match("x.log", false));
  EXPECT_FALSE(GitIgnoreMatcher::FromFile(dir.str() + "/missing").has_value());
  EXPECT_FALSE(GitIgnoreMatcher::FromFile(dir.str()).has_value());
}

}  // namespace
}  // namespace cindral::utils
