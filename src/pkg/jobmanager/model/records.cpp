/*
 * Decodes the job API's JSON replies into Job and Task records and turns a finished job and its
 * stages into the end-of-job summary. Parse turns text into a json value without throwing. ReadJob
 * reads the job's own fields through the shared field reader and its "Tasks" list through
 * ReadTask, and the three public decoders differ only in the envelope around the job.
 * ToTaskSummary and ToJobDetailedSummary copy fields into summary records, and UpdateWithStages
 * attaches the counted stages to those task summaries while tallying, per stage type, distinct
 * stages and passes through findIfLastTryPassed.
 */
#include "pkg/jobmanager/model/records.h"

#include <set>

#include "config/config.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jobmanager/model/json_fields.h"

namespace cindral::jobmanager::model {
namespace {

using nlohmann::json;

// err is written only when the reader reports a failure; on success it is left as it was.
bool ReadTask(const json& j, Task& t, std::string& err) {
  JsonFields f(j);
  f.Str("id", t.ID).Str("os", t.OS).Str("job", t.Job).Str("context", t.Context).Str("status", t.Status);
  f.Str("remark", t.Remark).Bool("debug", t.Debug).Str("tunnel_name", t.TunnelName);
  f.Time("created_at", t.CreatedAt).Time("update_at", t.UpdatedAt).Time("start_time", t.StartTime);
  f.Time("end_time", t.EndTime).Strings("test_ids", t.TestIds).Int("group_number", t.GroupNumber);
  if (!f.ok()) err = f.error();
  return f.ok();
}

bool ReadJob(const json& j, Job& job, std::string& err) {
  JsonFields f(j);
  f.Str("id", job.ID).Str("org_id", job.OrgID).Str("status", job.Status).Str("remark", job.Remark);
  f.Time("created_at", job.CreatedAt).Time("update_at", job.UpdatedAt);
  f.Int("global_timeout", job.GlobalTimeout).Int("test_suite_timeout", job.TestSuiteTimeout);
  f.Bool("retry_on_failure", job.RetryOnFailure).Str("tunnel_name", job.TunnelName).Str("runson", job.Runson);
  f.Time("start_time", job.StartTime).Time("end_time", job.EndTime);
  f.Str("test_type", job.TestType).Int("build_id", job.BuildID);
  // The task list is read only when present and no earlier field has failed; a non-array value
  // fails with the expected type's name as the reader's error.
  if (const json* tasks = f.Find("Tasks"); tasks && f.ok()) {
    if (!tasks->is_array()) {
      f.Fail("Tasks", "[]model.Task");
    } else {
      std::vector<Task> list;
      for (const auto& e : *tasks) {
        Task t;
        // A null element still yields a default Task, so the list keeps the array's length; a
        // failing element returns at once with err set by ReadTask, leaving job partly filled.
        if (!e.is_null() && !ReadTask(e, t, err)) return false;
        list.push_back(std::move(t));
      }
      // job.Tasks is replaced only once every element has been read.
      job.Tasks = std::move(list);
    }
  }
  if (!f.ok()) err = f.error();
  return f.ok();
}

errs::Result<json> Parse(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value instead of throwing, which is
  // turned into an error below.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(errs::New("invalid character in JSON reply"));
  return j;
}

// Statuses counted as a passed try when tallying stages.
bool IsPassing(std::string_view status) {
  return status == "completed" || status == "skipped" || status == "ignored" || status == "passed";
}

// Only these stage types are attached to tasks and counted.
bool IsCountedType(std::string_view type) {
  return type == "scenario" || type == "prerun" || type == "postrun" || type == "test_discovery";
}

}  // namespace

errs::Result<Job> DecodeJob(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  Job job;
  std::string err;
  if (!ReadJob(*j, job, err)) return std::unexpected(errs::New(err));
  return job;
}

errs::Result<Job> DecodeJobReply(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  JsonFields f(*j);
  std::string status;
  // The status is read into a local that is not returned; without a "data" member the result is a
  // default Job.
  f.Str("status", status);
  Job job;
  std::string err;
  if (const json* data = f.Find("data"); data && f.ok() && !ReadJob(*data, job, err))
    return std::unexpected(errs::New(err));
  if (!f.ok()) return std::unexpected(errs::New(f.error()));
  return job;
}

errs::Result<JobDetailResponse> DecodeJobDetailResponse(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  JsonFields f(*j);
  JobDetailResponse out;
  f.Str("Status", out.Status).Str("executionTime", out.ExecutionTime);
  std::string err;
  if (const json* data = f.Find("Data"); data && f.ok() && !ReadJob(*data, out.Data, err))
    return std::unexpected(errs::New(err));
  if (!f.ok()) return std::unexpected(errs::New(f.error()));
  return out;
}

TaskSummary ToTaskSummary(const Task& t) {
  TaskSummary s;
  s.ID = t.ID;
  s.OS = t.OS;
  s.Status = t.Status;
  s.Remark = t.Remark;
  s.Debug = t.Debug;
  s.TunnelName = t.TunnelName;
  s.CreatedAt = t.CreatedAt;
  s.UpdatedAt = t.UpdatedAt;
  s.StartTime = t.StartTime;
  s.EndTime = t.EndTime;
  s.GroupNumber = t.GroupNumber;
  return s;
}

JobDetailedSummary ToJobDetailedSummary(const Job& job, std::vector<TaskSummary> tasks, Duration buildTime,
                                        Duration executionTime, std::string testExecutionTime,
                                        std::optional<std::vector<std::string>> testIds) {
  // A job that never started has no duration; an aborted one may have no end
  // time, so its life on record counts. Sub gives 0 when one side is unset.
  Duration total = 0;
  // For example, a job started 10:00 and ended 10:05 totals five minutes, while an aborted one
  // created 9:58 and last updated 10:03 also totals five, whatever its end time.
  if (!job.StartTime.IsZero())
    total = job.Status == "aborted" ? job.UpdatedAt.Sub(job.CreatedAt) : job.EndTime.Sub(job.StartTime);

  JobDetailedSummary s;
  s.ID = job.ID;
  s.Remark = job.Remark;
  s.CreatedAt = job.CreatedAt;
  s.UpdatedAt = job.UpdatedAt;
  s.GlobalTimeout = job.GlobalTimeout;
  s.TunnelName = job.TunnelName;
  s.Runson = job.Runson;
  s.StartTime = job.StartTime;
  s.EndTime = job.EndTime;
  s.Summary.Status = job.Status;
  s.Summary.TotalTasks = static_cast<std::int64_t>(tasks.size());
  s.Summary.TotalTime = total;
  s.Summary.BuildTimeConsumed = buildTime;
  s.Summary.ExecutionTime = executionTime;
  s.Summary.JobTestExecutionTime = std::move(testExecutionTime);
  s.Summary.TasksUnknown = job.TasksUnknown;
  // For example, job "abc" gives the environment's frontend base followed by
  // "/cindral/task?jobId=abc".
  s.Summary.JobLink = global::Lookup(global::FrontendBaseURL(), config::CurrentEnv) +
                      gofmt::Sprintf("/%s/task?jobId=%s", "cindral", job.ID);
  s.Tasks = std::move(tasks);
  s.TestIds = std::move(testIds);
  return s;
}

// The last stage in list order with this order and a set creation time decides; stages never
// created are skipped, and none at all gives false. Tries failed then passed give true; passed
// then failed give false.
bool findIfLastTryPassed(const std::vector<TaskStageSummary>& stages, std::int64_t order) {
  bool passed = false;
  for (const auto& st : stages)
    if (st.Order == order && st.CreatedAt.After(ServiceTime{})) passed = IsPassing(st.Status);
  return passed;
}

std::map<std::string, PassedAndTotalStages> UpdateWithStages(
    JobDetailedSummary& summary, const std::map<std::string, std::vector<TaskStageSummary>>& stages) {
  std::map<std::string, PassedAndTotalStages> result;
  for (const auto& [taskID, list] : stages) {
    std::set<std::int64_t> seen;
    for (const auto& st : list) {
      if (!IsCountedType(st.Type)) continue;
      // Every try is attached, retries included, to each task summary carrying this task's
      // identifier.
      for (auto& ts : summary.Tasks)
        if (ts.ID == taskID) ts.Stages.push_back(st);
      // Each order is counted once per task, however many tries it had.
      if (!seen.insert(st.Order).second) continue;
      // The tally goes under the type of the first counted stage seen with this order.
      auto& counts = result[st.Type];
      ++counts.TotalStages;
      if (findIfLastTryPassed(list, st.Order)) ++counts.PassStages;
    }
  }
  return result;
}

}  // namespace cindral::jobmanager::model
