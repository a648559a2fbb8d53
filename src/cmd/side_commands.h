// What the side commands analyze, serve and web call: the analyzer, the
// demonstration job writer, the job run of "analyze --remote", the two local
// servers and the interrupt source. Each is a function value holding the real
// component (analyze.cpp, serve.cpp), so in-process tests can put their own in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "pkg/core/channel.h"
#include "pkg/core/context.h"
#include "pkg/core/waitgroup.h"
#include "pkg/errs/error.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::cmd {

// What analyze needs of the analysis result: its compact JSON.
struct AnalysisResult {
  std::function<errs::Result<std::string>()> MarshalJSON;
};

// Inspects the project in the target directory and prints the report.
using AnalyzeFunc = std::function<errs::Result<AnalysisResult>(config::Config& cfg, lumber::Logger& logger,
                                                               const core::Context& ctx, const std::string& target)>;
// Writes the demonstration job file for the target directory; its path.
using CreateDemoYmlFunc = std::function<errs::Result<std::string>(const std::string& target)>;
// The job run that "analyze --remote" starts in this process.
using JobRunFunc = std::function<errs::error(const config::Flags& flags)>;
// Runs a local HTTP API until ctx ends (then stops it gracefully) or it fails;
// takes one count from wg when it returns.
using ServerSetupFunc =
    std::function<errs::error(const core::Context& ctx, core::WaitGroup& wg, config::Config& cfg, lumber::Logger& logger)>;
// Delivers each interrupt signal, and each hangup of the terminal, to ch
// (without waiting when ch is full) while the returned handle lives; null when
// the signals cannot be watched.
using InterruptSourceFunc = std::function<std::shared_ptr<void>(std::shared_ptr<core::Channel<int>> ch)>;

extern AnalyzeFunc AnalyzeProject;
extern CreateDemoYmlFunc CreateDemoYml;
extern JobRunFunc RunDemoJob;
extern ServerSetupFunc ServeSetup;
extern ServerSetupFunc WebSetup;
extern InterruptSourceFunc NotifyInterrupt;

// Joins server tasks that an interrupted serve or web gave up on after the
// grace time (the process normally ends right after); for tests. Returns how
// many were joined.
std::size_t JoinAbandonedServerTasks();

}  // namespace cindral::cmd
