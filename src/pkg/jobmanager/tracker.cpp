// The event-stream job tracker and what both trackers do once the job has
// reached its final status.
#include <chrono>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/channels.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/lumber/logger.h"
#include "pkg/requests/requests.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/on_leave.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::jobmanager {
namespace {

using namespace std::chrono_literals;

// The statuses at which the whole job record is read again, in this order.
bool NeedsFullRead(const std::string& s) {
  return s == "completed" || s == "failed" || s == "aborted" || s == "timeout" || s == "blocked" ||
         s == "skipped" || s == "orvik_error" || s == "ignored";
}

// A final record that cannot be read is read again after this pause; the
// service may still be writing it.
constexpr std::chrono::milliseconds kFullReadGap = 10s;
// How long the final record is read again, whatever the kind of failure (an
// undecodable or cut reply, a refusal, a server error past the client's
// retries, a host that does not answer): a run must end by itself, and soon.
// Time, not reads, since one read alone may take anywhere from milliseconds to
// the client's whole time-out.
constexpr std::chrono::milliseconds kFinalRecordWait = 3min;

std::chrono::milliseconds FinalRecordWait() { return httpclient::Scaled(kFinalRecordWait); }

}  // namespace

void trackerBase::printStatusLine(const std::string& prefix, const std::string& job_id, const model::Job& update) {
  const std::string id = jm_->Th->Bold(jm_->Th->Underline(job_id));
  const std::string badge = jm_->Th->JobStatus(update.Status, false);
  if (update.Status == "running") jm_->Logger->Infof(prefix + "Job %s has started %s", id, badge);
  else jm_->Logger->Infof(prefix + "Job %s has %s", id, badge);
  jm_->PrintJobLink(job_id, update.TestType);
}

bool trackerBase::isFinal(const model::Job& stored) {
  const std::string& s = stored.Status;
  if (s == "completed" || s == "skipped" || s == "ignored" || s == "passed") return true;
  if (s == "aborted" || s == "blocked" || s == "orvik_error" || s == "timeout" || s == "stopped" || s == "error") {
    jm_->Logger->Errorf("%s", errs::ErrJobStatus(s).Text());
    return true;
  }
  if (s != "failed") return false;
  for (const auto& t : stored.Tasks)
    if (t.Status == "running") return false;
  if (jm_->Cfg->Verbose) jm_->Logger->Errorf("%s", errs::ErrJobStatus(s).Text());
  return true;
}

void trackerBase::finish(const core::Context& ctx, const TrackEnd& end, core::SummaryChannel& summaries,
                         models::BriselYamlConfig& cfg) {
  lumber::Logger& log = *jm_->Logger;
  terminal::TerminalHelper& th = *jm_->Th;
  const model::Job& job = end.job;

  if (global::AccessibilityBuildReport && cfg.Cypress && cfg.CypressOps && cfg.CypressOps->Accessibility)
    jm_->PrintAccessibilityAndBuildLink(job.BuildID);

  log.Debugf("\n\nJob status");
  const model::Duration duration = job.EndTime.Sub(job.StartTime);

  if (jm_->Cfg->Verbose) {
    if (end.job_status_heading) log.Infof("\n\nJob status");
    if (!cfg.JobLabel.empty()) {
      std::string line = "\n Job Labels:";
      for (const auto& label : cfg.JobLabel) line += " " + th.Colored(th.Bold(th.Colored(label, 30)), 103) + " ";
      log.Infof("%s", line);
    }
    log.Infof(
        " ID: %s\n Status: %s\n Remark: %s\n OrgID: %s\n Created: %s\n Updated: %s\n global timeout: %d\n testsuite "
        "timeout: %d\n retry on failure: %t\n start time: %s\n end time: %s\n duration: %s",
        job.ID, th.JobStatus(job.Status, false), job.Remark, job.OrgID, job.CreatedAt.String(),
        job.UpdatedAt.String(), job.GlobalTimeout, job.TestSuiteTimeout, job.RetryOnFailure, job.StartTime.String(),
        job.EndTime.String(), utils::DurationString(duration));
    log.Infof("\n\nTask status\n");
    for (const auto& t : job.Tasks) {
      const model::Duration d = t.StartTime.IsZero() ? 0 : t.EndTime.Sub(t.StartTime);
      log.Infof(
          " ID: %s\n Status: %s\n Remark: %s\n Created: %s\n Updated: %s\n context: %s\n tunnel name: %s\n os: %s\n "
          "start time: %s\n end time: %s\n duration: %s",
          t.ID, t.Status, t.Remark, t.CreatedAt.String(), t.UpdatedAt.String(), t.Context, t.TunnelName, t.OS,
          t.StartTime.String(), t.EndTime.String(), utils::DurationString(d));
      log.Infof("\n");
    }
  }

  std::vector<model::TaskSummary> tasks;
  model::Duration build = 0;
  for (const auto& t : job.Tasks) {
    tasks.push_back(model::ToTaskSummary(t));
    if (!t.StartTime.IsZero()) build += t.EndTime.Sub(t.StartTime);
  }

  std::optional<std::vector<std::string>> ids;
  if (jm_->Cfg->AddTestIds) {
    auto found = GetTestIds(end.reply->Data.Tasks);
    if (!found.empty()) ids = std::move(found);
  }

  auto summary = std::make_shared<const model::JobDetailedSummary>(model::ToJobDetailedSummary(
      job, std::move(tasks), build, duration, end.reply->ExecutionTime, std::move(ids)));
  summaries.Send(ctx, summary);
}

errs::Result<model::JobDetailResponse> jobSSEManager::getJobDetailsFromAPI(const core::Context& ctx,
                                                                          const std::string& job_id,
                                                                          const std::string& base) {
  std::string url = base + "/v1.0/job/" + job_id;
  if (jm_->Cfg->AddTestIds) url += "?include_test_info=true";
  auto res = requests::SendRequest(ctx, "GET", url, "", {}, jm_->Cfg->User, jm_->Cfg->Key);
  if (res.Err) return std::unexpected(res.Status == 404 ? errs::ErrNotFound : res.Err);
  return model::DecodeJobDetailResponse(res.Body);
}

errs::Result<model::JobDetailResponse> jobSSEManager::readFinalRecord(const core::Context& ctx,
                                                                      const std::string& job_id,
                                                                      const std::string& base) {
  lumber::Logger& log = *jm_->Logger;
  const std::string shown = httpclient::RedactURL(base + "/v1.0/job/" + job_id);
  // Every read, and every pause between reads, is held to what is left of the
  // bound: a read still waiting for its reply when the bound passes is cut.
  auto [bounded, release] = core::WithTimeout(ctx, FinalRecordWait());
  utils::OnLeave releaseBound(release);
  errs::error last;
  for (int failures = 0;;) {
    auto full = getJobDetailsFromAPI(bounded, job_id, base);
    if (full) {
      if (failures > 0) log.Infof("The record of job %s was read after %d failed read(s)", job_id, failures);
      return full;
    }
    if (ctx.Done()) return full;
    ++failures;
    // A read cut short by the bound tells less than the failure before it.
    const bool cut = bounded.Done();
    if (!cut || !last) last = full.error();
    if (!cut) {
      // The first failure and every tenth are told; the others only in the log file.
      if (failures == 1 || failures % 10 == 0) {
        log.Warnf("Unable to read the final record of job %s (GET %s, %d failed read(s)): %v; reading it again",
                  job_id, shown, failures, full.error());
      } else {
        log.Debugf("Unable to read the final record of job %s: %v", job_id, full.error());
      }
    }
    if (cut || !httpclient::Wait(bounded, kFullReadGap)) {
      if (ctx.Done()) return std::unexpected(ctx.Err() ? ctx.Err() : core::ErrCanceled);
      log.Debugf("Unable to read the final record of job %s (GET %s, %d failed read(s)): %v", job_id, shown,
                 failures, last);
      return std::unexpected(last);
    }
  }
}

errs::Result<model::Job> jobSSEManager::Track(const core::Context& ctx, const std::string& job_id,
                                              std::shared_ptr<core::SummaryChannel> summaries,
                                              models::BriselYamlConfig& cfg) {
  const std::string base = global::Lookup(global::TovaldBaseURL(), jm_->Cfg->Env);
  bool printed = false;
  model::JobDetailResponse reply;
  model::Job stored;

  for (bool final = false; !final;) {
    std::optional<std::vector<model::Task>> tasks;
    std::optional<model::Job> update;
    const int which =
        core::Select({core::OnRecv(SSETaskChannel(), [&](std::optional<std::vector<model::Task>> v) { tasks = v; }),
                      core::OnRecv(SSEJobChannel(), [&](std::optional<model::Job> v) { update = v; })},
                     &ctx);
    if (which == core::kSelectDone) return model::Job{};
    if (tasks) {
      for (const auto& t : *tasks) {
        if (TaskMap.contains(t.ID)) continue;
        jm_->Logger->Debugf("Task id: %s", t.ID);
        jm_->Logger->Debugf("Sending new task alert to stage manager for taskId: %s", t.ID);
        TaskMap.insert(t.ID);
      }
      continue;
    }
    if (!update) continue;  // the queues are never closed

    if (NeedsFullRead(update->Status)) {
      auto full = readFinalRecord(ctx, job_id, base);
      if (full) {
        reply = std::move(*full);
        update = reply.Data;
      } else {
        if (ctx.Done()) return model::Job{};
        // The update stands, with its own (empty) task list; the user learns
        // what the summary lacks and where the whole job can be seen.
        reply = model::JobDetailResponse{};
        jm_->Logger->Warnf(
            "The final record of job %s could not be read within %s: the summary lacks its tasks, test ids "
            "and test execution time. See the job at %s",
            job_id, utils::DurationString(std::chrono::nanoseconds(FinalRecordWait()).count()),
            jm_->Th->Link(jm_->JobLink(job_id, update->TestType)));
        // An event carries no tasks: the job's are not known, not none.
        if (update->Tasks.empty()) update->TasksUnknown = true;
      }
    } else {
      reply = model::JobDetailResponse{};
    }
    if (update->Status == "blocked") update->Status = "failed";
    if (update->Status != stored.Status && (jm_->Cfg->Verbose || !printed)) {
      printStatusLine("\n", job_id, *update);
      printed = true;
    }
    stored = std::move(*update);
    jm_->SetJob(stored);
    final = isFinal(stored);
  }

  finish(ctx, TrackEnd{stored, &reply, false}, *summaries, cfg);
  return stored;
}

}  // namespace cindral::jobmanager
