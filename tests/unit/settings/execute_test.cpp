/*
 * Tests running external programs through ExecTask and RunProgram: exit codes and errors, where
 * output goes, arguments kept out of shell parsing, environment merging, failed starts,
 * cancellation, deadlines with the SIGTERM grace, and the private log file. It also tests shell
 * choice, argument quoting and the cancellation tree of core contexts. RunShell builds each task
 * with a logger that ends the process on a fatal entry, and forces buffered output so results can
 * be compared. Cancellation tests run the task on a second thread, wait for a file the child
 * writes, then cancel and inspect the processes left behind.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/execute/execute.h"
#include "pkg/lumber/logger.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace cindral::execute {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stores non-fatal entries under a lock; a fatal entry prints its message to stderr and exits with
// status 1, which the death test matches.
class ExitOnFatalLogger : public lumber::Logger {
 public:
  void Write(lumber::Level level, const std::string& message, const std::source_location&) override {
    if (level == lumber::Level::kFatal) {
      std::fprintf(stderr, "%s\n", message.c_str());
      std::exit(1);
    }
    std::lock_guard lock(mu_);
    lines_.push_back(message);
  }
  const std::string& ErrorPrefix() const override { return prefix_; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string prefix_ = "start error";
};

using TempDir = cindral::testsupport::TempDir;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Forces WriteToBuffer so Stdout and Stderr are filled; the logger lives only as long as the Run
// call.
ExecResult RunShell(const std::string& command, std::vector<std::string> args = {}, ExecOptions opts = {},
                    core::Context ctx = {}) {
  ExitOnFatalLogger logger;
  opts.WriteToBuffer = true;
  ExecTask task = NewExecTask(ctx, command, &logger, std::move(args), std::move(opts));
  return task.Run();
}

TEST(ExecTaskTest, ExitCodesAndErrors) {
  struct Case {
    std::string command;
    int code;
    std::string error;  // "" for none
  };
  // "kill -9 $$" kills the shell itself, so there is no exit status: the code is -1 and the error
  // names the signal.
  const std::vector<Case> cases = {
      {"exit 0", 0, ""},
      {"exit 3", 3, "exit status 3"},
      {"echo out; echo err >&2; exit 7", 7, "exit status 7"},
      {"kill -9 $$", -1, "signal: "},
  };
  for (const auto& c : cases) {
    ExecResult r = RunShell(c.command);
    EXPECT_EQ(r.ExitCode, c.code) << c.command;
    if (c.error.empty()) EXPECT_FALSE(r.Error) << c.command << ": " << r.Error.Text();
    else EXPECT_TRUE(r.Error && r.Error.Text().starts_with(c.error)) << c.command << ": " << r.Error.Text();
  }
}

TEST(ExecTaskTest, OutputGoesToTheRightBuffer) {
  ExecResult r = RunShell("echo out; echo err >&2");
  EXPECT_EQ(r.Stdout, "out\n");
  EXPECT_EQ(r.Stderr, "err\n");

  ExitOnFatalLogger logger;
  // Without WriteToBuffer no output is collected, yet the exit code is still reported.
  ExecTask task = NewExecTask({}, "echo out; echo err >&2", &logger, {}, {});
  ExecResult quiet = task.Run();
  EXPECT_EQ(quiet.Stdout, "");
  EXPECT_EQ(quiet.Stderr, "");
  EXPECT_EQ(quiet.ExitCode, 0);
}

TEST(ExecTaskTest, ArgumentsAreNeverReadAsShellSyntax) {
  TempDir dir;
  // Each argument is something a shell would expand, split or run. printf repeats its format once
  // per argument, so the empty one shows as []. Cwd is the temporary folder, so a stray touch
  // would leave X or Y there.
  const std::vector<std::string> args = {"a b; touch X", "it's", "$HOME", "`touch Y`", "", "x\"y\\", "*"};
  ExecOptions opts;
  opts.Cwd = dir.path().string();
  ExecResult r = RunShell("printf '[%s]'", args, opts);
  ASSERT_FALSE(r.Error) << r.Error.Text() << r.Stderr;
  EXPECT_EQ(r.Stdout, "[a b; touch X][it's][$HOME][`touch Y`][][x\"y\\][*]");
  EXPECT_FALSE(fs::exists(dir.path() / "X"));
  EXPECT_FALSE(fs::exists(dir.path() / "Y"));
}

TEST(ExecTaskTest, CommandTextIsShellTextInTheWorkingDirectory) {
  TempDir dir;
  ExecOptions opts;
  opts.Cwd = dir.path().string();
  ExecResult r = RunShell("pwd && echo a | tr a b", {}, opts);
  // canonical is used because the temporary path may pass through symbolic links that pwd
  // resolves.
  EXPECT_EQ(r.Stdout, fs::canonical(dir.path()).string() + "\nb\n");
}

TEST(ExecTaskTest, EnvironmentMerge) {
  // These change this test process's own environment, which children inherit.
  setenv("CINDRAL_EXEC_INHERITED", "kept", 1);
  setenv("CINDRAL_EXEC_OVERRIDDEN", "old", 1);
  ExecOptions opts;
  // Entries override or add by name, and a value is split at its first '=', so x=y survives whole.
  opts.Env = {"CINDRAL_EXEC_OVERRIDDEN=new", "CINDRAL_EXEC_ADDED=x=y"};
  ExecResult r = RunShell("echo \"$CINDRAL_EXEC_INHERITED $CINDRAL_EXEC_OVERRIDDEN $CINDRAL_EXEC_ADDED\"", {}, opts);
  EXPECT_EQ(r.Stdout, "kept new x=y\n");
  // No entries: the environment is inherited unchanged.
  EXPECT_EQ(RunShell("echo \"$CINDRAL_EXEC_OVERRIDDEN\"").Stdout, "old\n");

  // MergeEnv puts the given entries first, then each inherited entry whose name is not already
  // set. An entry without '=' counts as its whole name, so NOEQ=2 is dropped while C is kept. With
  // no entries it returns nothing at all.
  std::vector<std::string> merged = MergeEnv({"B=1", "NOEQ"}, {"A=0", "B=0", "NOEQ=2", "C"});
  EXPECT_EQ(merged, (std::vector<std::string>{"B=1", "NOEQ", "A=0", "C"}));
  EXPECT_TRUE(MergeEnv({}, {"A=0"}).empty());
}

TEST(ExecTaskTest, FailedStartIsAnErrorNotExitCodeZero) {
  ExitOnFatalLogger logger;
  ExecOptions opts;
  opts.Cwd = "/nonexistent/folder/for/exec";
  ExecTask task = NewExecTask({}, "echo hi", &logger, {}, opts);
  ExecResult r = task.Run();
  ASSERT_TRUE(r.Error);
  // The error names the missing folder, no process id was ever set, and the task still counts as
  // done.
  EXPECT_NE(r.Error.Text().find("/nonexistent/folder/for/exec"), std::string::npos);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(task.ProcessID(), 0);
  EXPECT_TRUE(task.Done());

  // A task runs once.
  ExecTask once = NewExecTask({}, "true", &logger, {}, {});
  EXPECT_FALSE(once.Run().Error);
  ExecResult again = once.Run();
  EXPECT_TRUE(again.Error);
  EXPECT_EQ(again.ExitCode, -1);
}

TEST(ExecTaskTest, EndedContextStartsNothing) {
  TempDir dir;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  ExecOptions opts;
  opts.Cwd = dir.path().string();
  // The context ended before Run, so no process may start and no file appears.
  ExecResult r = RunShell("touch started", {}, opts, ctx);
  EXPECT_TRUE(errs::Is(r.Error, core::ErrCanceled));
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(fs::exists(dir.path() / "started"));
}

// The state letter of a process, or 0 when it is gone.
char ProcessState(pid_t pid) {
  // The process name in the stat line is in parentheses and may itself hold ')' or spaces, so the
  // last ')' is found; the state letter follows it after one blank.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

pid_t WaitForPidFile(const fs::path& file) {
  // Polls up to 2000 times 5ms, about 10 seconds. The trailing newline from echo shows the whole
  // number is written before stoi reads it. Returns 0 on timeout.
  for (int i = 0; i < 2000; ++i) {
    std::string text = ReadFile(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stoi(text));
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

TEST(ExecTaskTest, CancelKillsTheWholeProcessGroup) {
  TempDir dir;
  fs::path pidfile = dir.path() / "sleep.pid";
  auto [ctx, cancel] = core::WithCancel(core::Background());
  ExecResult r;
  std::jthread runner([&, ctx = ctx] {
    // The shell backgrounds a sleep, writes its pid and waits. Killing only the shell would leave
    // that sleep running, so the test watches the sleep.
    r = RunShell("sleep 100 & echo $! > '" + pidfile.string() + "'; wait", {}, {}, ctx);
  });
  pid_t sleeper = WaitForPidFile(pidfile);
  ASSERT_GT(sleeper, 0);
  cancel();
  runner.join();
  EXPECT_TRUE(errs::Is(r.Error, core::ErrCanceled)) << r.Error.Text();
  EXPECT_EQ(r.ExitCode, -1);
  // SIGKILL lands asynchronously; the sleeper must be gone (or a zombie) soon after.
  char state = ProcessState(sleeper);
  // Polls up to 1000 times 5ms for the sleep to vanish or become a zombie.
  for (int i = 0; i < 1000 && state != 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(5ms);
    state = ProcessState(sleeper);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "sleep still running in state " << state;
}

// With a grace, the end of the context asks first (SIGTERM) and kills only a
// program that does not end within it.
TEST(ExecTaskTest, GraceAsksWithSigtermBeforeTheKill) {
  // saw_term says whether the script's trap prints got-term before the script ends.
  struct Case {
    const char* name;
    std::string script;
    bool saw_term;
  };
  // Each script marks the moment its trap is set ("$0": the marker's path).
  const Case cases[] = {
      {"ends on SIGTERM", "trap 'echo got-term; exit 0' TERM; : > \"$0\"; sleep 100 & wait", true},
      {"ignores SIGTERM", "trap '' TERM; : > \"$0\"; echo started; sleep 100", false},
  };
  // The first script sleeps in the background and waits, since a shell runs a trap only after its
  // foreground command ends but leaves wait at once. The second ignores TERM and must be killed
  // once the grace has passed.
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own marker so the wait below cannot see the previous case's file.
    const std::string marker = (dir.path() / ("trap-set-" + std::to_string(n++))).string();
    auto [ctx, cancel] = core::WithCancel(core::Background());
    ExecOptions options;
    options.WriteToBuffer = true;
    options.KillGrace = 300ms;
    options.DieWithParent = true;
    ExecResult r;
    // The script goes to sh -c with the marker as its $0.
    std::jthread runner([&, ctx = ctx] { r = RunProgram(ctx, "sh", {"-c", c.script, marker}, options); });
    // On a busy machine the shell may take a while to set its trap.
    for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(marker));
    // The clock starts at cancel, so took covers only the grace and the kill.
    const auto cancelled = std::chrono::steady_clock::now();
    cancel();
    runner.join();
    const auto took = std::chrono::steady_clock::now() - cancelled;
    EXPECT_EQ(r.Stdout.find("got-term") != std::string::npos, c.saw_term) << r.Stdout;
    if (!c.saw_term) {
      // A program that ignores SIGTERM must outlive the 300ms grace and then be reported as
      // killed.
      EXPECT_GE(took, 300ms) << "killed before the grace passed";
      EXPECT_NE(r.Error.Text().find("killed"), std::string::npos) << r.Error.Text();
    }
    // In both cases the 100-second sleep never runs its course.
    EXPECT_LT(took, 10s);
  }
}

TEST(ExecTaskTest, DeadlineKillsTheGroupAndSaysSo) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 100ms);
  // Two sleeps, one in the background, must both end by the 100ms timeout; the error is the
  // deadline and says the group was killed.
  ExecResult r = RunShell("sleep 100 & sleep 100; wait", {}, {}, ctx);
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(errs::Is(r.Error, core::ErrDeadlineExceeded));
  EXPECT_NE(r.Error.Text().find("context deadline exceeded"), std::string::npos) << r.Error.Text();
  EXPECT_NE(r.Error.Text().find("killed"), std::string::npos) << r.Error.Text();
  EXPECT_EQ(r.ExitCode, -1);
}

TEST(ExecTaskTest, LogFileIsPrivateAndGetsBothStreams) {
  // The pid in the name keeps concurrent test runs from sharing a file.
  const std::string name = "cindral-exec-test-" + std::to_string(getpid()) + ".log";
  ExitOnFatalLogger logger;
  ExecOptions opts;
  opts.StdioFileName = name;
  ExecTask task = NewExecTask({}, "echo one; echo two >&2", &logger, {}, opts);
  // The path is fixed when the task is built, before Run.
  ASSERT_FALSE(task.LogFilePath().empty());
  fs::path log = task.LogFilePath();
  EXPECT_EQ(log.filename(), name);
  // The file sits in its own folder, not directly in the temporary folder.
  EXPECT_NE(log.parent_path(), fs::temp_directory_path());
  ASSERT_FALSE(task.Run().Error);
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("one\n"), std::string::npos);
  EXPECT_NE(text.find("two\n"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // File and folder are open to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Building a task for the same name empties the file again.
  ExecTask second = NewExecTask({}, "true", &logger, {}, opts);
  EXPECT_EQ(ReadFile(log), "");

  // A symbolic link at that name is never followed.
  TempDir dir;
  fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "precious";
  fs::remove(log);
  fs::create_symlink(victim, log);
  ExecTask third = NewExecTask({}, "echo overwritten", &logger, {}, opts);
  // The task gets no log path yet still runs. The link's target keeps its text, and the failure is
  // logged with the path.
  EXPECT_TRUE(third.LogFilePath().empty());
  EXPECT_FALSE(third.Run().Error);
  EXPECT_EQ(ReadFile(victim), "precious");
  bool reported = false;
  for (const auto& line : logger.Lines()) reported |= line.starts_with("Failed to open log file " + log.string() + ": ");
  EXPECT_TRUE(reported);
  fs::remove(log);

  // A name with folders keeps only its base name.
  opts.StdioFileName = "../../" + name;
  ExecTask fourth = NewExecTask({}, "true", &logger, {}, opts);
  EXPECT_EQ(fs::path(fourth.LogFilePath()).parent_path(), log.parent_path());
  fs::remove(fourth.LogFilePath());
}

TEST(ExecTaskTest, StreamStdioCopiesToOurStreams) {
  ExitOnFatalLogger logger;
  ExecOptions opts;
  opts.StreamStdio = true;
  // Capture starts before the task is built so the copied output is caught.
  testing::internal::CaptureStdout();
  ExecTask task = NewExecTask({}, "echo streamed", &logger, {}, opts);
  ExecResult r = task.Run();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "streamed\n");
  // Streaming alone does not fill the buffer.
  EXPECT_EQ(r.Stdout, "");
}

TEST(ExecTaskDeathTest, MissingShellEndsTheProgram) {
  // Building the task looks up the shell. A missing one is a fatal log entry, which
  // ExitOnFatalLogger turns into exit status 1 with the message on stderr.
  EXPECT_EXIT(
      {
        ExitOnFatalLogger logger;
        ExecOptions opts;
        opts.Shell = "/nonexistent/shell";
        NewExecTask({}, "true", &logger, {}, opts);
      },
      testing::ExitedWithCode(1), "failed to find path for /nonexistent/shell, error:");
}

TEST(RunProgramTest, ArgumentsReachTheProgramVerbatim) {
  ExecOptions opts;
  opts.WriteToBuffer = true;
  // No shell is involved, so $HOME and the quote arrive as written.
  ExecResult r = RunProgram({}, "printf", {"%s|", "a b", "$HOME", "it's"}, opts);
  ASSERT_FALSE(r.Error) << r.Error.Text();
  EXPECT_EQ(r.Stdout, "a b|$HOME|it's|");

  // A program that cannot be found is an error with code -1.
  ExecResult missing = RunProgram({}, "cindral-no-such-program", {}, opts);
  EXPECT_TRUE(missing.Error);
  EXPECT_EQ(missing.ExitCode, -1);
}

TEST(ShellTest, ChoiceAndQuoting) {
  // An empty or cmd.exe request falls back to /bin/sh here; powershell.exe gives PowerShell only
  // when pwsh is on the path.
  EXPECT_EQ(platform::ChooseShell("").program, "/bin/sh");
  EXPECT_EQ(platform::ChooseShell("cmd.exe").program, "/bin/sh");
  platform::ShellChoice ps = platform::ChooseShell("powershell.exe");
  if (platform::LookPath("pwsh")) EXPECT_EQ(ps.kind, platform::ShellKind::kPowerShell);
  else EXPECT_EQ(ps.program, "/bin/sh");

  // POSIX: each argument is single-quoted after the command, with an inner quote written as '\''.
  EXPECT_EQ(platform::ShellArguments(platform::ShellKind::kPosix, "ls -l", {"a b", "it's"}),
            (std::vector<std::string>{"-c", "ls -l 'a b' 'it'\\''s'"}));
  // PowerShell doubles an inner single quote.
  EXPECT_EQ(platform::ShellArguments(platform::ShellKind::kPowerShell, "& x", {"it's"}).back(), "& x 'it''s'");
  // cmd gets /c, then the command and each argument as separate items.
  EXPECT_EQ(platform::ShellArguments(platform::ShellKind::kCmd, "dir", {"a b"}),
            (std::vector<std::string>{"/c", "dir", "a b"}));

  struct Case {
    std::string in, out;
  };
  // An argument is wrapped in double quotes only when it is empty or holds a space or tab. Inner
  // quotes get a backslash, and backslashes are doubled only before a quote or the closing quote.
  // So "dir\" stays as it is, while "my dir\" ends in two backslashes before the quote.
  for (const Case& c : std::vector<Case>{{"", "\"\""},
                                        {"plain", "plain"},
                                        {"a b", "\"a b\""},
                                        {"tab\there", "\"tab\there\""},
                                        {"say \"hi\"", "\"say \\\"hi\\\"\""},
                                        {"a\\\"b", "a\\\\\\\"b"},
                                        {"dir\\", "dir\\"},
                                        {"my dir\\", "\"my dir\\\\\""},
                                        {"a\\b c", "\"a\\b c\""}}) {
    EXPECT_EQ(platform::QuoteWindowsArgument(c.in), c.out) << c.in;
  }
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = core::WithCancel(core::Background());
  auto [child, cancel_child] = core::WithCancel(parent);
  // The key constant matches "TraceID", as the lookup below shows.
  core::Context valued = core::WithValue(child, std::string(core::kTraceIDKey), "trace-1");
  auto [sibling, cancel_sibling] = core::WithCancel(parent);

  EXPECT_EQ(valued.Value("TraceID"), "trace-1");
  EXPECT_EQ(valued.Value("missing"), "");
  EXPECT_EQ(parent.Value("TraceID"), "");

  int fired = 0;
  auto reg = valued.OnDone([&] { ++fired; });
  // Cancelling twice runs the OnDone function once, and only the child and the contexts below it
  // end.
  cancel_child();
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(errs::Is(valued.Err(), core::ErrCanceled));
  EXPECT_TRUE(valued.StopToken().stop_requested());
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  // Cancelling the parent ends every context below it.
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(core::Background().Done());
  // Background can never be stopped.
  EXPECT_FALSE(core::Background().StopToken().stop_possible());

  // Registering on an ended context runs the function at once.
  bool late = false;
  auto reg2 = parent.OnDone([&] { late = true; });
  EXPECT_TRUE(late);
  // SleepFor on an ended context returns false at once.
  EXPECT_FALSE(parent.SleepFor(10s));
}

TEST(ContextTest, DeadlineSignalsTheStopTokenAndChildren) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 20ms);
  // The child's one-hour timeout cannot outlast its parent, so it takes the parent's 20ms
  // deadline.
  auto [child, cancel_child] = core::WithTimeout(ctx, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  // Blocks until the timer ends the context; no polling of Err needed.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Waits on the stop token with a predicate that is never true, so it returns only when the
  // deadline requests stop.
  cv.wait(lock, child.StopToken(), [] { return false; });
  EXPECT_TRUE(errs::Is(child.Err(), core::ErrDeadlineExceeded));
  EXPECT_TRUE(errs::Is(ctx.Err(), core::ErrDeadlineExceeded));

  // A deadline already past ends the context at once.
  auto [past, cancel_past] = core::WithDeadline(core::Background(), core::Context::Clock::now() - 1s);
  EXPECT_TRUE(errs::Is(past.Err(), core::ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(errs::Is(ctx.Err(), core::ErrDeadlineExceeded)) << "the first reason stays";
}

// Contexts whose deadlines pass while they are being checked, cancelled or
// dropped: the timer ends some, the checks end others, and each deadline is
// disarmed exactly once whichever comes first.
TEST(ContextTest, DeadlinesPassingWhileContextsEndOrGoAway) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10000; ++i) {
        // Timeouts run from 0 to 49 microseconds. By i % 3, each context is spun on until done,
        // cancelled after a short sleep, or dropped at once.
        auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::microseconds((i * 7 + t) % 50));
        switch (i % 3) {
          case 0:
            while (!ctx.Done()) {}
            break;
          case 1:
            std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
            cancel();
            break;
          default:
            break;  // dropped at once, its deadline perhaps passing meanwhile
        }
      }
    });
  }
  // Clearing the jthreads joins them.
  threads.clear();
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 5ms);
  // After the churn, a fresh 5ms timeout must still cut a 10-second sleep short.
  EXPECT_FALSE(ctx.SleepFor(10s)) << "the timer still ends contexts";
}

}  // namespace
}  // namespace cindral::execute
