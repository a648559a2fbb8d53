/*
 * Collects facts about the git repository that the client runs in, for upload as JSON. Summary
 * runs git as child processes: first the version, then the branch and config, the HEAD commit with
 * one level of parents, its patch, and the uncommitted changes. Any CI variables that are set
 * override the branch or the remote. If uncommitted changes exist, a made-up "dirty" commit with
 * HEAD as its parent becomes the latest commit, and the working-tree diff replaces the commit's
 * patch. If any step fails, there is no summary at all. MarshalJSON writes the result out with
 * credentials removed from repository URLs.
 */
#include "pkg/gitclient/gitclient.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/execute/execute.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/text.h"
#include "platform/process.h"
#include "platform/environment.h"

namespace cindral::gitclient {
namespace {

using utils::TrimSpace;

// kTrimmed strips whitespace around the output; kAsIs keeps patches byte for byte.
enum class Output { kTrimmed, kAsIs };

// What every git call of one collection shares: the context that ends it
// (and stops git's process group) and the logger.
struct Git {
  // A reference, so a Git value must not outlive the context it was built with.
  const core::Context& ctx;
  lumber::Logger* logger;
};

// Runs program directly (no shell) in "REPO_DIR" or our working directory.
// Only standard output is the result: git writes warnings, hints and traces
// (GIT_TRACE) to standard error, and those must not become facts.
errs::Result<std::string> execute(const Git& run, const std::string& program, const std::vector<std::string>& args,
                                  Output output = Output::kTrimmed) {
  lumber::Logger* logger = run.logger;
  execute::ExecOptions opts;
  opts.WriteToBuffer = true;
  // When REPO_DIR is unset or empty, the process runs in the client's own working directory.
  if (auto dir = platform::GetenvOr("REPO_DIR"); !dir.empty()) opts.Cwd = std::move(dir);
  auto res = execute::RunProgram(run.ctx, program, args, opts);
  // Standard error is only logged, and only when it holds more than whitespace.
  if (logger && !TrimSpace(res.Stderr).empty()) {
    logger->Debugf("%s %v: %s", program, args, std::string(TrimSpace(res.Stderr)));
  }
  if (res.Error) {
    if (logger) logger->Debugf("%s %v failed: %v", program, args, res.Error);
    return errs::Fail(res.Error);
  }
  if (output == Output::kAsIs) return std::move(res.Stdout);
  return std::string(TrimSpace(res.Stdout));
}

errs::Result<std::string> git(const Git& run, const std::vector<std::string>& args,
                              Output output = Output::kTrimmed) {
  return execute(run, "git", args, output);
}

// The text is split at "\n" only, so "a\nb\n" gives {"a","b",""}, an empty input gives {""}, and a
// "\r" stays at the end of its line.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

errs::Result<gitConfig> gitConfiguration(const Git& run) {
  gitConfig cfg;
  auto branch = git(run, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return errs::Fail(branch.error());
  cfg.Branch = *branch;
  auto list = git(run, {"config", "--list"});
  if (!list) return errs::Fail(list.error());
  std::map<std::string, std::string> values;
  for (const auto& raw : SplitLines(*list)) {
    std::string_view line = TrimSpace(raw);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The line is split at its first "=", so a value may contain "=". A later line with the same
    // key overwrites an earlier one, and lines without "=" are skipped.
    values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  auto get = [&](const std::string& key) -> const std::string* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  if (auto* v = get("user.name")) cfg.Name = *v;
  if (auto* v = get("user.email")) cfg.Email = *v;
  // For example, "branch.main.remote=upstream" leads to "remote.upstream.url". When the branch
  // names a remote that has no url, the remote stays empty and origin is not tried.
  if (auto* remote = get(gofmt::Sprintf("branch.%s.remote", cfg.Branch))) {
    if (auto* url = get(gofmt::Sprintf("remote.%s.url", *remote))) cfg.Remote = *url;
  } else if (auto* url = get("remote.origin.url")) {
    cfg.Remote = *url;
  }
  return cfg;
}

errs::Result<gitCommit> gitCommitInfo(const Git& run, const std::string& ref, bool with_parents) {
  // The last line, ".", keeps the ninth line alive through trimming. For a root commit with no ref
  // names, %D and %P are empty, yet lines[7] and lines[8] still exist.
  auto head = git(run, {"show", "-s", "--format=%H\n%an\n%ae\n%aI\n%cn\n%ce\n%cI\n%D\n%P\n.", ref});
  if (!head) return errs::Fail(head.error());
  // The message comes from a separate call because it can span many lines; its surrounding
  // whitespace is trimmed.
  auto body = git(run, {"show", "-s", "--format=%B", ref});
  if (!body) return errs::Fail(body.error());
  auto lines = SplitLines(*head);
  if (lines.size() < 9) return errs::Fail(errs::New("unexpected output from git command"));
  gitCommit c;
  c.CommitID = lines[0];
  c.AuthorName = lines[1];
  c.AuthorEmail = lines[2];
  c.AuthorDate = lines[3];
  c.CommitterName = lines[4];
  c.CommitterEmail = lines[5];
  c.CommitDate = lines[6];
  c.RefNames = lines[7];
  c.CommitBody = *body;
  if (with_parents) {
    // %P lists parent hashes separated by spaces. Each parent is read with with_parents false, so
    // the tree stops one level below HEAD.
    std::string_view rest = lines[8];
    while (!(rest = TrimSpace(rest)).empty()) {
      auto end = rest.find_first_of(" \t");
      auto parent = gitCommitInfo(run, std::string(rest.substr(0, end)), false);
      // One unreadable parent leaves the list empty rather than partial.
      if (!parent) {
        c.Parents.clear();
        break;
      }
      c.Parents.push_back(std::move(*parent));
      if (end == std::string_view::npos) break;
      // The separator is left in place; the TrimSpace at the top of the loop removes it.
      rest.remove_prefix(end);
    }
  }
  return c;
}

// The patch of HEAD; for a merge, what it brought in relative to the merge base.
errs::Result<std::string> gitDiff(const Git& run, const gitCommit& commit) {
  // With exactly two parents, the three-dot form gives what the second parent changed since the
  // merge base. Any other count falls through to the patch of HEAD.
  if (commit.Parents.size() == 2) {
    return git(run, {"diff", gofmt::Sprintf("%s...%s", commit.Parents[0].CommitID, commit.Parents[1].CommitID)},
               Output::kAsIs);
  }
  return git(run, {"show", "--format=", "HEAD"}, Output::kAsIs);
}

// The uncommitted changes, staged and unstaged, measured against HEAD.
errs::Result<std::string> gitDiffHead(const Git& run) { return git(run, {"diff", "HEAD"}, Output::kAsIs); }

void updateConfig(gitConfig& cfg, const std::map<std::string, std::string>& env) {
  auto get = [&](const char* key) -> const std::string* {
    auto it = env.find(key);
    return it == env.end() ? nullptr : &it->second;
  };
  // The values must be exactly "True" and "true". The CI block runs second, so CI_REPOSITORY_URL
  // wins over BUILD_REPOSITORY_URI when both are set.
  if (auto* tf = get("TF_BUILD"); tf && *tf == "True") {
    if (auto* v = get("BUILD_SOURCEBRANCHNAME")) cfg.Branch = *v;
    if (auto* v = get("BUILD_REPOSITORY_URI")) cfg.Remote = *v;
  }
  if (auto* ci = get("CI"); ci && *ci == "true") {
    if (auto* v = get("CI_REPOSITORY_URL")) cfg.Remote = *v;
  }
}

// The local time as RFC 3339 with its offset ("Z" for UTC).
std::string NowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC, so 19800 gives "+05:30" and -18000 gives "-05:00".
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return std::string(buf) + gofmt::Sprintf("%c%02d:%02d", sign, static_cast<int>(off / 3600),
                                           static_cast<int>(off % 3600 / 60));
}

nlohmann::ordered_json CommitJSON(const gitCommit& c) {
  nlohmann::ordered_json j;
  j["sha"] = c.CommitID;
  j["body"] = c.CommitBody;
  j["author_name"] = c.AuthorName;
  j["author_email"] = c.AuthorEmail;
  j["authored_date"] = c.AuthorDate;
  j["committer_name"] = c.CommitterName;
  j["committer_email"] = c.CommitterEmail;
  j["committed_date"] = c.CommitDate;
  j["ref_names"] = c.RefNames;
  // "parents" is always an array, even when the commit has none.
  j["parents"] = nlohmann::ordered_json::array();
  for (const auto& p : c.Parents) j["parents"].push_back(CommitJSON(p));
  return j;
}

}  // namespace

const std::vector<std::string_view>& CIVariables() {
  // These are the only variables copied into the summary's env, and they are the ones updateConfig
  // and MarshalJSON look up.
  static const std::vector<std::string_view> names = {
      "CI",           "ENV",          "USER",          "GIT_COMMIT",          "GIT_BRANCH",
      "GITHUB_SHA",   "GITHUB_REF",   "CIRCLE_SHA1",   "CIRCLE_BRANCH",       "CI_COMMIT_SHA",
      "CI_COMMIT_REF_NAME", "CI_REPOSITORY_URL", "TRAVIS_COMMIT", "TRAVIS_BRANCH", "TF_BUILD",
      "BUILD_SOURCEVERSION", "BUILD_SOURCEBRANCHNAME", "BUILD_REPOSITORY_URI"};
  return names;
}

std::optional<GitInfo> Summary(const core::Context& ctx, config::Config& cfg, lumber::Logger* logger) {
  // Without git on the path, nothing is run and there is no summary.
  if (!platform::LookPath("git")) return std::nullopt;
  const Git run{ctx, logger};
  GitInfo info;
  for (auto name : CIVariables()) {
    // A variable set to an empty string is treated as unset and left out.
    if (auto v = platform::GetenvOr(name); !v.empty()) info.Env[std::string(name)] = std::move(v);
  }
  auto version = git(run, {"--version"});
  if (!version) return std::nullopt;
  info.GitVersion = *version;
  auto pwd = cfg.GetTargetDirectory();
  if (!pwd) return std::nullopt;
  info.Pwd = *pwd;
  auto gc = gitConfiguration(run);
  if (!gc) return std::nullopt;
  updateConfig(*gc, info.Env);
  auto head = gitCommitInfo(run, "HEAD", true);
  if (!head) return std::nullopt;
  auto diff = gitDiff(run, *head);
  if (!diff) return std::nullopt;
  auto uncommitted = gitDiffHead(run);
  if (!uncommitted) return std::nullopt;
  // The made-up commit takes the committer identity from git config and the current time, and HEAD
  // becomes its only parent.
  if (!uncommitted->empty()) {
    gitCommit dirty;
    dirty.CommitID = dirty.CommitBody = "dirty";
    dirty.AuthorName = dirty.CommitterName = gc->Name;
    dirty.AuthorEmail = dirty.CommitterEmail = gc->Email;
    dirty.AuthorDate = dirty.CommitDate = NowRFC3339();
    dirty.RefNames = "grafted";
    dirty.Parents.push_back(std::move(*head));
    info.LatestCommit = std::move(dirty);
    info.Diff = std::move(*uncommitted);
  } else {
    info.LatestCommit = std::move(*head);
    info.Diff = std::move(*diff);
  }
  info.RemoteURL = gc->Remote;
  info.Branch = gc->Branch;
  return info;
}

errs::Result<std::string> MarshalJSON(const GitInfo& info) {
  // An address with a scheme loses its user and password; anything else (an
  // scp-style "user@host:path") is no URL and stays as it is.
  auto strip = [](const std::string& v) { return httpclient::RedactURL(v); };
  nlohmann::ordered_json j;
  j["pwd"] = info.Pwd;
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const auto& [k, v] : info.Env) {  // std::map: sorted by name
    env[k] = (k == "CI_REPOSITORY_URL" || k == "BUILD_REPOSITORY_URI") ? strip(v) : v;
  }
  j["env"] = std::move(env);
  j["git_version"] = info.GitVersion;
  j["remote_url"] = strip(info.RemoteURL);
  j["branch"] = info.Branch;
  j["latest_commit"] = CommitJSON(info.LatestCommit);
  j["diff"] = info.Diff;
  try {
    // Commit messages need not be UTF-8; bad bytes become U+FFFD instead of failing.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

}  // namespace cindral::gitclient
