// Collecting the facts of the git working copy a job runs in, and their JSON
// form for the job API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/gitclient/gitinfo.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::gitclient {

// The working copy's configuration as far as the facts need it.
struct gitConfig {
  std::string Name = "unknown";
  std::string Email = "unknown";
  std::string Branch;
  std::string Remote;
};

// The CI variables recorded in GitInfo::Env when set and not empty.
const std::vector<std::string_view>& CIVariables();

// The facts of the working copy: git runs in "REPO_DIR" when that is set and
// not empty, else in the working directory; "pwd" is the target directory.
// Nothing when git is not on the search path or any git call fails. Only the
// standard output of git is read; its standard error goes to logger (debug),
// which may be null. The end of ctx stops the git that runs (its whole
// process group) and the collection with it: a git that never returns (a
// credential prompt, a lock) holds nobody beyond ctx.
std::optional<GitInfo> Summary(const core::Context& ctx, config::Config& cfg, lumber::Logger* logger = nullptr);

// The JSON the job API takes: keys in the documented order, "env" sorted by
// name, user information removed from every URL-shaped "remote_url",
// "CI_REPOSITORY_URL" and "BUILD_REPOSITORY_URI" (other values unchanged).
errs::Result<std::string> MarshalJSON(const GitInfo& info);

}  // namespace cindral::gitclient
