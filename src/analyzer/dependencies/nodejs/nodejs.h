// The ecosystem analyser of JavaScript and TypeScript projects: package
// manager and its version, runtime version, test frameworks and reporters
// from package.json, and the registry npm or Yarn is told to use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/core/core.h"
#include "depparser/nodejs/packagejson/packagejson.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::analyzer::dependencies::nodejs {

// What one project's package.json gives.
struct pkgJSONDetails {
  depparser::nodejs::packagejson::Package pkgJSON;  // "dependencies" holds the merged table
  std::vector<std::string> testFrameworks;          // key@range
  std::vector<std::string> testReporters;
};

class nodejsAnalyzer : public core::LanguageSpecificAnalyzer {
 public:
  nodejsAnalyzer(lumber::Logger* logger, std::string home_dir, core::CommandRunner& runner);

  // Starts "node -v" and the package manager's "-v" at once, when directory
  // holds a package.json.
  void Prepare(const core::Context& ctx, const std::string& directory) override;
  core::Result<core::AnalysisResult> Analyze(const core::Context& ctx, const std::string& directory,
                                             const std::string& project_file) override;
  core::Result<std::string> DetectPackageManager(const core::Context& ctx, const std::string& directory) override;
  core::Result<std::string> DetectPackageManagerVersion(const core::Context& ctx, const std::string& package_manager,
                                                        const std::string& directory) override;
  core::Result<std::vector<std::string>> DetectPrivateRegistry(const core::Context& ctx,
                                                               const std::string& package_manager,
                                                               const std::string& directory) override;
  core::Result<std::string> DetectRuntimeVersion(const core::Context& ctx, const std::string& directory) override;
  core::Result<std::vector<std::string>> DetectTestFramework(const core::Context& ctx,
                                                             const std::string& package_manager,
                                                             const std::string& directory) override;
  core::Result<std::vector<std::string>> DetectTestReporters(const core::Context& ctx,
                                                             const std::string& package_manager,
                                                             const std::string& directory) override;

  const std::string& HomeDir() const { return homeDir_; }

 private:
  core::Result<const pkgJSONDetails*> parsePackageJSON(const std::string& directory);
  // parsePackageJSON with its failure logged.
  core::Result<const pkgJSONDetails*> details(const std::string& directory);
  // "-v" of program, then the engines entry named engine.
  core::Result<std::string> versionWithEngine(const core::Context& ctx, const std::string& program,
                                              const std::string& engine, const std::string& directory,
                                              const char* failure_line);

  // A tool's "-v" running on a task of its own since Prepare.
  class probe {
   public:
    // Null when no thread can be had for it: the version is then read when
    // it is asked for.
    static std::unique_ptr<probe> Start(const core::Context& ctx, core::CommandRunner& runner,
                                        const std::string& program);
    // Waits for the end of the run and hands over its outputs.
    core::CommandOutput Take();

   private:
    probe() = default;
    core::CommandOutput out_;
    std::jthread task_;  // last: it writes out_
  };
  // The "-v" of program: the probe Prepare started for directory, else a run now.
  core::CommandOutput versionOutput(const core::Context& ctx, const std::string& program,
                                    const std::string& directory);

  lumber::Logger* logger_;
  std::string homeDir_;
  core::CommandRunner& cmdRunner_;
  std::map<std::string, pkgJSONDetails> resultCache_;
  std::string preparedDir_;
  std::map<std::string, std::unique_ptr<probe>> probes_;  // by program
};

// The analyser with the user's home folder (empty when unknown) and the
// shared command runner.
std::unique_ptr<nodejsAnalyzer> NewNodeJsAnalyzer(lumber::Logger* logger);

// Framework and reporter records of a name-to-range table, by table key.
std::map<std::string, core::Dependency> findDeps(const std::map<std::string, std::string>& deps);

}  // namespace cindral::analyzer::dependencies::nodejs
