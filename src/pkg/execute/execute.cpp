/*
 * Builds and runs child processes. NewExecTask resolves a shell, makes the optional private log
 * file and works out the child environment once; ExecTask::Run later hands all of it to RunChild.
 * RunProgram takes the same path without a shell or a logger. RunChild starts the process, sends
 * each output chunk to the buffer, the console and the log file, and turns the wait status into an
 * ExecResult. The child environment is built in layers: the caller's entries over the context's
 * child entries over this process's environment with the context's proxy variables, and in each
 * MergeEnv the earlier layer's names win.
 */
#include "pkg/execute/execute.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "pkg/core/work_environment.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "shared/console.h"

namespace cindral::execute {
namespace {

// Only the part before the first '=' names the variable, so "FOO=a=b" gives "FOO"; an entry with
// no '=' is its own name.
std::string_view EnvName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Closes the descriptor on every return path of RunChild; fd stays -1 when no log file was opened.
struct LogFile {
  int fd = -1;
  ~LogFile() { platform::CloseFile(fd); }
};

struct LogTarget {
  std::string path;     // the private file made when the task was built, or ""
  std::string shown;    // its intended path, for the message
  errs::error failure;  // why it could not be made
};

// An empty name gives an empty target, so no log file is made and nothing is reported. shown falls
// back to the bare name when the private path is empty, so a debug message always has a name to
// print.
LogTarget PrepareLogFile(const std::string& name) {
  LogTarget t;
  if (name.empty()) return t;
  t.shown = platform::PrivateLogFilePath(name);
  if (t.shown.empty()) t.shown = name;
  auto path = platform::CreatePrivateLogFile(name);
  if (path) t.path = *path;
  else t.failure = path.error();
  return t;
}

// Starts argv (argv[0] the program's path), copies its output to the targets
// the options name and waits for it; the context's end kills the group.
ExecResult RunChild(const core::Context& ctx, const std::string& path, std::vector<std::string> argv,
                    const ExecOptions& opts, const LogTarget& target, lumber::Logger* logger, int* pid_out) {
  ExecResult result;
  // Stays -1 on every early return made before the child's status is known.
  result.ExitCode = -1;

  LogFile log;
  if (!target.path.empty()) {
    auto fd = platform::OpenLogForAppend(target.path);
    if (fd) log.fd = *fd;
    else if (logger) logger->Debugf("Failed to open log file %s: %v", target.path, fd.error());
  } else if (target.failure && logger) {
    logger->Debugf("Failed to open log file %s: %v", target.shown, target.failure);
  }
  // Checked only after the log step, so a context that has already ended is reported without
  // starting anything.
  if (auto err = ctx.Err()) {
    result.Error = err;
    return result;
  }

  // Pipes are used only when some target takes the output; otherwise both streams go to the null
  // device and nothing is read.
  bool capture = opts.WriteToBuffer || opts.StreamStdio || log.fd >= 0;
  platform::ProcessOptions po;
  po.path = path;
  po.argv = std::move(argv);
  po.env = opts.Env;
  po.cwd = opts.Cwd;
  po.kill_grace = opts.KillGrace;
  po.die_with_parent = opts.DieWithParent;
  po.out = po.err = capture ? platform::StdioMode::kPipe : platform::StdioMode::kNull;
  // Our own buffered stdout is written first, so that earlier text is not printed after the
  // child's streamed output.
  if (opts.StreamStdio) std::fflush(stdout);

  auto proc = platform::StartProcess(po);
  if (!proc) {
    result.Error = proc.error();
    return result;
  }
  if (pid_out) *pid_out = proc->Pid();

  // Each chunk goes straight to its targets: the only copy kept is the one
  // the caller asked for.
  auto sink = [&](int stream, std::string_view chunk) {
    // Stream 1 is stdout; any other stream number is appended to Stderr.
    if (opts.WriteToBuffer) (stream == 1 ? result.Stdout : result.Stderr).append(chunk);
    // Through the console, so a spinner's frame never lands in the output.
    if (opts.StreamStdio) (void)console::Write(stream == 2 ? stderr : stdout, chunk);
    if (log.fd >= 0) platform::WriteAll(log.fd, chunk);
  };
  // Without capture an empty sink is passed and Wait only waits; the stop token lets the context's
  // end reach the process group.
  auto status = proc->Wait(ctx.StopToken(), capture ? platform::OutputSink(sink) : platform::OutputSink());
  if (!status) {
    result.Error = status.error();
    return result;
  }
  if (status->exited && status->code == 0) {
    result.ExitCode = 0;
    return result;
  }
  // A child ended by a signal or a kill has no exit code, so it reports -1.
  result.ExitCode = status->exited ? status->code : -1;
  if (status->killed) {
    // The context's error explains the kill; wrapping keeps it, so callers can still match it.
    errs::error why = ctx.Err();
    result.Error = errs::Wrap(gofmt::Sprintf("%v: the command's process group was killed", why), why);
  } else if (status->exited) {
    result.Error = errs::New(gofmt::Sprintf("exit status %d", status->code));
  } else {
    result.Error = errs::New(gofmt::Sprintf("signal: %s", strsignal(status->signal)));
  }
  return result;
}

}  // namespace

std::vector<std::string> ProcessEnviron() { return platform::EnvironmentSnapshot(); }

std::vector<std::string> ChildEnviron(const core::Context& ctx, const std::vector<std::string>& entries) {
  const auto vars = core::ProxyVariablesOf(ctx);
  const auto given = core::ChildEntriesOf(ctx);
  // Fast path: with no proxy variables and no child entries, empty entries make MergeEnv return
  // empty, which means the child inherits the environment unchanged.
  if (!vars && given.empty()) return MergeEnv(entries, ProcessEnviron());
  auto env = vars ? core::WithProxyEntries(ProcessEnviron(), *vars) : ProcessEnviron();
  if (!given.empty()) env = MergeEnv(given, env);
  // Here empty entries return the layered environment whole, because an empty vector would lose
  // the context's changes.
  return entries.empty() ? env : MergeEnv(entries, env);
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& entries, const std::vector<std::string>& env) {
  // Empty stays empty rather than becoming env, because empty means the child inherits unchanged.
  if (entries.empty()) return {};
  std::vector<std::string> out = entries;
  // Duplicate names within entries are all kept; only env entries whose name appears among them
  // are dropped. For entries {"A=1"} and env {"A=0","B=2"}, the result is {"A=1","B=2"}.
  std::unordered_set<std::string_view> given;
  for (const auto& e : entries) given.insert(EnvName(e));
  for (const auto& e : env) {
    if (!given.contains(EnvName(e))) out.push_back(e);
  }
  return out;
}

ExecTask NewExecTask(const core::Context& ctx, std::string command, lumber::Logger* logger,
                     std::vector<std::string> args, ExecOptions options) {
  platform::ShellChoice shell = platform::ChooseShell(options.Shell);
  auto path = platform::LookPath(shell.program);
  if (!path) {
    std::string name = options.Shell.empty() ? shell.program : options.Shell;
    // The message also goes to stderr, because logger may be null.
    if (logger) logger->Fatalf("failed to find path for %s, error:%v", name, path.error());
    std::fprintf(stderr, "%s\n", gofmt::Sprintf("failed to find path for %s, error:%v", name, path.error()).c_str());
    std::exit(1);
  }

  ExecTask task;
  // The log file is made at build time, so Run only appends to it. A failure here is stored on the
  // task and reported at debug level when the task runs.
  LogTarget log = PrepareLogFile(options.StdioFileName);
  task.logPath_ = log.path;
  task.logName_ = log.shown;
  task.logFailure_ = log.failure;
  // The environment is resolved against ctx as it is at build time, not when the task runs.
  options.Env = ChildEnviron(ctx, options.Env);
  // The shell arguments are built before command and args are moved into the task.
  task.argv_ = platform::ShellArguments(shell.kind, command, args);
  task.Name = std::move(command);
  task.args_ = std::move(args);
  task.options_ = std::move(options);
  task.logger_ = logger;
  task.path_ = std::move(*path);
  task.ctx_ = ctx;
  return task;
}

ExecResult ExecTask::Run() {
  // A second call starts nothing and returns ExitCode -1 with an error.
  if (started_) return ExecResult{"", "", -1, errs::New("exec: already started")};
  started_ = true;
  done_ = false;
  std::vector<std::string> argv;
  argv.reserve(argv_.size() + 1);
  // argv[0] is the shell's resolved path.
  argv.push_back(path_);
  argv.insert(argv.end(), argv_.begin(), argv_.end());
  ExecResult r =
      RunChild(ctx_, path_, std::move(argv), options_, LogTarget{logPath_, logName_, logFailure_}, logger_, &processID_);
  done_ = true;
  return r;
}

ExecResult RunProgram(const core::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      ExecOptions options) {
  auto path = platform::LookPath(program);
  // A program that cannot be found is returned as a start failure with ExitCode -1.
  if (!path) return ExecResult{"", "", -1, path.error()};
  options.Env = ChildEnviron(ctx, options.Env);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // argv[0] is the name as given, while the resolved path is what starts.
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  // With no logger, a log file that cannot be made or opened is never reported, and no process id
  // is kept.
  return RunChild(ctx, *path, std::move(argv), options, PrepareLogFile(options.StdioFileName), nullptr, nullptr);
}

}  // namespace cindral::execute
