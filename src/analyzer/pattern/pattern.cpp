/*
 * Builds the user's test-file matcher. extractMatchers sorts each pattern into compiled regular
 * expressions and globs. testFilePatternMatcher answers Match and Ignore by trying the include or
 * ignore set, regular expressions first, then globs.
 */
#include "analyzer/pattern/pattern.h"

#include <re2/re2.h>

#include "pkg/lumber/logger.h"
#include "pkg/utils/utils.h"

namespace cindral::analyzer::pattern {

Matchers extractMatchers(const std::vector<std::string>& patterns) {
  Matchers m;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& p : patterns) {
    auto re = std::make_shared<const RE2>(p, opts);
    if (re->ok()) m.regex.push_back(std::move(re));
    // A glob counts as valid when matching it against the empty path returns no error.
    if (utils::GlobMatch(p, "").has_value()) m.glob.push_back(p);
  }
  return m;
}

bool testFilePatternMatcher::Matches(const Matchers& m, std::string_view path) const {
  for (const auto& re : m.regex) {
    // Found anywhere in the path; the first hit ends the search.
    if (RE2::PartialMatch(path, *re)) return true;
  }
  for (const auto& g : m.glob) {
    auto hit = utils::GlobMatch(g, path);
    if (!hit) {
      // A glob that fails on this path is logged and passed over, so one bad glob cannot hide a
      // later match.
      if (logger_) logger_->Debugf("error while matching glob: %v, for path %v", hit.error(), path);
      continue;
    }
    if (*hit) return true;
  }
  return false;
}

std::shared_ptr<core::TestFileMatcher> NewTestFileMatcher(lumber::Logger* logger,
                                                          const std::vector<std::string>& include,
                                                          const std::vector<std::string>& ignore) {
  return std::make_shared<testFilePatternMatcher>(logger, extractMatchers(include), extractMatchers(ignore));
}

}  // namespace cindral::analyzer::pattern
