// The job tracker: follows one dispatched job to its final status, hands the
// end-of-job summary to the stage tracker and gives the final job record to
// the road. Two trackers share the common part: the event-stream tracker
// (the one every run uses) and the polling tracker.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/core/interfaces.h"
#include "pkg/jobmanager/model/job.h"
#include "pkg/jobmanager/model/records.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::config {
struct Config;
}

namespace cindral::jobmanager {

// The operations both trackers share: abort, task lists, the stored job and
// the links. The stored job is written by Track and by GetTasksInStatus,
// which the road and the stage tracker's summary task may call at the same
// time, so every access takes the lock.
class jobManager {
 public:
  jobManager(lumber::Logger* logger, terminal::TerminalHelper* th, config::Config* cfg)
      : Logger(logger), Th(th), Cfg(cfg) {}

  errs::error AbortJob(const core::Context& ctx, const std::string& job_id);
  errs::Result<model::TaskInfo> GetTasksInStatus(const model::Job& job, const std::string& task_status,
                                                 const std::string& job_status);
  errs::Result<model::TaskInfo> GetFailedTasks(const model::Job& job);
  errs::Result<model::TaskInfo> GetOrvikErrorTasks(const model::Job& job);
  // A copy of the stored job.
  model::Job GetJob() const;
  void SetJob(model::Job job);
  std::string GetOrgID() const;
  void PrintJobLink(const std::string& job_id, const std::string& test_type);
  // The page PrintJobLink shows: the app build's for real-device app tests,
  // else the job's.
  std::string JobLink(const std::string& job_id, const std::string& test_type) const;
  void PrintAccessibilityAndBuildLink(std::int64_t build_number);

  lumber::Logger* Logger;
  terminal::TerminalHelper* Th;
  config::Config* Cfg;

 private:
  mutable std::mutex mu_;
  model::Job job_;
};

// The tasks' test ids joined in task order; nothing when there are none.
std::vector<std::string> GetTestIds(const std::vector<model::Task>& tasks);

// The part both trackers share after the loop: accessibility links, the
// verbose details, the summary put on summaries.
struct TrackEnd {
  model::Job job;             // the stored job
  const model::JobDetailResponse* reply;  // the last full read (empty when none)
  bool job_status_heading;    // the polling tracker's "\n\nJob status" line before the details
};

// The base of both trackers: the interface's forwarding to the common part.
class trackerBase : public core::JobManager {
 public:
  explicit trackerBase(std::shared_ptr<jobManager> common) : jm_(std::move(common)) {}

  errs::error AbortJob(const core::Context& ctx, const std::string& job_id) override {
    return jm_->AbortJob(ctx, job_id);
  }
  errs::Result<model::TaskInfo> GetFailedTasks(const model::Job& job) override { return jm_->GetFailedTasks(job); }
  model::Job GetJob() override { return jm_->GetJob(); }
  errs::Result<model::TaskInfo> GetOrvikErrorTasks(const model::Job& job) override {
    return jm_->GetOrvikErrorTasks(job);
  }
  std::string GetOrgID() override { return jm_->GetOrgID(); }
  errs::Result<model::TaskInfo> GetTasksInStatus(const model::Job& job, const std::string& task_status,
                                                 const std::string& job_status) override {
    return jm_->GetTasksInStatus(job, task_status, job_status);
  }
  std::vector<std::string> GetTestIds(const std::vector<model::Task>& tasks) override {
    return jobmanager::GetTestIds(tasks);
  }
  void PrintAccessibilityAndBuildLink(std::int64_t build_number) override {
    jm_->PrintAccessibilityAndBuildLink(build_number);
  }
  void PrintJobLink(const std::string& job_id, const std::string& test_type) override {
    jm_->PrintJobLink(job_id, test_type);
  }

 protected:
  // The status line of a change: "Job <id> has started <badge>" or "Job <id> has <badge>".
  void printStatusLine(const std::string& prefix, const std::string& job_id, const model::Job& update);
  // Whether the stored job's status ends the tracking (logging a failing one).
  bool isFinal(const model::Job& stored);
  // Steps after the loop; the summary goes on summaries (waiting for room).
  void finish(const core::Context& ctx, const TrackEnd& end, core::SummaryChannel& summaries,
              models::BriselYamlConfig& cfg);

  std::shared_ptr<jobManager> jm_;
};

class jobSSEManager : public trackerBase {
 public:
  explicit jobSSEManager(std::shared_ptr<jobManager> common) : trackerBase(std::move(common)) {}

  errs::Result<model::Job> Track(const core::Context& ctx, const std::string& job_id,
                                 std::shared_ptr<core::SummaryChannel> summaries,
                                 models::BriselYamlConfig& cfg) override;

  errs::Result<model::JobDetailResponse> getJobDetailsFromAPI(const core::Context& ctx, const std::string& job_id,
                                                              const std::string& base);

 private:
  // The full record at a final-looking status, read again (10 s apart) until
  // it comes; the first failure and every tenth are warned about. Fails with
  // the last read's error once 3 minutes (scaled like every wait) have passed
  // with failures of any kind, each read cut at that bound; or when ctx ends.
  errs::Result<model::JobDetailResponse> readFinalRecord(const core::Context& ctx, const std::string& job_id,
                                                         const std::string& base);

  std::set<std::string> TaskMap;
};

class jobAPIManager : public trackerBase {
 public:
  jobAPIManager(std::shared_ptr<jobManager> common, httpclient::HTTPClientPtr client)
      : trackerBase(std::move(common)), httpClient(std::move(client)) {}

  errs::Result<model::Job> Track(const core::Context& ctx, const std::string& job_id,
                                 std::shared_ptr<core::SummaryChannel> summaries,
                                 models::BriselYamlConfig& cfg) override;

 private:
  httpclient::HTTPClientPtr httpClient;
};

std::shared_ptr<jobManager> NewJobManager(lumber::Logger* logger, terminal::TerminalHelper* th, config::Config* cfg);
std::shared_ptr<core::JobManager> NewSSEJobManager(config::Config* cfg, lumber::Logger* logger,
                                                   terminal::TerminalHelper* th);
std::shared_ptr<core::JobManager> NewAPIJobManager(config::Config* cfg, lumber::Logger* logger,
                                                   terminal::TerminalHelper* th);
// The event-stream tracker while global::UseSSETracking is on, else the polling one.
std::shared_ptr<core::JobManager> GetJobManager(config::Config* cfg, lumber::Logger* logger,
                                                terminal::TerminalHelper* th);

}  // namespace cindral::jobmanager
