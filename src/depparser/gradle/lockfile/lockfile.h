// The reader of a Gradle dependency lock file ("gradle.lockfile"): one
// library per group:artifact:version=configurations line.
#pragma once

#include <cstddef>
#include <istream>

#include "depparser/types/types.h"

namespace cindral::depparser::gradle::lockfile {

// The longest line, with its line break, that is read; a longer one ends the
// reading.
inline constexpr std::size_t kMaxLine = 64 * 1024;

class Parser : public types::Parser {
 public:
  // Name (group:artifact) and Version of each library line, de-duplicated;
  // comments, empty lines and lines without exactly three ":"-parts are
  // skipped. Never fails and never gives dependencies.
  errs::Result<types::ParseResult> Parse(std::istream& in) const override;
};

}  // namespace cindral::depparser::gradle::lockfile
