// Ignore rules in the form of git's ignore files: one pattern per line,
// comments, "!" negation, a trailing "/" for folders only, anchoring by a
// leading or inner "/", "*", "?", character classes, "**" and backslash
// escapes. Paths are relative to the folder of the ignore file, "/" separated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::utils {

class GitIgnoreMatcher {
 public:
  GitIgnoreMatcher() = default;
  // Rules from the text of an ignore file.
  static GitIgnoreMatcher FromText(std::string_view text);
  // Rules from an ignore file; failing to read it is an error.
  static errs::Result<GitIgnoreMatcher> FromFile(const std::string& path);

  // Whether the rules ignore this path itself (the last rule that matches
  // decides). Callers walking a tree skip ignored folders, which also covers
  // everything inside them, as git does.
  bool Match(std::string_view path, bool is_dir) const;
  // Like Match, but also true when a folder on the way to path is ignored.
  bool MatchWithParents(std::string_view path, bool is_dir) const;

  bool Empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::string pattern;  // escapes kept; no leading or trailing "/"
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // matched on the whole path, else on the base name
    bool literal = false;   // no wildcard or escape: compare as text
  };
  std::vector<Rule> rules_;
};

// git's wildcard match with "/" as separator: "*", "?" and classes never
// match "/"; "**" between separators (or at either end) matches any number of
// folders. Its work grows with the lengths of pattern and text, never
// exponentially with the number of stars. Exposed for tests.
bool WildMatch(std::string_view pattern, std::string_view text);

}  // namespace cindral::utils
