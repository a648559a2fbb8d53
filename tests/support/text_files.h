// Small text helpers of the end-to-end tests: a whole file as text, and a
// substring test that reads well in expectations.
#pragma once

#include <string>

#include "support/files.h"

namespace cindral::testing {

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using testsupport::ReadFile;  // the file's bytes, or "" when it cannot be read

}  // namespace cindral::testing
