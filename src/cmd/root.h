// The command tree: the root command "Cindral" (one job run) and the
// subcommands analyze, serve, update and web, their flags, help texts and the
// mapping of a command's error to the process exit code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::cmd {

// A built command tree; the parser library stays inside root.cpp.
class Command {
 public:
  virtual ~Command() = default;
  // Parses args (without the program name), runs the chosen command's pre-run
  // step and action, prints help, version, deprecation notices and
  // "Error: <text>" for a failure, and returns the failure.
  virtual errs::error Execute(const std::vector<std::string>& args) = 0;
};

// The root command with its four subcommands and every flag, built afresh.
std::unique_ptr<Command> RootCommand();

// 0 for no error and for "Parent process exited gracefully.", 2 for "Job
// aborted.", 3 for "Please restart the binary to apply the changes.", 1 for
// anything else.
int ExitCode(const errs::error& err);

// The process entry: runs the tree on the process arguments.
int Execute(int argc, char** argv);

}  // namespace cindral::cmd
