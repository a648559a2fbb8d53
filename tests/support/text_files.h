// Small text helpers of the end-to-end tests: a whole file as text, and a
// substring test that reads well in expectations.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace cindral::testing {

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The file's bytes, or "" when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace cindral::testing
