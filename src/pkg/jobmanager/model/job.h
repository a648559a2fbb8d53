// The job API's job and task records and the task lists built from them. Plain
// data; decoding and the operations come with the job tracker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cindral::jobmanager::model {

struct Task {
  std::string ID;                    // "id"
  std::string OS;                    // "os"
  std::string Job;                   // "job"
  std::string Status;                // "status"
  std::string Remark;                // "remark"
  std::vector<std::string> TestIds;  // "test_ids"
  std::int64_t GroupNumber = 0;      // "group_number"
};

struct Job {
  std::string ID;          // "id"
  std::string OrgID;       // "org_id"
  std::string Status;      // "status"
  std::string Remark;      // "remark"
  std::string TunnelName;  // "tunnel_name"
  std::string Runson;      // "runson"
  std::vector<Task> Tasks;  // "tasks"
  std::string TestType;    // "test_type"
  std::int64_t BuildID = 0;  // "build_id"
};

// The tasks of a job in one status.
struct TaskInfo {
  std::vector<std::string> RemarkTask;  // the remarks of the listed tasks, in the order of Tasks
  std::string RemarkJob;
  std::vector<std::string> Tasks;  // task identifiers
};

// The end-of-job summary the job tracker hands to the stage tracker.
struct JobDetailedSummary;

}  // namespace cindral::jobmanager::model
