// The job-run handler's moving parts, apart from the wiring, so the wait and
// the interrupt path can be driven in-process with stand-ins.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/channel.h"
#include "pkg/core/context.h"
#include "pkg/core/interfaces.h"
#include "pkg/core/taskgroup.h"
#include "pkg/core/waitgroup.h"
#include "pkg/errs/error.h"
#include "platform/signals.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::cmd {

// One run as the handler drives it.
struct JobRun {
  core::Context ctx;       // the run context
  core::CancelFunc cancel;  // ends it
  lumber::Logger* logger = nullptr;
  // Start of the pipeline.
  std::function<errs::error()> start;
  // The stage tracker, or empty when the run is not tracked. It joins the run
  // group itself once it has the job record.
  std::function<errs::error(const core::Context&, core::WaitGroup&)> track_stages;
  // Reads the job identifier (empty while no job exists).
  std::function<std::string()> job_id;
  // Ends the chance of a job being created: true when the request that
  // creates it was already sent (its identifier may still come), false when
  // it was not (and now never will be). Empty: as if it was sent.
  std::function<bool()> stop_creation;
  // The command's context, which outlives the run context: the abort request
  // runs on it, so that stopping the run at once does not cut the abort.
  core::Context lifetime = core::Background();
  // Kept alive by work that may outlive the handler (the abort request).
  std::shared_ptr<void> keep_alive;
  core::JobManager* jobs = nullptr;
  // Registered before any task starts.
  std::shared_ptr<core::Channel<platform::Signal>> signals;
};

// Starts Start, the stage tracker and the waiter on tasks of the group and
// waits for the first of: an error from Start (the context is cancelled and the
// error returned), the end of every task (no error), or a signal. On a signal
// the run context is cancelled at once, unless the job's creation request is
// in flight: then the job identifier is looked for first (100 looks, 100 ms
// apart, scaled), so a job created at that moment is aborted too. The abort
// request goes beside the cancellation, held to 10 s in all. The tasks get
// 60 s, scaled: "ERR::JOB::ABT" when they end in time, else "ERR::TIME::OUT".
// A further signal ends the wait at once. outlived is set when tasks are still
// running at the return; otherwise every task has ended.
errs::error RunAndWait(JobRun& run, core::TaskGroup& tasks, bool& outlived);

// Loads ".env" of the working directory into the environment without replacing
// variables that are set. The variables that would switch certificate checks
// off or send service calls elsewhere are never taken from it (a warning names
// each one skipped).
void LoadDotEnv();

}  // namespace cindral::cmd
