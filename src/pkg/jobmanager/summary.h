// The end-of-job summary: printed as a status banner and fourteen aligned
// rows, and saved as "result.json" in the work folder of the target directory.
#pragma once

#include <memory>
#include <string>

#include "pkg/errs/error.h"
#include "pkg/jobmanager/model/job.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::jobmanager {

using SummaryRows = model::Pairs<std::string, std::string>;

class JobSummaryManager {
 public:
  JobSummaryManager(lumber::Logger* logger, terminal::TerminalHelper* th, config::Config* cfg)
      : logger(logger), th(th), cfg(cfg) {}

  void PrettyPrint(const model::JobSummary& summary);
  errs::error SaveJobSummary(const model::JobDetailedSummary& summary);

 private:
  lumber::Logger* logger;
  terminal::TerminalHelper* th;
  config::Config* cfg;
};

std::shared_ptr<JobSummaryManager> NewJobSummaryManager(lumber::Logger* logger, terminal::TerminalHelper* th,
                                                        config::Config* cfg);

// The fourteen rows of the printed summary, values styled through th.
SummaryRows jobSummaryKV(const model::JobSummary& summary, const terminal::TerminalHelper& th);
// The rows as printed: four blanks, the bold key, blanks up to four past the
// longest key's colon, the value; lengths counted without styling codes.
void prettyPrintKV(const SummaryRows& rows, lumber::Logger& logger, const terminal::TerminalHelper& th);

// The summary as "result.json" holds it: four-blank indentation, members in
// record order, no line break after the last brace. Fails only for a figure
// that is not a finite number.
errs::Result<std::string> EncodeJobSummary(const model::JobDetailedSummary& summary);
// Writes data to path through a temporary file beside it, so a failed write
// never leaves a cut-short result where the last one was.
errs::error saveJobSummaryAt(const std::string& data, const std::string& path);

}  // namespace cindral::jobmanager
