// Framework mode: where a version-2 job's tests come from, by framework name,
// and the drain of the test lists that a framework's runner posted to the
// local test-list API.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "pkg/core/channel.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/testdiscoverer/testdiscoverer.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"
#include "platform/environment.h"
#include "platform/platform_info.h"

namespace cindral::testdiscoverer {
namespace {

namespace fs = std::filesystem;

// Both places the cucumber context travels use this one name: the local file under cwd_ and the
// last part of the storage address in Upload.
constexpr std::string_view kCucumberContext = "cucumber_context.json";

// Strips only runs of c at the two ends and leaves inner ones, so Trim("  a b ", ' ') gives "a b"
// and Trim("\r\r", '\r') gives an empty view.
std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The highest folders along each branch that directly hold one of the paths
// ("./a/b/t" style); "." when one lies in the root itself.
std::vector<std::string> HoldingFolders(const std::vector<std::string>& paths) {
  utils::FileSystem root;
  root.Name = ".";
  // Only paths that split into "." and at least one more part count, so "./a/t" is kept while
  // "a/t" and a bare "." are skipped.
  for (const auto& path : paths) {
    std::vector<std::string> parts = utils::Split(path, '/');
    if (parts.size() < 2 || parts.front() != ".") continue;
    const int level = utils::BuildFileSystemTree(root.Childs, parts, 1);
    // The root keeps the smallest level+1 that any kept path reports.
    root.Level = std::min(root.Level, level + 1);
  }
  return utils::FindFirstLevelFolderPaths(&root, {"."}, 1);
}

}  // namespace

// The framework's name picks one source of tests, checked in a fixed order, and the first match
// returns. Only "cits" is compared without regard to case; every other name must match exactly.
core::DiscoveryOutcome testDiscoverer::DiscoverWithFramework(const core::Context& ctx, models::BriselYamlConfig& cfg,
                                                             const execute::CmdWithArgs& command,
                                                             std::shared_ptr<core::DiscoveryChannel> requests) {
  models::Framework& framework = cfg.Framework;
  const auto& extra = framework.AdditionalArgs;

  // The CITS project's files name the tests.
  if (utils::ToLower(framework.Name) == "cits" && extra && !extra->ProjectPath.empty()) {
    logger_->Debugf("doing test discovery for cits framework");
    // When the walk failed part way, the names found so far are still returned, together with the
    // walk's error.
    auto [names, err] = discoverCitsTests(extra->ProjectPath);
    if (err) logger_->Errorf("failed to discover cits tests, error: %v", err);
    // An empty result is reported as "no tests found", which replaces any walk error.
    if (names.empty()) return {{}, {}, errs::ErrTestDsc("No tests found in test discovery")};
    return {std::move(names), {}, err};
  }
  // The builder (or the job file) put the tests into the record already.
  if (framework.Name == "ios/xcui" || framework.Name == "android/espresso") {
    // No command runs here: a copy of the list already in the record is returned as it stands.
    return {cfg.TestDiscoveryResult, {}, nullptr};
  }

  logger_->Debugf("Running discovery command: %s", gofmt::Sprintf("{%s %v}", command.Cmd, command.Args));
  // The framework's own working directory applies only to the command run below; command mode
  // always runs in cwd_.
  const std::string workdir = framework.WorkingDirectory.empty() ? cwd_ : framework.WorkingDirectory;

  if (framework.Name == "appium" || framework.Name == "raw") {
    // Command mode reads its command from the job file's testDiscovery section and ignores the
    // command passed here.
    auto tests = Discover(ctx, cfg);
    if (!tests) return {{}, {}, tests.error()};
    return {std::move(*tests), {}, nullptr};
  }
  if (framework.Name == "provar" && !framework.UserDefineDiscovery) {
    const bool cases = framework.DiscoveryType == "test";
    // Discovery type "test" finds .testcase files under ./tests; any other value finds
    // .testinstance files under ./plans.
    auto found = cases ? findFileRecursively("./tests", ".testcase") : findFileRecursively("./plans", ".testinstance");
    logger_->Debugf("found [tests / plans] %+v", found);
    return {discoveryForProvar(utils::JoinStrings(found, "\n"), cfg), {}, nullptr};
  }
  // A fixed list from the job file's extra arguments is used as it stands, expanded once for each
  // configured browser.
  if (extra && !extra->Discovery.empty()) return {addBrowserToDiscovery(extra->Discovery, framework), {}, nullptr};

  execute::ExecOptions options;
  options.WriteToBuffer = true;
  options.Cwd = workdir;
  execute::ExecResult run = execute::NewExecTask(ctx, command.Cmd, logger_, command.Args, options).Run();
  logger_->Debugf("Stdout: %s", run.Stdout);
  logger_->Debugf("Stderr: %s", run.Stderr);
  // For provar, the command's output is parsed and returned even when the run failed; run.Error is
  // dropped.
  if (framework.Name == "provar") return {discoveryForProvar(run.Stdout, cfg), {}, nullptr};

  // The runner has ended, so every list it posted is waiting; each further one
  // must come within the window after the one before.
  core::DiscoveryOutcome outcome;
  bool lastTestNG = false;
  while (requests) {
    std::optional<models::DiscoveryRequest> message;
    // The drain stops on anything other than a message from the single receive case: the window
    // passing, the context ending or a closed channel (an empty message).
    const int got = core::Select(
        {core::OnRecv(*requests, [&](std::optional<models::DiscoveryRequest> m) { message = std::move(m); })}, &ctx,
        kDrainWindow);
    if (got != 0 || !message) break;
    // Items are appended in arrival order, and a test posted twice appears twice.
    outcome.Tests.insert(outcome.Tests.end(), std::make_move_iterator(message->DiscoveredItems.begin()),
                         std::make_move_iterator(message->DiscoveredItems.end()));
    // Only the last message decides the TestNG flag; with no message at all the flag ends up
    // false.
    lastTestNG = message->TestNGXMLSuite;
    // A key sent again in a later message replaces the earlier list rather than adding to it.
    for (auto& [key, tests] : message->DiscoveryResultMap) outcome.ResultMap[key] = std::move(tests);
  }
  framework.IsTestNGXMLSuite = lastTestNG;
  if (framework.Args && framework.Args->SkipXMLOnRun) framework.IsTestNGXMLSuite = false;
  // The run's error is attached after the drain, so the tests that were posted reach the caller
  // together with that error.
  if (run.Error) outcome.Err = errs::ErrTskDsc(run.Error);
  return outcome;
}

std::vector<std::string> testDiscoverer::discoveryForProvar(std::string_view output,
                                                            const models::BriselYamlConfig& cfg) {
  std::vector<std::string> entries;
  for (const auto& line : utils::Split(output, '\n')) {
    // Spaces are trimmed first and then carriage returns. With cwd_ "/w", the line
    // "/w/tests/a.testcase" loses its prefix and becomes "./tests/a.testcase", while "/wx/a" keeps
    // its prefix because no separator follows "/w".
    std::string_view entry = Trim(Trim(line, ' '), '\r');
    // Tools list paths with either separator: Windows ones print backslashes.
    if (!cwd_.empty() && entry.size() > cwd_.size() && entry.starts_with(cwd_) &&
        (entry[cwd_.size()] == '/' || entry[cwd_.size()] == '\\')) {
      entry.remove_prefix(cwd_.size() + 1);
    }
    if (entry.empty()) continue;
    // No file has a longer path; the folder walk would only spend time on it.
    if (entry.size() > platform::MaxPathLength()) {
      logger_->Warnf("Skipping a discovered path of %d bytes: longer than the system's path limit", entry.size());
      continue;
    }
    std::string path(entry);
    // The "./" prefix is added before backslashes are turned into slashes, so ".\tests\a" becomes
    // "./tests/a" and never "././tests/a".
    if (!entry.starts_with("./") && !entry.starts_with(".\\")) path.insert(0, "./");
    std::replace(path.begin(), path.end(), '\\', '/');
    entries.push_back(std::move(path));
  }
  const auto& extra = cfg.Framework.AdditionalArgs;
  // Folder-level discovery returns the folders without adding browsers.
  if (extra && extra->DiscoveryLevel == "folder") return HoldingFolders(entries);
  return addBrowserToDiscovery(std::move(entries), cfg.Framework);
}

std::vector<std::string> testDiscoverer::findFileRecursively(const std::string& root, std::string_view ext) {
  // Under the target directory, whatever the process's working directory is,
  // and named as the project sees them.
  const std::string walkRoot = (cwd_.empty() ? fs::path(root) : fs::path(cwd_) / root).lexically_normal().string();
  const std::string shown = fs::path(root).lexically_normal().string();
  std::vector<std::string> found;
  errs::error err = utils::WalkLexical(walkRoot, [&](std::string_view path, std::string_view name, bool) {
    // The extension has to match exactly, so ".TestCase" is not found when ext is ".testcase".
    if (utils::Extension(name) == ext) found.push_back(shown + std::string(path.substr(walkRoot.size())));
  });
  // A failed walk is only logged, and the files found so far are returned.
  if (err) {
    logger_->Errorf("error occurred while walking dir , %v", err);
    logger_->Errorf("error occurred while calling walkDir for path %s , and ext %s , %v", root, ext, err);
  }
  return found;
}

std::vector<std::string> testDiscoverer::addBrowserToDiscovery(std::vector<std::string> tests,
                                                               const models::Framework& framework) {
  const auto& extra = framework.AdditionalArgs;
  if (!extra || extra->Browsers.empty()) return tests;
  std::vector<std::string> out;
  // The result is every test paired with every browser, test by test: two tests and three browsers
  // give six entries, each in the form "<test> browserConfig=<name>-<version>".
  out.reserve(tests.size() * extra->Browsers.size());
  for (const auto& test : tests) {
    for (const auto& browser : extra->Browsers) {
      out.push_back(gofmt::Sprintf("%s browserConfig=%s-%s", test, browser.Name, browser.Version));
    }
  }
  return out;
}

errs::error testDiscoverer::Upload(const core::Context& ctx, const std::string& path, core::Storage& storage) {
  const std::string address =
      gofmt::Sprintf("%s/reports/%s/%s", platform::GetenvOr("AZ_STORAGE_ACCOUNT_URL"), path, kCucumberContext);
  logger_->Infof("uploading cucumber_context.json to %s", address);
  // The file is always taken from cwd_, never from the framework's working directory.
  const std::string file = (fs::path(cwd_) / std::string(kCucumberContext)).string();
  // A failed upload is logged and also returned to the caller.
  if (auto err = storage.Upload(ctx, file, address)) {
    logger_->Errorf("%s - error in uploading cucumber_context.json", err.Text());
    return err;
  }
  return nullptr;
}

}  // namespace cindral::testdiscoverer
