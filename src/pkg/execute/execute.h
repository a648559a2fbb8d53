// Runs one command line through a shell (or one program directly) and collects
// its output, exit code and failure.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::execute {

struct ExecOptions {
  // NAME=value entries for the child, merged over the program's environment
  // as the task's context changes it (ChildEnviron); empty: the child gets
  // that environment unchanged.
  std::vector<std::string> Env;
  bool WriteToBuffer = false;  // collect the output into ExecResult
  bool StreamStdio = false;    // copy the output to our own stdout/stderr as it comes
  // When set, both output streams are also appended to a log file of that name
  // in the user's private temporary folder (emptied when the task is built).
  std::string StdioFileName;
  std::string Cwd;    // working directory; empty: ours
  std::string Shell;  // empty: the system's default shell
  // When the context ends: above zero, the process group gets SIGTERM and,
  // when the program has not ended within this time, SIGKILL; zero: SIGKILL
  // at once.
  std::chrono::milliseconds KillGrace{0};
  // The program is killed when this process ends, however it ends.
  bool DieWithParent = false;
};

struct ExecResult {
  std::string Stdout;
  std::string Stderr;
  // The exit code; -1 when unknown (start failure, killed by a signal).
  int ExitCode = 0;
  // The start failure, the non-zero exit status or the stop; null on success.
  errs::error Error;
};

// A command line as the framework builders return it: the command and its
// separate arguments.
struct CmdWithArgs {
  std::string Cmd;
  std::vector<std::string> Args;
};

class ExecTask {
 public:
  // The command text handed to the shell.
  std::string Name;

  // Runs the shell and blocks until it has ended and its output is copied.
  // When the context ends first, the command's whole process group is killed.
  // A task runs once; a second call fails.
  ExecResult Run();

  const std::vector<std::string>& Args() const { return args_; }
  int ProcessID() const { return processID_; }
  const ExecOptions& Options() const { return options_; }
  const std::string& Path() const { return path_; }
  bool Done() const { return done_; }
  // The full path of the log file, "" when there is none or it could not be
  // made safely (then Run reports that at debug level and goes on without it).
  const std::string& LogFilePath() const { return logPath_; }

 private:
  friend ExecTask NewExecTask(const core::Context& ctx, std::string command, lumber::Logger* logger,
                              std::vector<std::string> args, ExecOptions options);
  friend ExecResult RunProgram(const core::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args, ExecOptions options);

  std::vector<std::string> args_;
  int processID_ = 0;
  ExecOptions options_;
  lumber::Logger* logger_ = nullptr;
  std::string path_;
  bool done_ = false;
  core::Context ctx_;
  std::vector<std::string> argv_;  // what the program receives after its own name
  std::string logPath_;
  std::string logName_;      // the log file's intended path, for the message
  errs::error logFailure_;  // why the log file could not be made
  bool started_ = false;
};

// Builds a task that runs command (shell text) followed by args (each quoted
// for the shell, never read as shell syntax). Ends the process through
// logger->Fatalf when the shell cannot be found.
ExecTask NewExecTask(const core::Context& ctx, std::string command, lumber::Logger* logger,
                     std::vector<std::string> args, ExecOptions options);

// Runs program (looked up on PATH unless it has a folder part) with args
// directly, without a shell, honouring Env, Cwd and the output options of
// options (Shell is ignored). A program that cannot be found is a start
// failure in the result.
ExecResult RunProgram(const core::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      ExecOptions options = {});

// The child environment for entries: entries in their order, then every
// variable of environ whose name is not among theirs. Empty entries stay empty.
std::vector<std::string> MergeEnv(const std::vector<std::string>& entries, const std::vector<std::string>& environ);
// This process's environment as NAME=value entries.
std::vector<std::string> ProcessEnviron();
// The environment of a child started for the work under ctx: entries merged
// over the entries ctx gives its children, merged over this process's
// environment with the proxy variables ctx carries. Empty: the child inherits
// the environment unchanged.
std::vector<std::string> ChildEnviron(const core::Context& ctx, const std::vector<std::string>& entries);

}  // namespace cindral::execute
