// The user's test-file patterns: each pattern is tried as a regular
// expression (found anywhere in the path) and as a glob (matching the whole
// path), whichever it is valid as.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analyzer/core/core.h"

namespace re2 {
class RE2;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::analyzer::pattern {

struct Matchers {
  std::vector<std::shared_ptr<const re2::RE2>> regex;
  std::vector<std::string> glob;
};

// Splits patterns into the regular expressions and the globs among them; a
// pattern may land in both lists, or in neither (then it is dropped).
Matchers extractMatchers(const std::vector<std::string>& patterns);

class testFilePatternMatcher : public core::TestFileMatcher {
 public:
  testFilePatternMatcher(lumber::Logger* logger, Matchers include, Matchers ignore)
      : logger_(logger), include_(std::move(include)), ignore_(std::move(ignore)) {}
  bool Ignore(std::string_view path) const override { return Matches(ignore_, path); }
  bool Match(std::string_view path) const override { return Matches(include_, path); }

 private:
  bool Matches(const Matchers& m, std::string_view path) const;
  lumber::Logger* logger_;
  Matchers include_;
  Matchers ignore_;
};

std::shared_ptr<core::TestFileMatcher> NewTestFileMatcher(lumber::Logger* logger,
                                                          const std::vector<std::string>& include,
                                                          const std::vector<std::string>& ignore);

}  // namespace cindral::analyzer::pattern
