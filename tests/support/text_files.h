// Small text helpers of the end-to-end tests: a whole file as text, and
// substring and line tests that read well in expectations.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace cindral::testing {

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// How often part occurs in text, occurrences not overlapping.
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The first line of text that holds every one of parts, or "".
inline std::string LineWithAll(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return Has(line, p); })) return line;
  }
  return "";
}

using testsupport::ReadFile;  // the file's bytes, or "" when it cannot be read

}  // namespace cindral::testing
