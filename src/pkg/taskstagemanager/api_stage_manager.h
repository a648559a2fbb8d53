// The polling stage tracker: reads each task's stages from the job API when
// the polling job tracker names a task, instead of following the event stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/interfaces.h"
#include "pkg/taskstagemanager/stage_lines.h"
#include "pkg/taskstagemanager/stage_logs.h"

namespace cindral::config {
struct Config;
}

namespace cindral::taskstagemanager {

// The task that completes, prints and saves the end-of-job summary once the
// job tracker hands it over, stopping the tracker's bar, and then answers on
// done. It runs beside the stage loop and may outlast it; ctx is the run's.
using SummaryTask = std::function<void(const core::Context& ctx, StageLineWriter& lines,
                                       core::SummaryChannel& summaries, core::DoneChannel& done)>;

class APIStageManager : public core::StageManager {
 public:
  APIStageManager(config::Config& cfg, lumber::Logger& logger, terminal::TerminalHelper& th, SummaryTask summary);
  ~APIStageManager() override;

  std::int64_t CompletedStageCount() override;
  errs::error TrackTaskStage(const core::Context& ctx, core::WaitGroup& run_group,
                             std::shared_ptr<core::JobRecordChannel> records,
                             std::shared_ptr<core::SummaryChannel> summaries,
                             std::shared_ptr<core::DoneChannel> done) override;
  void WaitForStageLogs(const core::Context& ctx) override;

  static constexpr int kMaxTransportFailures = 50;

 private:
  // One task's stages; a failure ends the tracker.
  errs::Result<std::vector<TaskStage>> ReadTaskStages(const core::Context& ctx, const std::string& base_url,
                                                       const std::string& task);

  config::Config& cfg_;
  lumber::Logger& logger_;
  terminal::TerminalHelper& th_;
  SummaryTask summary_;
  std::shared_ptr<httpclient::HTTPClient> stage_client_;  // the tracker's own, for stage reads
  std::unique_ptr<StageLogDownloader> logs_;
  std::string target_dir_;

  mutable std::mutex mu_;
  std::shared_ptr<StageLineWriter> lines_;  // while and after a tracking run
};

}  // namespace cindral::taskstagemanager
