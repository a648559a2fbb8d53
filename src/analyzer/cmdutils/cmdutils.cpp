#include "analyzer/cmdutils/cmdutils.h"

#include "pkg/execute/execute.h"
#include "pkg/gofmt/gofmt.h"
#include "platform/process.h"

namespace cindral::analyzer::cmdutils {

// The shared coded errors, not the analyzer's own fixed ones.
namespace errs = ::cindral::errs;

namespace {

std::string LimitText(core::RunLimit limit) {
  auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

core::CommandOutput runner::RunWithin(const core::Context& ctx, core::RunLimit limit, const std::string& directory,
                                      const std::string& program, const std::vector<std::string>& args) {
  // A project may ship files named like the tools probed here; an empty or
  // relative PATH entry would pick those up and run them.
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = platform::LookPathAbsolute(program);
    if (!found) return core::CommandOutput{"", "", found.error()};
    path = *found;
  }
  execute::ExecOptions opts;
  opts.WriteToBuffer = true;
  opts.Cwd = directory;
  auto [limited, cancel] = ::cindral::core::WithTimeout(ctx, limit);
  execute::ExecResult r = execute::RunProgram(limited, path, args, opts);
  // Only the limit's own end gets its own message; the caller's end keeps
  // the caller's reason.
  if (r.Error && limited.Done() && !ctx.Done()) {
    r.Error = errs::New(gofmt::Sprintf("%s did not end within %s and was stopped", program, LimitText(limit)));
  }
  cancel();
  return core::CommandOutput{std::move(r.Stdout), std::move(r.Stderr), r.Error};
}

core::CommandRunner& SharedRunner() {
  static runner instance;
  return instance;
}

}  // namespace cindral::analyzer::cmdutils
