// One stage of one task as the job API and the event stream describe it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"
#include "pkg/jobmanager/model/job.h"

namespace cindral::config {
struct Config;
}
namespace cindral::core {
class Context;
}

namespace cindral::taskstagemanager {

struct TaskStage {
  std::string ID;                    // "id"
  std::string Task;                  // "task"
  std::string Type;                  // "type"
  std::string Status;                // "status"
  std::string Name;                  // "name"
  std::int64_t RetryNumber = 0;      // "iteration"
  std::int64_t Order = 0;            // "order"
  std::string Link;                  // "link"
  utils::ServiceTime CreatedAt;      // "created_at"
  utils::ServiceTime StartedAt;      // "started_at"
  utils::ServiceTime UpdatedAt;      // "updated_at"
  std::int64_t GroupNumber = 0;      // "group_number"
};

jobmanager::model::TaskStageSummary ToTaskStageSummary(const TaskStage& stage);

// The stage reply of the job API: {"status": ..., "data": [<TaskStage>...]}.
errs::Result<std::vector<TaskStage>> DecodeStagesReply(std::string_view text);

// All stages of a job from the job API ("not found" for a 404).
errs::Result<std::vector<TaskStage>> ReadJobStages(const core::Context& ctx, const config::Config& cfg,
                                                   const std::string& job_id);

}  // namespace cindral::taskstagemanager
