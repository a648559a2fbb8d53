// The console report of an analysis: a two-column table of what was found,
// then the project's test files as a tree.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/core/core.h"
#include "analyzer/fsutils/tree.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::analyzer::reporter {

inline constexpr const char* kTitle = "Cindral Analyzer";
// The Value column's widest line; longer values wrap.
inline constexpr std::size_t kValueWidth = 80;
inline constexpr const char* kTreeTitle = "\x1b[1;4;91m\nTest Files Tree\n\x1b[0m";

class reporter : public core::Reporter {
 public:
  // logger may be null; out receives the table and the tree.
  reporter(lumber::Logger* logger, bool log_result_to_file, std::ostream& out);

  // Prints the table for language (lower case). Empty package manager,
  // runtime version and package manager version of result become "N/A".
  void PrintReport(const std::string& language, core::AnalysisResult& result) override;
  // Prints nothing when the root has no child.
  void PrintTestTree(const fsutils::Tree& tree) override;

 private:
  lumber::Logger* logger_;
  bool logResultToFile_;
  std::ostream& out_;
};

std::unique_ptr<core::Reporter> New(lumber::Logger* logger, bool log_result_to_file);
// The same, printing to out instead of standard output.
std::unique_ptr<core::Reporter> NewWithOutput(lumber::Logger* logger, bool log_result_to_file, std::ostream& out);

// The rows of the table for language: Java rows, JavaScript/TypeScript rows
// or none.
std::vector<std::vector<std::string>> Rows(const std::string& language, const core::AnalysisResult& result);

// The list joined with ", ", or "N/A" when empty or never set.
std::string transformStringSlice(const core::StringList& list);

}  // namespace cindral::analyzer::reporter
