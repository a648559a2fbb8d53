// Decoding of the job API's job and task records and the operations that
// turn a job and its stages into the end-of-job summary.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"
#include "pkg/jobmanager/model/job.h"

namespace cindral::jobmanager::model {

// A job record from JSON text (the "data" of a job reply, or a whole event).
errs::Result<Job> DecodeJob(std::string_view text);

// The job reply of the job API: {"status": ..., "data": <Job>}.
errs::Result<Job> DecodeJobReply(std::string_view text);

// The job API's whole reply to a job read, with its own text for the job's
// test execution time. An empty reply has all three empty.
struct JobDetailResponse {
  std::string Status;         // "Status"
  Job Data;                   // "Data"
  std::string ExecutionTime;  // "executionTime"
};
errs::Result<JobDetailResponse> DecodeJobDetailResponse(std::string_view text);

TaskSummary ToTaskSummary(const Task& task);

JobDetailedSummary ToJobDetailedSummary(const Job& job, std::vector<TaskSummary> tasks, Duration buildTime,
                                        Duration executionTime, std::string testExecutionTime,
                                        std::optional<std::vector<std::string>> testIds);

// Attaches the counted stage types' stages to the task summaries of the same
// identifier and gives per stage type the number of distinct stages and of
// those whose last try passed.
std::map<std::string, PassedAndTotalStages> UpdateWithStages(
    JobDetailedSummary& summary, const std::map<std::string, std::vector<TaskStageSummary>>& stages);

bool findIfLastTryPassed(const std::vector<TaskStageSummary>& stages, std::int64_t order);

}  // namespace cindral::jobmanager::model
