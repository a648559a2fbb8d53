// The stage tracker: follows the stage updates of the run's job from the
// event stream and, once the job tracker hands over the end-of-job summary,
// completes it with the stage figures and the failed-task count, prints it
// and saves "result.json".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/core/interfaces.h"
#include "pkg/jobmanager/model/job.h"
#include "pkg/taskstagemanager/api_stage_manager.h"
#include "pkg/taskstagemanager/stage_lines.h"
#include "pkg/taskstagemanager/stage_logs.h"
#include "pkg/taskstagemanager/task_stage.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::config {
struct Config;
}
namespace cindral::jobmanager {
class JobSummaryManager;
}

namespace cindral::taskstagemanager {

// The part both stage trackers share.
struct taskStageManager {
  lumber::Logger* Logger = nullptr;
  terminal::TerminalHelper* Th = nullptr;
  config::Config* Cfg = nullptr;
  std::shared_ptr<core::JobManager> Jm;
  std::shared_ptr<jobmanager::JobSummaryManager> Jsm;
  httpclient::HTTPClientPtr httpClient;  // stage-log downloads
};

class SSEStageManager : public core::StageManager {
 public:
  SSEStageManager(std::shared_ptr<taskStageManager> common, std::string target_dir);

  // The number of distinct tasks that have shown a finished "scenario" stage.
  std::int64_t CompletedStageCount() override;
  errs::error TrackTaskStage(const core::Context& ctx, core::WaitGroup& run_group,
                             std::shared_ptr<core::JobRecordChannel> records,
                             std::shared_ptr<core::SummaryChannel> summaries,
                             std::shared_ptr<core::DoneChannel> done) override;
  void WaitForStageLogs(const core::Context& ctx) override;

  // All stages of the job, grouped by task in reply order.
  errs::Result<StageLists> getStagesFromTovald(const core::Context& ctx, const std::string& job_id);

 private:
  // The state of one TrackTaskStage run, shared by its loop and its summary
  // task; the line writer guards the per-task lists and the bar.
  struct StageRun {
    models::BriselYamlConfig* record = nullptr;
    std::string job_id;
    std::shared_ptr<StageLineWriter> lines;
    // What each stage-log download needs.
    bool download_logs = false;
    std::string user, key, logistics_url, logs_dir;
  };

  // One stage from the queue.
  void handleStage(const core::Context& ctx, core::WaitGroup& run_group, StageRun& run, const TaskStage& stage);

  std::shared_ptr<taskStageManager> common_;
  std::string targetDir;
  httpclient::HTTPClientPtr httpClient;  // stage reads (polling tracker only)
  std::unique_ptr<StageLogDownloader> logs_;
  std::mutex finished_mu_;
  std::shared_ptr<StageLineWriter> finishedScenarios;  // the last run's lines, which count them
};

// The summary task of both trackers: waits for the summary, completes it with
// the stage figures (re-reading the job's stages first when reread is set)
// and the failed-task count, prints and saves it, answers on done.
SummaryTask NewSummaryTask(std::shared_ptr<taskStageManager> common, bool reread);

// The polling tracker (used when the event stream is switched off).
std::shared_ptr<core::StageManager> NewAPIStageManager(config::Config* cfg, lumber::Logger* logger,
                                                       terminal::TerminalHelper* th,
                                                       std::shared_ptr<core::JobManager> jm,
                                                       std::shared_ptr<jobmanager::JobSummaryManager> jsm);

std::shared_ptr<taskStageManager> NewTaskStageManager(config::Config* cfg, lumber::Logger* logger,
                                                      terminal::TerminalHelper* th,
                                                      std::shared_ptr<core::JobManager> jm,
                                                      std::shared_ptr<jobmanager::JobSummaryManager> jsm);
std::shared_ptr<core::StageManager> NewSSEStageManager(config::Config* cfg, lumber::Logger* logger,
                                                       terminal::TerminalHelper* th,
                                                       std::shared_ptr<core::JobManager> jm,
                                                       std::shared_ptr<jobmanager::JobSummaryManager> jsm);
// The stage tracker of a run.
std::shared_ptr<core::StageManager> GetStageManager(config::Config* cfg, lumber::Logger* logger,
                                                    terminal::TerminalHelper* th,
                                                    std::shared_ptr<core::JobManager> jm,
                                                    std::shared_ptr<jobmanager::JobSummaryManager> jsm);

}  // namespace cindral::taskstagemanager
