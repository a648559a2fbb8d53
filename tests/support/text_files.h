// Small text helpers of the end-to-end tests: a whole file as text, and
// substring tests that read well in expectations.
#pragma once

#include <string>

#include "support/files.h"

namespace cindral::testing {

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// How often part occurs in text, occurrences not overlapping.
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

using testsupport::ReadFile;  // the file's bytes, or "" when it cannot be read

}  // namespace cindral::testing
