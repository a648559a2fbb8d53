// The records that travel between the analysis library's parts and the
// interfaces through which its core reaches them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/types/types.h"
#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/utils/url.h"

namespace cindral::analyzer::fsutils {
struct Tree;  // the test-file tree, built beside the walk
}

namespace cindral::analyzer::core {

using Context = ::cindral::core::Context;
using error = ::cindral::errs::error;
template <class T>
using Result = ::cindral::errs::Result<T>;
using StringList = std::optional<std::vector<std::string>>;  // nullopt: never set (JSON null)

// What a detection found, as a result list: a list that found nothing counts
// as never set, so it is written as null like the lists nothing looked for.
inline StringList Found(std::vector<std::string> items) {
  if (items.empty()) return std::nullopt;
  return items;
}

struct AnalysisResult {
  std::string Language;
  std::string RuntimeVersion;
  std::string PackageManager;
  std::string PackageManagerVersion;
  StringList TestFrameworks;
  StringList PrivateRegistry;
  StringList PrivateEndpoints;
  StringList InaccessibleURLs;
  StringList ExternalReporters;
  StringList TestFiles;
  std::optional<std::vector<types::LanguageStat>> LangStat;

  // The "%+v" form: {Language:Java RuntimeVersion:17 ... LangStat:[]}.
  std::string Text() const;
};

// The JSON text: the 11 keys in their fixed order, lists never set as null.
std::string MarshalJSON(const AnalysisResult& result, int indent = -1);
std::string MarshalJSON(const types::LanguageStat& stat);

// The outcome of one host check.
struct URLAnalyzeResult {
  std::optional<utils::URL> URL;  // absent when the text did not parse
  std::string HostName;           // the host without port
  bool IsPrivate = false;
  bool IsInAccessible = false;
};

using DependencyType = std::string;
inline constexpr const char* kDependencyFramework = "framework";
inline constexpr const char* kDependencyReporter = "reporter";

// One detected test framework or reporter.
struct Dependency {
  std::string Name;
  std::string Version;
  DependencyType Type;
  bool IsTestFramework() const { return Type == kDependencyFramework; }
  bool IsTestReport() const { return Type == kDependencyReporter; }
};

// The output of a command: both streams, returned also with the error.
struct CommandOutput {
  std::string Stdout;
  std::string Stderr;
  error Err;
};

class Analyzer {
 public:
  virtual ~Analyzer() = default;
  virtual Result<AnalysisResult> Analyze(const Context& ctx, const std::string& directory,
                                         const std::string& project_file) = 0;
  virtual Result<AnalysisResult> GetTopLanguages(const std::string& directory) = 0;
};

class LanguageAnalyzer {
 public:
  virtual ~LanguageAnalyzer() = default;
  virtual Result<std::string> DetectPrimaryLanguage(const Context& ctx, const std::string& directory) = 0;
  virtual std::vector<std::string> GetDetectedURLs() = 0;
  virtual std::vector<std::string> GetTestFileList() = 0;
  virtual Result<std::vector<types::LanguageStat>> GetTopLanguages(const std::string& directory) = 0;
};

class LanguageSpecificAnalyzer {
 public:
  virtual ~LanguageSpecificAnalyzer() = default;
  // Starts in the background what Analyze of directory needs and what does
  // not wait for the language detection (the ecosystem's tool probes), so it
  // runs beside the walk; ctx ends it when the language is another. Analyze
  // takes it up; without Prepare, Analyze does all of it itself.
  virtual void Prepare(const Context& ctx, const std::string& directory) {
    (void)ctx;
    (void)directory;
  }
  virtual Result<AnalysisResult> Analyze(const Context& ctx, const std::string& directory,
                                         const std::string& project_file) = 0;
  virtual Result<std::string> DetectPackageManager(const Context& ctx, const std::string& directory) = 0;
  virtual Result<std::string> DetectPackageManagerVersion(const Context& ctx, const std::string& build_tool,
                                                          const std::string& directory) = 0;
  virtual Result<std::vector<std::string>> DetectPrivateRegistry(const Context& ctx, const std::string& build_tool,
                                                                 const std::string& location) = 0;
  virtual Result<std::string> DetectRuntimeVersion(const Context& ctx, const std::string& directory) = 0;
  virtual Result<std::vector<std::string>> DetectTestFramework(const Context& ctx, const std::string& build_tool,
                                                               const std::string& location) = 0;
  virtual Result<std::vector<std::string>> DetectTestReporters(const Context& ctx, const std::string& build_tool,
                                                               const std::string& location) = 0;
};

class URLAnalyzer {
 public:
  virtual ~URLAnalyzer() = default;
  // No result and no error: the checker had nothing to say about the URL
  // (callers treat it like a failed check).
  virtual Result<std::optional<URLAnalyzeResult>> Analyze(const Context& ctx, const std::string& url) = 0;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void PrintReport(const std::string& language, AnalysisResult& result) = 0;
  virtual void PrintTestTree(const fsutils::Tree& tree) = 0;
};

class TestFileMatcher {
 public:
  virtual ~TestFileMatcher() = default;
  virtual bool Ignore(std::string_view path) const = 0;
  virtual bool Match(std::string_view path) const = 0;
};

// How long one tool run may take.
using RunLimit = std::chrono::milliseconds;
// Version probes: a tool that asks for input or sets itself up on its first
// run must not hold the analysis.
inline constexpr RunLimit kVersionProbeLimit{60000};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs program with args in directory ("": ours). Past limit the program's
  // process group is stopped and the run fails.
  virtual CommandOutput RunWithin(const Context& ctx, RunLimit limit, const std::string& directory,
                                  const std::string& program, const std::vector<std::string>& args) = 0;

  CommandOutput Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    RunLimit limit = kVersionProbeLimit) {
    return RunWithin(ctx, limit, "", program, args);
  }
  CommandOutput RunInDir(const Context& ctx, const std::string& directory, const std::string& program,
                         const std::vector<std::string>& args, RunLimit limit = kVersionProbeLimit) {
    return RunWithin(ctx, limit, directory, program, args);
  }
};

}  // namespace cindral::analyzer::core
