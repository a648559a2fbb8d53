// Stage logs: each shown stage's log fetched from the logistics service and
// saved below "logs" / job identifier in the target directory.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/waitgroup.h"
#include "pkg/core/work_queue.h"
#include "pkg/errs/error.h"
#include "pkg/taskstagemanager/task_stage.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::httpclient {
class HTTPClient;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::taskstagemanager {

// The file name of a stage's log: the stage name with characters that do not
// belong in a file name removed or turned into "-", at most 255 bytes, then
// "-retry-N" for a repeated try.
std::string StageLogFileName(const TaskStage& stage);

// logs_dir/<job>/scenarios for scenario stages, logs_dir/<job>/tasks/<task>
// for the others. The job and task identifiers come from the service and must
// each be one plain name, so no stage can name a place outside its job's folder.
errs::Result<std::string> StageLogFolder(const std::string& logs_dir, const std::string& job_id,
                                         const TaskStage& stage);

// Fetches stage logs for one tracking run. A few downloads run at once, the
// rest wait their turn, so a job of many stages keeps a small number of
// threads; two that name the same file write it one after the other.
class StageLogDownloader {
 public:
  // client: the tracker's retrying client; env names the service for errors.
  StageLogDownloader(lumber::Logger& logger, const terminal::TerminalHelper& th,
                     std::shared_ptr<httpclient::HTTPClient> client, std::string env);

  // GETs base_url/v2.0/stage/<id>/logs with basic authentication, up to 50
  // times while the service has no log yet (204) or cannot be reached, 10 s
  // apart; a 200 reply's body becomes the log file, any other status is an
  // error and writes nothing. bar is cleared before a failed request is reported.
  errs::error DownloadStageLogs(const core::Context& ctx, const std::string& user, const std::string& key,
                                const terminal::Progress& bar, const TaskStage& stage, const std::string& logs_dir,
                                const std::string& job_id, const std::string& base_url);

  // DownloadStageLogs on one of the downloader's threads, counted in
  // run_group from now until it ends; a failure is logged and goes no further,
  // and so is the end of ctx before the download's turn came.
  // The downloader finishes its queue and joins its threads when it is destroyed.
  void Start(core::WaitGroup& run_group, const core::Context& ctx, const std::string& user, const std::string& key,
             const terminal::Progress& bar, const TaskStage& stage, const std::string& logs_dir,
             const std::string& job_id, const std::string& base_url);

  // Waits until every download started so far has ended, or ctx has; when
  // any is left, says first on the console how many.
  void WaitForAll(const core::Context& ctx);

  static constexpr int kMaxAttempts = 50;
  // Downloads in flight at most; the others wait in the queue.
  static constexpr std::size_t kParallel = 16;

 private:
  std::shared_ptr<std::mutex> PathLock(const std::string& path);

  lumber::Logger& logger_;
  const terminal::TerminalHelper& th_;
  std::shared_ptr<httpclient::HTTPClient> client_;
  std::string env_;

  struct Where {
    std::string user, key, logs_dir, job_id, base_url;
  };
  std::mutex where_mu_;
  std::shared_ptr<const Where> where_;

  std::mutex locks_mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;

  std::mutex pending_mu_;
  std::condition_variable_any pending_cv_;
  std::size_t pending_ = 0;  // started and not yet ended

  core::WorkQueue tasks_{kParallel};  // last: joined before the rest goes
};

}  // namespace cindral::taskstagemanager
