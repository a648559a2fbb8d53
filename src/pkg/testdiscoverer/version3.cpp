/*
 * Runs the builder's discovery command, reads the engine's "output.json" once, and turns it into
 * three files: the filter tree, the runner tree and the discovery summary. DiscoverWithFramework
 * drives the whole path: readEngineTree decodes the file, writeFilterTrees transforms it and
 * writes the filter tree and then the runner tree through copyFilterFileToRoot, and writeSummary
 * writes the summary that summarize sorts out. createFilterJSON and parseOutput run the tree half
 * and the summary half on their own. Every path below is built from codeDir_, so the object's
 * directory decides where each file lands. Construction through NewTestDiscovererV3 first strips a
 * version-2 Maven extension from the project.
 */
#include "pkg/testdiscoverer/version3.h"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/thread.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/testdiscoverer/model/extensions.h"
#include "pkg/testdiscoverer/tree_transform.h"
#include "pkg/utils/service_time.h"
#include "pkg/utils/utils.h"

namespace cindral::testdiscoverer {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kTreeFileMode = 0600;
constexpr int kTreeIndent = 2;

// Joins with std::filesystem's separator, so {"/w", ".cindral", "java", "output.json"} gives
// "/w/.cindral/java/output.json" on POSIX.
std::string Join(std::initializer_list<std::string_view> parts) {
  fs::path p;
  for (auto part : parts) p /= part;
  return p.string();
}

// The engine's language folder below ".cindral".
std::string_view LanguageFolder(std::string_view framework) {
  // Any framework not named here, the empty name included, falls through to "java".
  if (framework == "nuget") return "csharp";
  if (framework == "cypress") return "javascript";
  return "java";
}

// Writes the JSON form of a tree or summary as the whole new content of path.
template <class T>
errs::error WriteTreeFile(const std::string& path, const T& tree) {
  // The file is replaced as a whole by streamed chunks, and mode 0600 applies to the file it
  // writes.
  return fileutils::ReplaceFileStreamed(path, kTreeFileMode, [&](const fileutils::ChunkWriter& write) {
    model::WriteJson(tree, kTreeIndent, write);
  });
}

errs::error Wrapf(const char* format, const errs::error& cause) {
  // The cause is both formatted into the text and kept as the wrapped error, so callers can still
  // match it.
  return errs::Wrap(gofmt::Sprintf(format, cause), cause);
}

// The runner's names for the filter tree's types, changed in place, parents
// before children.
void RunnerTypes(model::TreeNode& node) {
  // A package keeps its "package" type and only loses its id; the else-if chain still lets its
  // children be recursed below. "suiteClass" and "suiteMethod" nodes keep their types.
  if (node.Type == "package") node.RequestID.clear();
  else if (node.Type == "fileClass") node.Type = "class";
  else if (node.Type == "suiteTest" || node.Type == "fileMethod") node.Type = "test_function";
  if (node.Children) {
    for (auto& child : *node.Children) RunnerTypes(child);
  }
}

constexpr std::string_view kMakerGroup = "com.morvane";
constexpr std::string_view kMakerArtifact = "ext";

// The extensions without the one that version-2 Maven runs add, in order.
std::vector<model::Extension> removeExtension(const std::vector<model::Extension>& extensions) {
  std::vector<model::Extension> kept;
  for (const auto& ext : extensions) {
    // An entry is dropped only when both the artifact and the group match; every other extension
    // is kept in its original order.
    if (ext.ArtifactID == kMakerArtifact && ext.GroupID == kMakerGroup) continue;
    kept.push_back(ext);
  }
  return kept;
}

// The summary's four lists: the tree cleaned, then sorted out.
model::DiscoveryRespV3 summarize(model::DiscoverResultV3 tree) {
  // The tree is taken by value, so cleaning it never touches the caller's copy.
  tree.Clean();
  model::DiscoveryRespV3 resp;
  tree.Parse(resp.Suites, resp.Classes, resp.Methods, resp.Files);
  return resp;
}

}  // namespace

TestDiscovererv3::TestDiscovererv3(std::shared_ptr<testDiscoverer> base,
                                   std::shared_ptr<core::AssetVersionManager> assets, std::string code_dir)
    : base_(std::move(base)), assetManager_(std::move(assets)), codeDir_(std::move(code_dir)) {}

std::string TestDiscovererv3::GetDiscoveryFilePath(std::string_view framework) const {
  return Join({codeDir_, ".cindral", LanguageFolder(framework), "discovery.json"});
}

std::string TestDiscovererv3::getParserOutputFilePath(std::string_view framework) const {
  return Join({codeDir_, ".cindral", LanguageFolder(framework), "output.json"});
}

std::string TestDiscovererv3::getFilterJSONFilePath() const {
  return Join({codeDir_, ".cindral", "filter_output.json"});
}

std::string TestDiscovererv3::getFilterJSONRootFilePath() const { return Join({codeDir_, "runner_output.json"}); }

errs::Result<model::DiscoveryRespV3> TestDiscovererv3::DiscoverWithFramework(
    const core::Context& ctx, models::BriselYamlConfig& cfg, const execute::CmdWithArgs& command,
    std::shared_ptr<core::DiscoveryChannel> /*requests*/) {
  lumber::Logger* logger = base_->Logger();
  // limited carries the time limit into the command; cancel is called once the run is over.
  auto [limited, cancel] = core::WithTimeout(ctx, timeLimit_);

  execute::ExecOptions options;
  options.WriteToBuffer = true;
  // An empty WorkingDirectory in the job file means the base discoverer's current directory.
  options.Cwd = cfg.Framework.WorkingDirectory.empty() ? base_->Cwd() : cfg.Framework.WorkingDirectory;
  options.Shell = "powershell";
  const auto started = std::chrono::steady_clock::now();
  execute::ExecResult run = execute::NewExecTask(limited, command.Cmd, logger, command.Args, options).Run();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  logger->Infof("Command execution time: %s", utils::DurationString(elapsed.count()));
  // Read before cancel(), since after it the context's error would report the cancel and hide an
  // expired deadline.
  const bool timedOut = errs::Is(limited.Err(), core::ErrDeadlineExceeded);
  cancel();

  // A timeout is reported before the exit code is looked at, because a killed command also fails.
  if (timedOut) return errs::Fail(errs::New("test discovery command timed out"));
  logger->Debugf("Discover Stdout: %s", run.Stdout);
  logger->Debugf("Discover Stderr: %s", run.Stderr);
  // Either a start failure or any non-zero exit counts as failure; run.Error is wrapped even when
  // only the exit code is wrong.
  if (run.Error || run.ExitCode != 0) {
    return errs::Fail(
        errs::Wrap(gofmt::Sprintf("error in discovering tests: %+v, exitcode: %+v", run.Error, run.ExitCode), run.Error));
  }
  // The engine's tree is read and decoded once. The summary is sorted out of
  // an untouched copy on a task of its own while the filter and runner trees
  // are made and written; it is written only after them.
  const std::string& framework = cfg.Framework.Name;
  auto tree = readEngineTree(framework);
  if (!tree) return errs::Fail(Wrapf("error in creating filter JSON: %+v", tree.error()));
  model::DiscoveryRespV3 resp;
  {
    auto summary =
        core::StartThread("the test summary", [&resp, engineTree = model::DiscoverResultV3(*tree)]() mutable {
          resp = summarize(std::move(engineTree));
        });
    // Without a thread of its own the summary is sorted here, first.
    if (!summary) resp = summarize(model::DiscoverResultV3(*tree));
    // resp is read only after the block holding the summary task has ended.
    if (errs::error err = writeFilterTrees(std::move(*tree))) {
      return errs::Fail(Wrapf("error in creating filter JSON: %+v", err));
    }
  }
  // A write failure of the summary is returned as the whole result, even though both trees are
  // already on disk.
  return writeSummary(framework, std::move(resp));
}

errs::Result<model::DiscoverResultV3> TestDiscovererv3::readEngineTree(std::string_view framework) const {
  // Both the reading and the decoding errors are wrapped here, so every caller sees the same
  // prefixed messages.
  auto text = utils::ReadRegularFile(getParserOutputFilePath(framework));
  if (!text) return errs::Fail(Wrapf("error in reading filter JSON: %+v", text.error()));
  auto tree = model::ParseDiscoverResultV3(*text);
  if (!tree) return errs::Fail(Wrapf("error in unmarshalling filter JSON: %+v", tree.error()));
  return tree;
}

errs::error TestDiscovererv3::createFilterJSON(std::string_view framework) {
  auto tree = readEngineTree(framework);
  // The read error is passed on as it is, with no further wrapping.
  if (!tree) return tree.error();
  return writeFilterTrees(std::move(*tree));
}

errs::error TestDiscovererv3::writeFilterTrees(model::DiscoverResultV3 tree) {
  auto transformed = transformTreeNodeStructure(std::move(tree));
  // No package id could be made: nothing is written rather than a tree whose
  // packages cannot be told apart.
  if (!transformed) return Wrapf("error in transforming filter JSON: %+v", transformed.error());
  // The filter tree is written before the runner tree is derived, so a failure here leaves the
  // runner tree unwritten.
  if (errs::error err = WriteTreeFile(getFilterJSONFilePath(), *transformed)) {
    return Wrapf("error writing modified.json: %+v", err);
  }
  base_->Logger()->Infof("Successfully wrote modified tree structure to filter_output.json");
  // The transformed tree is moved on because the runner tree is made by renaming its types in
  // place.
  if (errs::error err = copyFilterFileToRoot(std::move(*transformed))) {
    return Wrapf("error in copying filter file to root: %+v", err);
  }
  return nullptr;
}

errs::error TestDiscovererv3::copyFilterFileToRoot(model::DiscoverResultV3 nodes) {
  // Each top-level node is rewritten recursively, parents before children, before the file is
  // written.
  for (auto& node : nodes) RunnerTypes(node);
  const std::string path = getFilterJSONRootFilePath();
  if (errs::error err = WriteTreeFile(path, nodes)) return Wrapf("error writing filter json root file: %+v", err);
  base_->Logger()->Infof("Successfully wrote filter json root file to %s", path);
  return nullptr;
}

errs::Result<model::DiscoveryRespV3> TestDiscovererv3::parseOutput(std::string_view framework) {
  auto text = utils::ReadRegularFile(getParserOutputFilePath(framework));
  // Unlike DiscoverWithFramework, the read and decode errors are returned here without a prefix.
  if (!text) return errs::Fail(text.error());
  auto tree = model::ParseDiscoverResultV3(*text);
  if (!tree) return errs::Fail(tree.error());
  // The raw text is no longer needed once the tree is decoded.
  text->clear();
  return writeSummary(framework, summarize(std::move(*tree)));
}

errs::Result<model::DiscoveryRespV3> TestDiscovererv3::writeSummary(std::string_view framework,
                                                                    model::DiscoveryRespV3 resp) {
  lumber::Logger* logger = base_->Logger();
  const std::string path = GetDiscoveryFilePath(framework);
  // The error is logged here as well as returned.
  if (errs::error err = WriteTreeFile(path, resp)) {
    logger->Errorf("Error writing to file %s: %v\n", path, err);
    return errs::Fail(err);
  }
  logger->Infof("Discovery data has been written to %s\n", path);
  return resp;
}

errs::error cleanUpV2RunnerDependency(const std::string& code_dir, lumber::Logger* logger) {
  const std::string path = Join({code_dir, ".mvn", "extensions.xml"});
  // Only a failed existence check is an error; a file that is simply absent ends at the next check
  // with success.
  auto exists = fileutils::CheckIfExists(path);
  if (!exists) {
    logger->Errorf("Error in checking if extensions.xml file exists: %v", exists.error());
    return exists.error();
  }
  if (!*exists) return nullptr;

  auto text = utils::ReadRegularFile(path);
  if (!text) {
    logger->Errorf("Error in reading extensions.xml file: %v", text.error());
    return text.error();
  }
  auto doc = model::UnmarshalExtensions(*text);
  if (!doc) {
    logger->Errorf("Error in Unmarshling extensions.xml file: %v", doc.error());
    return doc.error();
  }
  std::vector<model::Extension> kept = removeExtension(doc->Extensions);
  // Our entry was not there: the project's own file stays as written, with
  // its comments and everything the rewrite would not carry over.
  if (kept.size() == doc->Extensions.size()) return nullptr;

  // The namespace and schema attributes of the read document are carried over into the rewritten
  // one.
  model::ExtensionMarshal out{doc->Xmlns, doc->Xsi, doc->SchemaLocation, std::move(kept)};
  const std::string xml = model::MarshalExtensions(out, "  ", "    ");
  // The rewritten file gets the same 0600 mode as the tree files.
  if (errs::error err = fileutils::ReplaceFile(path, xml, kTreeFileMode)) {
    logger->Errorf("Error in writing the updated extensions.xml file: %v", err);
    return err;
  }
  return nullptr;
}

std::shared_ptr<TestDiscovererv3> NewTestDiscovererV3(config::Config* cfg, lumber::Logger* logger,
                                                      terminal::TerminalHelper* th,
                                                      std::shared_ptr<core::AssetVersionManager> assets,
                                                      std::string code_dir) {
  auto base = NewTestDiscoverer(cfg, logger, th);
  // Any error from the cleanup is only logged; the discoverer is still built and returned.
  if (cleanUpV2RunnerDependency(code_dir, logger)) {
    logger->Errorf("Unable to clean up V2 yaml dependencies, trying with existing dependencies");
  }
  return std::make_shared<TestDiscovererv3>(std::move(base), std::move(assets), std::move(code_dir));
}

}  // namespace cindral::testdiscoverer
