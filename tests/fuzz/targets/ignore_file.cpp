// The ignore file: its rules, then (after a separator line) paths to match,
// one a line ("/" at the end for a folder).
#include "fuzz/fuzz_target.h"
#include "pkg/utils/ignore_matcher.h"

CINDRAL_FUZZ_TARGET(ignore_file) {
  using namespace cindral;
  const auto docs = fuzzing::SplitDocuments(fuzzing::Text(data, size), 2);
  const auto matcher = utils::GitIgnoreMatcher::FromText(docs[0]);
  if (docs.size() < 2) return 0;
  std::string_view paths = docs[1];
  while (!paths.empty()) {
    const std::size_t end = std::min(paths.find('\n'), paths.size());
    std::string_view path = paths.substr(0, end);
    paths.remove_prefix(std::min(end + 1, paths.size()));
    const bool dir = !path.empty() && path.back() == '/';
    if (dir) path.remove_suffix(1);
    (void)matcher.Match(path, dir);
    (void)matcher.MatchWithParents(path, dir);
    (void)utils::WildMatch(docs[0].substr(0, std::min<std::size_t>(docs[0].size(), 256)), path);
  }
  return 0;
}
