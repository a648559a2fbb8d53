// Version-3 discovery (job-file version "0.3"): the builder's command runs
// the parser engine, which writes the project's test tree as "output.json";
// from it come three files: the filter tree (".cindral/filter_output.json",
// read by the local API's filter endpoint), the runner tree
// ("runner_output.json", travels in the project archive) and the discovery
// summary (".cindral/<lang>/discovery.json").
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/interfaces.h"
#include "pkg/errs/error.h"
#include "pkg/execute/execute.h"
#include "pkg/testdiscoverer/model/tree.h"
#include "pkg/testdiscoverer/testdiscoverer.h"

namespace cindral::core {
class AssetVersionManager;
}

namespace cindral::testdiscoverer {

// How long the engine may run.
inline constexpr std::chrono::seconds kDiscoveryV3TimeLimit{180};

class TestDiscovererv3 {
 public:
  TestDiscovererv3(std::shared_ptr<testDiscoverer> base, std::shared_ptr<core::AssetVersionManager> assets,
                   std::string code_dir);

  // Runs the builder's command (shell "powershell", in the framework's
  // working directory or the target directory) under the time limit, then
  // writes the filter and runner trees and the summary and returns the
  // summary. The queue is not used: the engine writes its tree to a file.
  errs::Result<model::DiscoveryRespV3> DiscoverWithFramework(const core::Context& ctx, models::BriselYamlConfig& cfg,
                                                            const execute::CmdWithArgs& command,
                                                            std::shared_ptr<core::DiscoveryChannel> requests);

  // The summary: <codeDir>/.cindral/<lang>/discovery.json.
  std::string GetDiscoveryFilePath(std::string_view framework) const;
  // The engine's output: <codeDir>/.cindral/<lang>/output.json.
  std::string getParserOutputFilePath(std::string_view framework) const;
  // The filter tree: <codeDir>/.cindral/filter_output.json.
  std::string getFilterJSONFilePath() const;
  // The runner tree: <codeDir>/runner_output.json.
  std::string getFilterJSONRootFilePath() const;

  // Reads the engine's tree, transforms it, writes the filter tree and then
  // the runner tree.
  errs::error createFilterJSON(std::string_view framework);
  // Maps the filter tree's types back to the engine's ("fileClass" to
  // "class", "suiteTest" and "fileMethod" to "test_function"; packages lose
  // their id) and writes it as the runner tree.
  errs::error copyFilterFileToRoot(model::DiscoverResultV3 nodes);
  // Cleans and sorts the engine's tree into the summary and writes it.
  errs::Result<model::DiscoveryRespV3> parseOutput(std::string_view framework);

  // The embedded version-2 discoverer (its Discover, Upload and CITS walk).
  testDiscoverer& Base() { return *base_; }
  const std::string& CodeDir() const { return codeDir_; }
  // Tests shorten the engine's time limit.
  void SetTimeLimit(std::chrono::steady_clock::duration limit) { timeLimit_ = limit; }

 private:
  // The engine's tree, read and decoded ("error in reading filter JSON: ...",
  // "error in unmarshalling filter JSON: ...").
  errs::Result<model::DiscoverResultV3> readEngineTree(std::string_view framework) const;
  // The transform, then the filter tree and the runner tree.
  errs::error writeFilterTrees(model::DiscoverResultV3 tree);
  // Writes the summary.
  errs::Result<model::DiscoveryRespV3> writeSummary(std::string_view framework, model::DiscoveryRespV3 resp);

  std::shared_ptr<testDiscoverer> base_;
  std::shared_ptr<core::AssetVersionManager> assetManager_;
  std::string codeDir_;
  std::chrono::steady_clock::duration timeLimit_ = kDiscoveryV3TimeLimit;
};

// The discoverer for code_dir; first removes from code_dir's
// ".mvn/extensions.xml" the extension that version-2 Maven runs add (a
// failure is logged and discovery goes on with the file as it is).
std::shared_ptr<TestDiscovererv3> NewTestDiscovererV3(config::Config* cfg, lumber::Logger* logger,
                                                      terminal::TerminalHelper* th,
                                                      std::shared_ptr<core::AssetVersionManager> assets,
                                                      std::string code_dir);

// Removes the version-2 Maven extension (group "com.morvane", artifact
// "ext") from code_dir/.mvn/extensions.xml. The file is rewritten (0600) only
// when that entry was in it, so a project's own file is never reformatted; a
// missing file is no error.
errs::error cleanUpV2RunnerDependency(const std::string& code_dir, lumber::Logger* logger);

}  // namespace cindral::testdiscoverer
