// The keeper that stops the process groups of this program's children when
// the program dies, seen from outside: a forked copy of the test program
// starts the children and is then killed outright.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/files.h"
#include "support/marked_processes.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace cindral::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::ProcessesMarked;

// In a forked copy of this program: starts script in a group of its own,
// its output discarded.
errs::Result<Process> StartScript(const std::string& script, int stop_signal, std::chrono::milliseconds grace) {
  ProcessOptions o;
  o.path = "/bin/sh";
  o.argv = {"/bin/sh", "-c", script};
  o.env = {"PATH=/usr/bin:/bin"};
  o.out = o.err = StdioMode::kNull;
  o.stop_signal = stop_signal;
  o.kill_grace = grace;
  return StartProcess(o);
}

// Each group gets its own stop signal and, when it ignores that, SIGKILL
// after its grace; a command that ended normally was released, so what it
// left running in the background is not touched.
TEST(ProcessKeeperTest, AKilledOwnersGroupsAreStoppedAndWhatEndedNormallyStays) {
  testsupport::TempDir dir;
  const std::string tag = std::to_string(::getpid());
  const std::string polite = "sleep 53." + tag;     // its shell ends on the interrupt
  const std::string deaf = "sleep 54." + tag;       // its group ignores the terminate signal
  const std::string straggler = "sleep 55." + tag;  // outlives its command, which ended normally
  testsupport::KillMarkedAtEnd cleanup({polite, deaf, straggler});
  const std::string noted = (dir.path() / "noted").string();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(ready[0]);
    auto a = StartScript("trap 'echo INT > " + noted + "; kill $!; exit 0' INT; " + polite + " & wait", SIGINT, 5s);
    auto b = StartScript("trap '' TERM; " + deaf + " & wait", SIGTERM, 100ms);
    auto c = StartScript(straggler + " & exit 0", SIGTERM, 0ms);
    const bool ok = a && b && c && c->Wait(std::stop_token{}, nullptr).has_value();
    [[maybe_unused]] ssize_t n = ::write(ready[1], ok ? "1" : "0", 1);
    for (;;) ::pause();  // until killed
  }
  ::close(ready[1]);
  char started = 0;
  const ssize_t got = ::read(ready[0], &started, 1);
  ::close(ready[0]);
  const bool running =
      got == 1 && started == '1' && testsupport::WaitUntil([&] { return testsupport::AllRunning({polite, deaf, straggler}); }, 10s);
  ::kill(owner, SIGKILL);
  int status = 0;
  ::waitpid(owner, &status, 0);
  ASSERT_TRUE(running) << "the children did not start";

  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessesMarked(polite).empty(); }, 5s))
      << testsupport::Listed(ProcessesMarked(polite));
  EXPECT_EQ(testsupport::ReadFile(noted), "INT\n");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessesMarked(deaf).empty(); }, 5s))
      << testsupport::Listed(ProcessesMarked(deaf));
  // By now the keeper has dealt with every group it held.
  EXPECT_FALSE(ProcessesMarked(straggler).empty());
}

}  // namespace
}  // namespace cindral::platform
