// Plain records of the analysis library shared by its parts.
#pragma once

#include <cstdint>
#include <string>

namespace cindral::analyzer::types {

// One language's share among a project's files; written with the keys
// "Language", "Percentage" and "Count".
struct LanguageStat {
  std::string Language;
  double Percentage = 0;  // 0 to 100
  int64_t Count = 0;
};

}  // namespace cindral::analyzer::types
