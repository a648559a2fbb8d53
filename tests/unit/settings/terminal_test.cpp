/*
 * Tests the terminal helpers: the error code colouring chosen from the kind of stdout and the CI,
 * NO_COLOR and TERM variables, styled marks and job status badges, progress bars and how they are
 * swapped, and live console lines. Colour detection is tested end to end by running this same
 * binary again as a child, with stdout on a pseudo-terminal or a pipe. An environment variable
 * makes the child print and exit before any test runs. StyledTest forces styling on and compares a
 * helper built for CI, which gives plain text, with one that is not. The swap tests use a logger
 * that can block inside a write to hold a swap open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "pkg/errs/errs.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/terminal/terminal.h"
#include "shared/console.h"

namespace cindral::terminal {
namespace {

// When started as the child of the output tests, print an error's text and run a
// spinner, then end before any test runs.
[[maybe_unused]] const bool kChildRan = [] {
  // This initialiser runs before main in every process of this binary. In the parent the variable
  // is unset, so it returns false and the tests run as usual.
  if (!std::getenv("CINDRAL_TERMINAL_CHILD")) return false;
  // The parent searches for the text between "<<" and ">>", since spinner output may surround it.
  std::string text = errs::ErrZipUpl("boom", {"extra"}).Text();
  std::printf("<<%s>>\n", text.c_str());
  std::fflush(stdout);
  TerminalHelper t = NewTerminalHelper(nullptr);
  auto spinner = t.StartSpinner("working ", false);
  t.StopSpinner(spinner, "FINAL-MSG\n");
  std::fflush(stdout);
  // _Exit skips the test runner and exit handlers; stdout was flushed just before, so nothing is
  // lost.
  std::_Exit(0);
}();

struct ChildRun {
  std::string out;
  int status = -1;
};

// Runs this test binary as the child above, its standard output a pseudo-terminal or a pipe.
ChildRun RunChild(bool pty, const std::map<std::string, std::string>& env) {
  int read_fd = -1;
  int pipe_fds[2] = {-1, -1};
  std::string slave;
  if (pty) {
    // grantpt and unlockpt must succeed before the slave side can be opened. On any failure an
    // empty ChildRun comes back with status -1, so the test fails.
    read_fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (read_fd < 0 || ::grantpt(read_fd) != 0 || ::unlockpt(read_fd) != 0) return {};
    slave = ::ptsname(read_fd);
  } else {
    if (::pipe(pipe_fds) != 0) return {};
    read_fd = pipe_fds[0];
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int out = pty ? ::open(slave.c_str(), O_RDWR) : pipe_fds[1];
    // Exit code 126 marks a slave or pipe that could not be opened; 127 marks a failed exec.
    if (out < 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    // stderr goes to /dev/null, so only stdout reaches the parent.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);
    ::setenv("CINDRAL_TERMINAL_CHILD", "1", 1);
    for (const auto& [k, v] : env) {
      // An empty value unsets the variable, so "clean" removes CI and NO_COLOR from the inherited
      // environment instead of setting them to empty.
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    ::execl("/proc/self/exe", "settings_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The parent closes its write end, so read sees end of file once the child exits.
  if (!pty) ::close(pipe_fds[1]);
  ChildRun run;
  char buf[4096];
  ssize_t n;
  // A pseudo-terminal reports EIO once the child has gone.
  while ((n = ::read(read_fd, buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(read_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Colour appears only with a terminal on stdout, CI and NO_COLOR unset, and TERM other than dumb;
// every other case gives the same plain text.
TEST(TerminalOutputTest, ErrCodeColouredOnlyOnATerminalWithoutCI) {
  const std::string plain = "ERR::ZIP::UPL     Unable to upload zip file. boom    extra";
  const std::string coloured = "\x1b[91mERR::ZIP::UPL\x1b[0m     Unable to upload zip file. boom    extra";
  struct Case {
    std::string name;
    bool pty;
    std::map<std::string, std::string> env;
    std::string expected;
    bool spinner_shown;
  };
  // TERM is set to xterm, so the plain terminal case is coloured by detection alone.
  const std::map<std::string, std::string> clean = {{"CI", ""}, {"NO_COLOR", ""}, {"TERM", "xterm"}};
  auto with = [&](std::string k, std::string v) {
    auto env = clean;
    env[k] = v;
    return env;
  };
  for (const Case& c : {
           Case{"pipe with CI", false, with("CI", "true"), plain, false},
           Case{"pipe without CI", false, clean, plain, false},
           Case{"terminal", true, clean, coloured, true},
           Case{"terminal with CI", true, with("CI", "true"), plain, true},
           Case{"terminal with NO_COLOR", true, with("NO_COLOR", "1"), plain, true},
           Case{"dumb terminal", true, with("TERM", "dumb"), plain, true},
       }) {
    ChildRun run = RunChild(c.pty, c.env);
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_NE(run.out.find("<<" + c.expected + ">>"), std::string::npos) << c.name << ": " << run.out;
    if (!c.pty) {
      // On a pipe no escape byte is written at all, from the error text or from the spinner.
      EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << c.name;
    }
    // A spinner on a pipe prints nothing, not even its final message.
    EXPECT_EQ(run.out.find("FINAL-MSG") != std::string::npos, c.spinner_shown) << c.name << ": " << run.out;
  }
}

class StyledTest : public ::testing::Test {
 protected:
  // Styling is forced on, so these tests do not depend on where the runner's stdout goes; nullopt
  // brings detection back.
  void SetUp() override { OverrideStylingForTesting(true); }
  void TearDown() override { OverrideStylingForTesting(std::nullopt); }
  // The second argument is the CI flag: ci_ returns the plain forms.
  TerminalHelper styled_{nullptr, false};
  TerminalHelper ci_{nullptr, true};
};

TEST_F(StyledTest, JobStatusBadges) {
  const std::string green_open = "\x1b[102m\x1b[1m\x1b[30m ";
  const std::string green_close = " \x1b[0m\x1b[22m\x1b[0m";
  struct Case {
    std::string status;
    bool highlight;
    std::string styled;
    std::string ci;
  };
  // Status names are matched whatever their case, and "skipped" is shown as PARTIALLY COMPLETED.
  // Highlighting puts completed and skipped on a green padded badge. Failed and aborted look the
  // same with or without highlight. The CI forms keep the padding but drop every escape.
  for (const Case& c : {
           Case{"completed", true, green_open + "COMPLETED" + green_close, " COMPLETED "},
           Case{"Skipped", true, green_open + "PARTIALLY COMPLETED" + green_close, " PARTIALLY COMPLETED "},
           Case{"running", false, "\x1b[97mRUNNING\x1b[0m", "RUNNING"},
           Case{"SKIPPED", false, "\x1b[97mPARTIALLY COMPLETED\x1b[0m", "PARTIALLY COMPLETED"},
           Case{"PaSsEd", false, "\x1b[97mPASSED\x1b[0m", "PASSED"},
           Case{"failed", true, "\x1b[101m FAILED \x1b[0m", " FAILED "},
           Case{"failed", false, "\x1b[101m FAILED \x1b[0m", " FAILED "},
           Case{"aborted", true, "\x1b[101m ABORTED \x1b[0m", " ABORTED "},
       }) {
    EXPECT_EQ(styled_.JobStatus(c.status, c.highlight), c.styled) << c.status << " " << c.highlight;
    EXPECT_EQ(ci_.JobStatus(c.status, c.highlight), c.ci) << c.status << " " << c.highlight;
  }
}

TEST_F(StyledTest, StylesMarksAndTheirPlainForms) {
  struct Case {
    std::string name;
    std::string styled;
    std::string ci;
    std::string expected_styled;
    std::string expected_ci;
  };
  for (const Case& c : {
           Case{"Bold", styled_.Bold("b"), ci_.Bold("b"), "\x1b[1mb\x1b[22m", "b"},
           Case{"Underline", styled_.Underline("u"), ci_.Underline("u"), "\x1b[4mu\x1b[24m", "u"},
           Case{"Link", styled_.Link("l"), ci_.Link("l"), "\x1b[4m\x1b[34ml\x1b[0m\x1b[24m", "l"},
           Case{"Heading", styled_.Heading("Execution Plan"), ci_.Heading("Execution Plan"),
                "\x1b[4m\x1b[1m\x1b[97mExecution Plan\x1b[0m\x1b[22m\x1b[24m", "Execution Plan"},
           Case{"TermPre", styled_.TermPre(), ci_.TermPre(), "\x1b[97m>\x1b[0m", ">"},
           Case{"CheckWithBlack", styled_.CheckWithBlack(), ci_.CheckWithBlack(), "\x1b[30m✔\x1b[0m", "✔"},
           Case{"Failure", styled_.Failure("boom"), ci_.Failure("boom"), "\x1b[91m\x1b[91mx\x1b[0m boom\x1b[0m",
                "x boom"},
           Case{"Success", styled_.Success("ok"), ci_.Success("ok"), "\x1b[91m\x1b[32m✔\x1b[0m ok\x1b[0m", "✔ ok"},
       }) {
    EXPECT_EQ(c.styled, c.expected_styled) << c.name;
    EXPECT_EQ(c.ci, c.expected_ci) << c.name;
  }
  // Bars are hidden in CI.
  EXPECT_TRUE(styled_.CreateProgress(10, "d").bar->Visible());
  EXPECT_FALSE(ci_.CreateProgress(10, "d").bar->Visible());
  EXPECT_FALSE(ci_.CreateProgress(-1, "d").bar->Visible());
}

TEST(ProgressTest, KnownMaximumBarDrawsPercentAndFortyCells) {
  // For 1 of 4 the bar shows 25%, and 40 cells × 1/4 = 10 filled cells followed by 30 spaces.
  ProgressBar bar(4, "1/4 stages completed", false, nullptr);
  bar.Set(1);
  EXPECT_EQ(bar.Line(), "1/4 stages completed   25% |██████████" + std::string(30, ' ') + "|");
  bar.Set(9);
  // Values above the maximum are clamped, so Set(9) leaves 4.
  EXPECT_EQ(bar.Current(), 4);
}

TEST(ProgressTest, StopProgressFinishesBarAndFillsCompletion) {
  TerminalHelper t(nullptr, true);
  // The loop runs once with a known maximum and once with an unknown one (-1).
  for (int max : {3, -1}) {
    Progress p = t.CreateProgress(max, "stages");
    t.StartProgress(p.bar, p.done, max);
    p.bar->Set(1);
    EXPECT_FALSE(p.done->Has());
    t.StopProgress(p.bar);
    EXPECT_TRUE(p.bar->Finished()) << max;
    EXPECT_TRUE(p.done->TryTake()) << max;
    // TryTake consumes the single completion value, and no second one follows.
    EXPECT_FALSE(p.done->Has()) << "one value only";
    if (max > 0) {
      // Stopping fills a bar with a known maximum up to that maximum.
      EXPECT_EQ(p.bar->Current(), max);
    }
  }
}

// Records entries; optionally holds the first one until released.
class RecordingLogger : public lumber::Logger {
 public:
  // After HoldNext, the next Write records its entry, signals that it was entered and blocks until
  // Release. The entry is added under the lock but the wait happens outside it, so Entries still
  // works while a write is held.
  void Write(lumber::Level level, const std::string& message, const std::source_location&) override {
    {
      std::lock_guard lock(mu_);
      entries.emplace_back(level, message);
    }
    if (hold_) {
      hold_ = false;
      entered_.set_value();
      release_.get_future().wait();
    }
  }
  const std::string& ErrorPrefix() const override { return prefix_; }
  std::vector<std::pair<lumber::Level, std::string>> Entries() {
    std::lock_guard lock(mu_);
    return entries;
  }

  void HoldNext() { hold_ = true; }
  void WaitEntered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::mutex mu_;
  std::vector<std::pair<lumber::Level, std::string>> entries;
  std::string prefix_ = "prefix";
  // Atomic because HoldNext runs on the test thread while Write may run on an async one.
  std::atomic<bool> hold_{false};
  // Each promise can be set only once, so one logger can hold a single write.
  std::promise<void> entered_;
  std::promise<void> release_;
};

TEST(ProgressTest, SwapWithUnknownMaximumLogsTheStageLine) {
  RecordingLogger logger;
  TerminalHelper t(&logger, true);
  Progress old = t.CreateProgress(-1, "0/0 stages completed");
  t.StartProgress(old.bar, old.done, -1);
  // With an unknown maximum, the stage line is logged at info level rather than printed, the old
  // bar is finished and its completion filled, and the new bar starts at 7 or more.
  Progress next = t.UpdateProgressbar({}, old, -1, 7, "stage line", "1/? stages completed");
  EXPECT_TRUE(old.bar->Finished());
  EXPECT_TRUE(old.done->Has());
  ASSERT_NE(next.bar, old.bar);
  EXPECT_EQ(next.bar->Max(), -1);
  EXPECT_GE(next.bar->Current(), 7);
  EXPECT_EQ(next.bar->Description(), "1/? stages completed");
  auto entries = logger.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, lumber::Level::kInfo);
  EXPECT_EQ(entries[0].second, "stage line\n");
  t.StopProgress(next.bar);
}

TEST(ProgressTest, SwapWithKnownMaximumPrintsTheStageLineWithoutLogging) {
  RecordingLogger logger;
  TerminalHelper t(&logger, true);
  ::testing::internal::CaptureStdout();
  // With a known maximum, the stage line goes to stdout and nothing is logged; an empty old
  // Progress is accepted.
  Progress next = t.UpdateProgressbar({}, Progress{}, 5, 2, "stage 100% line", "2/5 stages completed");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "stage 100% line\n");
  EXPECT_TRUE(logger.Entries().empty());
  EXPECT_EQ(next.bar->Max(), 5);
  EXPECT_EQ(next.bar->Current(), 2);
  EXPECT_EQ(next.bar->Description(), "2/5 stages completed");
}

TEST(ProgressTest, CancelledSwapWaitingForTheSemaphoreKeepsTheOldBar) {
  RecordingLogger logger;
  TerminalHelper t(&logger, true);
  // The first swap has an unknown maximum, so it logs, and blocks inside that write while holding
  // the swap semaphore.
  logger.HoldNext();
  Progress first_old = t.CreateProgress(3, "a");
  std::future<Progress> holder =
      std::async(std::launch::async, [&] { return t.UpdateProgressbar({}, first_old, -1, 1, "held", "b"); });
  logger.WaitEntered();  // the first swap now holds the semaphore

  Progress old = t.CreateProgress(3, "c");
  std::stop_source run;
  std::future<Progress> cancelled =
      std::async(std::launch::async, [&] { return t.UpdateProgressbar(run.get_token(), old, 3, 2, "m", "d"); });
  // The second swap cannot get the semaphore. Once stop is requested it gives back the old
  // Progress untouched, and the old bar is not finished.
  run.request_stop();
  Progress got = cancelled.get();
  EXPECT_EQ(got.bar, old.bar);
  EXPECT_EQ(got.done, old.done);
  EXPECT_FALSE(old.bar->Finished());

  // Releasing the write lets the first swap finish and free the semaphore.
  logger.Release();
  Progress swapped = holder.get();
  EXPECT_TRUE(first_old.bar->Finished());
  t.StopProgress(swapped.bar);
  // The semaphore was released by the first swap only; a later swap still goes ahead.
  Progress after = t.UpdateProgressbar(run.get_token(), old, -1, 1, "later", "e");
  EXPECT_NE(after.bar, old.bar);
  t.StopProgress(after.bar);
}

}  // namespace
}  // namespace cindral::terminal

namespace cindral::console {
namespace {

// A live line taken over by another owner is erased first: the newcomer pads
// only over its own width, and the old line's tail would stay on screen.
TEST(ConsoleLiveTest, AnotherOwnersLineIsErasedBeforeTheNewOneIsDrawn) {
  // The addresses of a and b serve only as two distinct owner identities.
  int a = 0, b = 0;
  testing::internal::CaptureStdout();
  DrawLive(&a, "\rDownloading artifacts: x", "<clear-a>");
  // A redraw by the owner that already holds the line writes no clear sequence before it.
  DrawLive(&a, "\rDownloading artifacts: y", "<clear-a>");
  // b takes over from a, so a's clear sequence is written before b's line.
  DrawLive(&b, "\rshort", "<clear-b>");
  // Ending with an empty message adds nothing, and a's later EndLive writes nothing because it no
  // longer owns the line.
  EndLive(&b, "");
  EndLive(&a, "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\rDownloading artifacts: x\rDownloading artifacts: y<clear-a>\rshort<clear-b>");
}

}  // namespace
}  // namespace cindral::console
