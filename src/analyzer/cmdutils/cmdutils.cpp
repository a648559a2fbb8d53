#include "analyzer/cmdutils/cmdutils.h"

#include "pkg/execute/execute.h"
#include "platform/process.h"

namespace cindral::analyzer::cmdutils {

namespace {

core::CommandOutput RunIn(const core::Context& ctx, const std::string& directory, const std::string& program,
                          const std::vector<std::string>& args) {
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
  execute::ExecResult r = execute::RunProgram(ctx, path, args, opts);
  return core::CommandOutput{std::move(r.Stdout), std::move(r.Stderr), r.Error};
}

}  // namespace

core::CommandOutput runner::Run(const core::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) {
  return RunIn(ctx, "", program, args);
}

core::CommandOutput runner::RunInDir(const core::Context& ctx, const std::string& directory,
                                     const std::string& program, const std::vector<std::string>& args) {
  return RunIn(ctx, directory, program, args);
}

core::CommandRunner& SharedRunner() {
  static runner instance;
  return instance;
}

}  // namespace cindral::analyzer::cmdutils
