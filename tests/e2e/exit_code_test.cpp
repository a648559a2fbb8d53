// The mapping from a command's returned error to the process exit code.
#include <gtest/gtest.h>

#include "cmd/root.h"
#include "pkg/errs/errs.h"

namespace cindral::cmd {
namespace {

TEST(ExitCodeTest, PlainValuesByIdentityThroughTheCauseChain) {
  struct Case {
    const char* name;
    errs::error err;
    int want;
  };
  const Case cases[] = {
      {"none", nullptr, 0},
      {"job aborted", errs::ErrJobAborted, 2},
      {"job aborted, wrapped", errs::Wrap("run: Job aborted.", errs::ErrJobAborted), 2},
      {"parent exited", errs::ErrParentExited, 0},
      {"restart required", errs::ErrRestartRequired, 3},
      {"restart required, wrapped", errs::Wrap("update: restart", errs::ErrRestartRequired), 3},
      {"failed tasks", errs::ErrFailedTasks, 1},
      // Same text, different error: not the run-level outcome.
      {"look-alike text", errs::New("Job aborted."), 1},
      {"coded error", errs::ErrJobAbort, 1},
      {"coded error with the text", errs::Err("ERR::X", "Job aborted."), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCode(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace cindral::cmd
