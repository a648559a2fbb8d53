/*
 * Prints the analysis result as a titled two-column table, and the detected test files as a tree.
 * PrintReport logs the raw result when asked and fills empty scalar fields with "N/A". It then
 * picks the row labels by language and renders the table to the chosen stream, which is std::cout
 * unless NewWithOutput supplies another.
 */
#include "analyzer/reporter/reporter.h"

#include <iostream>

#include "pkg/lumber/logger.h"
#include "pkg/utils/terminal/table.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::analyzer::reporter {

namespace {

constexpr const char* kNotAvailable = "N/A";

void fixResult(core::AnalysisResult& result) {
  // Changes the caller's result, since PrintReport takes it by non-const reference. The list
  // fields are left alone and become "N/A" only in the table text.
  for (std::string* field : {&result.PackageManager, &result.RuntimeVersion, &result.PackageManagerVersion})
    if (field->empty()) *field = kNotAvailable;
}

// The labels of rows 1 to 9; the Java and Node.js tables differ only in the
// build tool's and the registry's names.
struct RowLabels {
  const char* packageManager;
  const char* packageManagerVersion;
  const char* privateRegistry;
};
constexpr RowLabels kJavaLabels{"Build Tool", "Build Tool Version", "Private Repository"};
constexpr RowLabels kNodeJSLabels{"Package Manager", "Package Manager Version", "Private Registry"};

std::vector<std::vector<std::string>> rowsWith(const RowLabels& labels, const core::AnalysisResult& r) {
  std::vector<std::vector<std::string>> rows = {
      {"Primary Language", r.Language},
      {"Runtime Version", r.RuntimeVersion},
      {labels.packageManager, r.PackageManager},
      {labels.packageManagerVersion, r.PackageManagerVersion},
      {"Test Frameworks", transformStringSlice(r.TestFrameworks)},
      {labels.privateRegistry, transformStringSlice(r.PrivateRegistry)},
      {"Private Endpoints", transformStringSlice(r.PrivateEndpoints)},
      {"Inaccessible URLs", transformStringSlice(r.InaccessibleURLs)},
  };
  // Row 9 appears only when there are external reporters; an absent or empty list omits it rather
  // than showing "N/A".
  if (r.ExternalReporters && !r.ExternalReporters->empty())
    rows.push_back({"External Reporters", transformStringSlice(r.ExternalReporters)});
  return rows;
}

}  // namespace

std::string transformStringSlice(const core::StringList& list) {
  // A null or empty list prints "N/A"; otherwise the items are joined with ", ", so {"a", "b"}
  // becomes "a, b".
  if (!list || list->empty()) return kNotAvailable;
  std::string out;
  for (const auto& item : *list) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::vector<std::vector<std::string>> Rows(const std::string& language, const core::AnalysisResult& result) {
  if (language == "java") return rowsWith(kJavaLabels, result);
  if (language == "javascript" || language == "typescript") return rowsWith(kNodeJSLabels, result);
  // Any other language gets no rows, so the table shows only its title and header.
  return {};
}

reporter::reporter(lumber::Logger* logger, bool log_result_to_file, std::ostream& out)
    : logger_(logger), logResultToFile_(log_result_to_file), out_(out) {}

void reporter::PrintReport(const std::string& language, core::AnalysisResult& result) {
  // Logged before fixResult, so the log shows the empty fields as they were.
  if (logResultToFile_ && logger_) logger_->Debugf("Analysis Result %+v", result);
  fixResult(result);

  terminal::Table table;
  // Bold unless the console takes no styling (CI, NO_COLOR, not a terminal).
  table.SetTitle(terminal::NewTerminalHelper(logger_).Bold(kTitle));
  table.SetHeader({"Item", "Value"});
  table.SetColumnMaxWidth(1, kValueWidth);
  for (auto& row : Rows(language, result)) table.AppendRow(std::move(row));
  out_ << table.Render() << "\n" << std::flush;
}

void reporter::PrintTestTree(const fsutils::Tree& tree) {
  // Prints nothing, not even the title, when the tree is missing or its root has no children.
  if (!tree.Root || tree.Root->GetChildCount() == 0) return;
  out_ << kTreeTitle << "\n" << tree.PrettyPrint(false, true) << std::flush;
}

std::unique_ptr<core::Reporter> New(lumber::Logger* logger, bool log_result_to_file) {
  return NewWithOutput(logger, log_result_to_file, std::cout);
}

std::unique_ptr<core::Reporter> NewWithOutput(lumber::Logger* logger, bool log_result_to_file, std::ostream& out) {
  return std::make_unique<reporter>(logger, log_result_to_file, out);
}

}  // namespace cindral::analyzer::reporter
