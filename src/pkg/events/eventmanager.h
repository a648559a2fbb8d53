// Follows the run's job through the service's event stream, and through plain
// reads of the job API when the stream fails or stays silent for 30 s; hands
// what it learns to the trackers over the package channels.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/channel.h"
#include "pkg/core/interfaces.h"
#include "pkg/core/work_queue.h"
#include "pkg/errs/error.h"
#include "pkg/taskstagemanager/task_stage.h"
#include "pkg/utils/service_time.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::events {

// One event's data.
struct KELVOMessageData {
  std::string StageID;           // "stageId"
  std::string StageType;         // "stageType"
  std::string ChunkData;         // "chunkData"
  std::string LastLogTimestamp;  // "last_log_timestamp"
  std::string JobID;             // "jobId"
  std::string TaskID;            // "taskId"
  std::int64_t Iteration = 0;    // "retry"
  std::int64_t Order = 0;        // "order"
  std::string StageLink;         // "link"
  std::int64_t Count = 0;        // "count"
  std::string Status;            // "status"
  std::string Name;              // "name"
  std::int64_t TaskNumber = 0;   // "taskNumber"
  utils::ServiceTime CreatedAt;  // "created_at"
  utils::ServiceTime StartedAt;  // "started_at"
  utils::ServiceTime UpdatedAt;  // "updated_at"
  std::vector<std::string> Result;  // "result"
  std::string Chunk;             // "chunk"
  std::string Action;            // "action"; replaced by the event's name
  std::string Framework;         // "framework"
  bool RetryOnFailure = false;   // "retryJob"
  std::int64_t MaxRetries = 0;   // "maxRetries"
  std::int64_t Concurrency = 0;  // "concurrency"
  std::int64_t JobNumber = 0;    // "jobNumber"
  bool ErrorCategorizedReport = false;  // "errorCategorizedReport"
  std::vector<std::string> TasksCreated;  // "taskIDs"
};

// The event's data, or why it cannot be read ("error" must be null or missing).
errs::Result<KELVOMessageData> DecodeMessage(std::string_view text);

class eventmanager : public core::EventManager {
 public:
  eventmanager(const config::Config* cfg, lumber::Logger* logger);

  errs::error GetSSEConnection(models::BriselYamlConfig& cfg, const core::Context& ctx) override;
  errs::error StartEventManager(const core::Context& ctx, models::BriselYamlConfig& cfg) override;
  void StopEventManager() override;
  std::pair<std::shared_ptr<KELVOMessageData>, errs::error> getEvent(const core::Context& ctx);

  errs::Result<jobmanager::model::Job> getJobDetailsFromTovald(const core::Context& ctx, const std::string& jobID);
  errs::Result<std::vector<taskstagemanager::TaskStage>> getStagesFromTovald(const core::Context& ctx,
                                                                           const std::string& jobID);
  void performAPIFallbackPoll(const core::Context& ctx, const std::string& jobID);

 private:
  std::pair<std::shared_ptr<KELVOMessageData>, errs::error> receiveSSEEvent(const core::Context& ctx);
  void monitorSSETimeout(const core::Context& ctx, std::string jobID, core::Channel<bool>& ping);
  void handleStageUpdatesOnReconnection(const core::Context& ctx, const std::string& jobID);
  void handleJobUpdatesOnReconnection(const core::Context& ctx, const std::string& jobID);
  void sendJobUpdatedMessage(const core::Context& ctx, const KELVOMessageData& m, const std::string& testType);
  void sendTaskCreatedMessage(const core::Context& ctx, const KELVOMessageData& m);
  void sendStageUpdatedMessage(const core::Context& ctx, const KELVOMessageData& m);
  // Runs fn on one of the manager's few threads (re-reads and hand-overs,
  // whose puts may wait on a full queue); joined when the manager goes.
  // Without a thread for it, fn runs on the calling thread.
  void Spawn(std::function<void()> fn);

  const config::Config* cfg_;
  lumber::Logger* logger_;
  core::Channel<std::shared_ptr<KELVOMessageData>> eventsChan{1};
  core::Channel<errs::error> errChan{1};
  static constexpr std::size_t kTaskThreads = 4;
  core::WorkQueue tasks_{kTaskThreads};  // last: joined before the rest goes
};

std::shared_ptr<eventmanager> NewEventManager(const config::Config* cfg, lumber::Logger* logger);

}  // namespace cindral::events
