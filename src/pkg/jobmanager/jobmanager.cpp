/*
 * Holds what both job trackers share: aborting a job by a PUT to the orchestrator, picking a job's
 * tasks in one status, keeping the stored job behind a mutex, and building the job and build pages
 * from the environment's base addresses. The factories wrap one jobManager in the event-stream or
 * the polling tracker; GetJobManager reads global::UseSSETracking at each call, and the polling
 * tracker also gets a retriable client of its own.
 */
#include "pkg/jobmanager/jobmanager.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jobmanager/model/json_fields.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::jobmanager {
namespace {

using namespace std::chrono_literals;

// Written compactly with its members in name order.
constexpr std::string_view kAbortBody = R"({"remark":"job has been aborted by user","status":"aborted"})";

// Real-device app tests are shown on their app build's page.
bool AppBuildTest(const std::string& test_type) {
  return test_type == "ios/xcui" || test_type == "android/espresso";
}

}  // namespace

// Returns nullptr once the orchestrator answers with status success; any other status, such as
// failed, gives ErrJobAbort.
errs::error jobManager::AbortJob(const core::Context& ctx, const std::string& job_id) {
  const std::string base = global::Lookup(global::OrchestratorBaseURL(), Cfg->Env);
  auto client = httpclient::GetRetriableClient(60s);

  httpclient::Request req;
  req.Method = "PUT";
  req.URL = base + "/v1.0/abort/" + job_id;
  req.Body = std::string(kAbortBody);
  req.Ctx = ctx;
  req.SetBasicAuth(Cfg->User, Cfg->Key);
  req.Headers.Set("Content-Type", "application/json");

  auto res = client->Do(req);
  // A run that has already ended sends no abort: that is told as such, not
  // as an orchestrator that cannot be reached.
  if (!res) return httpclient::NoReplyError(res.error(), errs::ErrHTTPHost("ORCHESTRATOR_HOST", base, Cfg->Env));

  // Only the reply's own status decides, whatever the HTTP status.
  auto body = nlohmann::json::parse(res->Body, nullptr, false);
  model::JsonFields fields(body);
  std::string status;
  fields.Str("status", status);
  if (body.is_discarded() || !fields.ok()) {
    const std::string cause = body.is_discarded() ? "invalid character in abort reply" : fields.error();
    Logger->Errorf("%s", errs::ErrJSONUnmarshal(cause, {"Unable to parse job abort response:"}).Text());
    return errs::ErrJobPol(cause);
  }
  if (status != "success") return errs::ErrJobAbort;
  return nullptr;
}

// Stores job before anything else, even when it returns early. A job in another status gives only
// its remark; one in the status but with no tasks is a failure carrying the job's remark. E.g. a
// failed job with tasks a (failed) and b (passed) gives Tasks [a] and RemarkTask [a's remark].
errs::Result<model::TaskInfo> jobManager::GetTasksInStatus(const model::Job& job, const std::string& task_status,
                                                          const std::string& job_status) {
  SetJob(job);
  model::TaskInfo info;
  info.RemarkJob = job.Remark;
  if (job.Status != job_status) return info;
  if (job.Tasks.empty()) return std::unexpected(errs::ErrJobFailure(job.Remark));
  for (const auto& t : job.Tasks) {
    if (t.Status != task_status) continue;
    info.Tasks.push_back(t.ID);
    info.RemarkTask.push_back(t.Remark);
  }
  return info;
}

errs::Result<model::TaskInfo> jobManager::GetFailedTasks(const model::Job& job) {
  return GetTasksInStatus(job, "failed", "failed");
}

errs::Result<model::TaskInfo> jobManager::GetOrvikErrorTasks(const model::Job& job) {
  return GetTasksInStatus(job, "orvik_error", "orvik_error");
}

model::Job jobManager::GetJob() const {
  // Returns a copy under the lock, so callers never hold a reference into job_.
  std::lock_guard lock(mu_);
  return job_;
}

void jobManager::SetJob(model::Job job) {
  std::lock_guard lock(mu_);
  job_ = std::move(job);
}

std::string jobManager::GetOrgID() const { return Cfg->OrgID; }

std::string jobManager::JobLink(const std::string& job_id, const std::string& test_type) const {
  if (AppBuildTest(test_type)) return global::Lookup(global::AppAutomationBuildURL(), Cfg->Env) + "?jobid=" + job_id;
  // E.g. job j1 of any other test type gives the frontend base followed by /cindral/task?jobId=j1.
  return global::Lookup(global::FrontendBaseURL(), Cfg->Env) + gofmt::Sprintf("/%s/task?jobId=%s", "cindral", job_id);
}

void jobManager::PrintJobLink(const std::string& job_id, const std::string& test_type) {
  // The address goes through Th->Link before it is logged; the label follows the same test-type
  // split as JobLink.
  const std::string link = Th->Link(JobLink(job_id, test_type));
  if (AppBuildTest(test_type)) Logger->Infof("Build Link: %s\n", link);
  else Logger->Infof("Job Link: %s\n", link);
}

void jobManager::PrintAccessibilityAndBuildLink(std::int64_t build_number) {
  // E.g. build 42 is shown as each base address followed directly by 42.
  const std::string number = std::to_string(build_number);
  Logger->Infof("Accessibility Report: %s\n",
                Th->Link(global::Lookup(global::AccessibilityBuildURL(), Cfg->Env) + number));
  Logger->Infof("Build Details: %s\n", Th->Link(global::Lookup(global::AutomationBuildURL(), Cfg->Env) + number));
}

std::vector<std::string> GetTestIds(const std::vector<model::Task>& tasks) {
  std::vector<std::string> ids;
  // Test ids are appended task by task, so duplicates across tasks are kept.
  for (const auto& t : tasks) ids.insert(ids.end(), t.TestIds.begin(), t.TestIds.end());
  return ids;
}

std::shared_ptr<jobManager> NewJobManager(lumber::Logger* logger, terminal::TerminalHelper* th, config::Config* cfg) {
  return std::make_shared<jobManager>(logger, th, cfg);
}

std::shared_ptr<core::JobManager> NewSSEJobManager(config::Config* cfg, lumber::Logger* logger,
                                                   terminal::TerminalHelper* th) {
  return std::make_shared<jobSSEManager>(NewJobManager(logger, th, cfg));
}

std::shared_ptr<core::JobManager> NewAPIJobManager(config::Config* cfg, lumber::Logger* logger,
                                                   terminal::TerminalHelper* th) {
  // Only the polling tracker gets its own retriable HTTP client; the event-stream one gets the
  // common part alone.
  return std::make_shared<jobAPIManager>(NewJobManager(logger, th, cfg), httpclient::GetRetriableClient(60s));
}

std::shared_ptr<core::JobManager> GetJobManager(config::Config* cfg, lumber::Logger* logger,
                                                terminal::TerminalHelper* th) {
  if (global::UseSSETracking) return NewSSEJobManager(cfg, logger, th);
  return NewAPIJobManager(cfg, logger, th);
}

}  // namespace cindral::jobmanager
