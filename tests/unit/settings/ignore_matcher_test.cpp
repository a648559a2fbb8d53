#include "pkg/utils/ignore_matcher.h"

#include <gtest/gtest.h>

#include <string>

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
