// The job API's job and task records, the end-of-job summary and the small
// records the trackers hand each other. Plain data; decoding and the summary
// operations live in model/records.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/utils/service_time.h"

namespace cindral::jobmanager::model {

using utils::Duration;
using utils::ServiceTime;

struct Task {
  std::string ID;                    // "id"
  std::string OS;                    // "os"
  std::string Job;                   // "job"
  std::string Context;               // "context"
  std::string Status;                // "status"
  std::string Remark;                // "remark"
  bool Debug = false;                // "debug"
  std::string TunnelName;            // "tunnel_name"
  ServiceTime CreatedAt;             // "created_at"
  ServiceTime UpdatedAt;             // "update_at"
  ServiceTime StartTime;             // "start_time"
  ServiceTime EndTime;               // "end_time"
  std::vector<std::string> TestIds;  // "test_ids"
  std::int64_t GroupNumber = 0;      // "group_number"
};

struct Job {
  std::string ID;                   // "id"
  std::string OrgID;                // "org_id"
  std::string Status;               // "status"
  std::string Remark;               // "remark"
  ServiceTime CreatedAt;            // "created_at"
  ServiceTime UpdatedAt;            // "update_at"
  std::int64_t GlobalTimeout = 0;   // "global_timeout"
  std::int64_t TestSuiteTimeout = 0;  // "test_suite_timeout"
  bool RetryOnFailure = false;      // "retry_on_failure"
  std::string TunnelName;           // "tunnel_name"
  std::string Runson;               // "runson"
  ServiceTime StartTime;            // "start_time"
  ServiceTime EndTime;              // "end_time"
  std::vector<Task> Tasks;          // "Tasks" (the reply's "tasks")
  std::string TestType;             // "test_type"
  std::int64_t BuildID = 0;         // "build_id"
  // Not part of any reply: the job's final record could not be read, so Tasks
  // is not its task list (an event carries none) and the job's tasks are unknown.
  bool TasksUnknown = false;
};

// The tasks of a job in one status.
struct TaskInfo {
  std::vector<std::string> RemarkTask;  // the remarks of the listed tasks, in the order of Tasks
  std::string RemarkJob;
  std::vector<std::string> Tasks;  // task identifiers
};

struct TaskStageSummary {
  std::string ID;
  std::string Type;
  std::string Status;
  std::string Name;
  std::int64_t RetryNumber = 0;  // "iteration"
  std::string Link;
  ServiceTime CreatedAt;
  ServiceTime StartedAt;
  ServiceTime UpdatedAt;
  std::int64_t Order = 0;
  std::int64_t TaskNumber = 0;
};

struct TaskSummary {
  std::string ID;
  std::string OS;
  std::string Status;
  std::string Remark;
  bool Debug = false;
  std::string TunnelName;
  ServiceTime CreatedAt;
  ServiceTime UpdatedAt;
  ServiceTime StartTime;
  ServiceTime EndTime;
  std::int64_t GroupNumber = 0;
  std::vector<TaskStageSummary> Stages;
};

struct StageStats {
  float StageFailedPercent = 0;
  float StagePassPercent = 0;
  std::int64_t TotalStage = 0;
};

struct JobSummary {
  Duration TotalTime = 0;
  Duration ExecutionTime = 0;
  std::int64_t TotalTasks = 0;
  Duration BuildTimeConsumed = 0;
  std::string JobTestExecutionTime;
  std::int64_t FailedTasks = 0;
  std::optional<std::map<std::string, StageStats>> TotalStageInfo;  // absent until the stage tracker fills it
  std::string Status;
  std::string JobLink;
  // The job's tasks are unknown (Job::TasksUnknown): so are the figures drawn
  // from them, which are shown as unknown rather than as 0.
  bool TasksUnknown = false;

  // A figure drawn from the tasks (TotalTasks, FailedTasks,
  // BuildTimeConsumed); empty when the tasks are unknown.
  std::optional<std::int64_t> TaskFigure(std::int64_t figure) const {
    if (TasksUnknown) return std::nullopt;
    return figure;
  }
  // A time from the record (TotalTime, ExecutionTime); empty when the record
  // was never read, which leaves it 0.
  std::optional<std::int64_t> RecordTime(Duration time) const {
    if (TasksUnknown && time == 0) return std::nullopt;
    return time;
  }
  // JobTestExecutionTime, empty when the record that gives it was never read.
  std::optional<std::string> RecordedTestExecutionTime() const {
    if (TasksUnknown && JobTestExecutionTime.empty()) return std::nullopt;
    return JobTestExecutionTime;
  }
};

// The whole end-of-job summary, the content of "result.json".
struct JobDetailedSummary {
  std::string ID;
  std::string Remark;
  ServiceTime CreatedAt;
  ServiceTime UpdatedAt;
  std::int64_t GlobalTimeout = 0;
  std::string TunnelName;
  std::string Runson;
  ServiceTime StartTime;
  ServiceTime EndTime;
  JobSummary Summary;
  std::vector<TaskSummary> Tasks;
  std::optional<std::vector<std::string>> TestIds;  // an absent list stays absent
};

struct PassedAndTotalStages {
  std::int64_t TotalStages = 0;
  std::int64_t PassStages = 0;
};

// A message from the polling job tracker to the polling stage tracker.
struct TaskAlert {
  std::string TaskID;
  std::string JobID;
  std::string Type;  // empty for a new task, "stopTrackingStages" when the job has ended
  std::int64_t TaskNumber = 0;
  ServiceTime StartTime;
  ServiceTime EndTime;
};

template <class A, class B>
struct Pair {
  A First;
  B Second;
};

template <class A, class B>
struct Pairs : std::vector<Pair<A, B>> {
  void Append(A first, B second) { this->push_back({std::move(first), std::move(second)}); }
};

}  // namespace cindral::jobmanager::model
