// The polling job tracker: reads the job itself every 5 s instead of
// following the event stream, and tells the polling stage tracker about new
// tasks and the job's end.
#include <chrono>
#include <functional>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/channels.h"
#include "pkg/jobmanager/jobmanager.h"
#include "pkg/lumber/logger.h"

namespace cindral::jobmanager {
namespace {

using namespace std::chrono_literals;

// Every outer pass waits this long first, so the first read comes 5 s after Track starts; a ctx
// ending during any wait ends Track with an empty job and no error.
constexpr std::chrono::milliseconds kTick = 5s;
constexpr std::chrono::milliseconds kRetryGap = 10s;
// One budget for the whole tracking, not renewed per tick.
constexpr int kFailedReadBudget = 50;

}  // namespace

// Polls until isFinal accepts the stored job, then gives finish the last good read; an error comes
// only once kFailedReadBudget failed reads have built up over all ticks.
errs::Result<model::Job> jobAPIManager::Track(const core::Context& ctx, const std::string& job_id,
                                              std::shared_ptr<core::SummaryChannel> summaries,
                                              models::BriselYamlConfig& cfg) {
  const config::Config& c = *jm_->Cfg;
  lumber::Logger& log = *jm_->Logger;
  const std::string base = global::Lookup(global::TovaldBaseURL(), c.Env);
  const std::string plain_url = base + "/v1.0/job/" + job_id;
  const std::string url = c.AddTestIds ? plain_url + "?include_test_info=true" : plain_url;
  int failed_reads = 0;
  model::JobDetailResponse reply;
  // stored starts empty, so the first read prints a status line for any non-empty status and
  // treats every task as new.
  model::Job stored;

  for (bool final = false; !final;) {
    if (!httpclient::Wait(ctx, kTick)) return model::Job{};

    // One read, retried after 10 s within the tick while the budget lasts.
    for (;;) {
      httpclient::Request req;
      req.URL = url;
      req.Ctx = ctx;
      req.SetBasicAuth(c.User, c.Key);
      auto res = httpClient->Do(req);
      // What the read that uses up the budget ends the tracking with.
      std::function<errs::error()> give_up;
      // Each failing branch keeps a lambda so the error is built only when the budget runs out; a
      // request that fails because ctx has ended returns at once without counting.
      if (!res) {
        if (ctx.Done()) return model::Job{};
        give_up = [&] { return errs::ErrHTTPHost("TOVALD_HOST", base, c.Env); };
      } else if (auto decoded = model::DecodeJobDetailResponse(res->Body); !decoded) {
        give_up = [&, cause = decoded.error()] {
          log.Errorf("%s", errs::ErrJSONUnmarshal(cause, {"Unable to parse get job response"}).Text());
          return errs::ErrJobPol(cause);
        };
      } else if (decoded->Status == "failed" && res->StatusCode != 404) {
        give_up = [&] {
          log.Debugf("Status code: %d", res->StatusCode);
          log.Errorf("%s",
                     errs::ErrJobDetail("Error while fetching job details: " + res->Body, {"URL: " + plain_url}).Text());
          return errs::ErrJobDetail();
        };
      } else {
        // Reached for any decoded reply except a failed one whose HTTP status is not 404, so a
        // failed reply that came with 404 is taken as the job record.
        reply = std::move(*decoded);
        break;
      }
      // Never reset: e.g. 50 failures spread over many ticks end tracking even with good reads
      // between them.
      if (++failed_reads >= kFailedReadBudget) return std::unexpected(give_up());
      log.Debugf("Retrying to poll job details");
      if (!httpclient::Wait(ctx, kRetryGap)) return model::Job{};
    }

    model::Job update = reply.Data;
    if (update.Status != stored.Status) {
      // A blocked job is shown and stored as failed.
      if (update.Status == "blocked") update.Status = "failed";
      printStatusLine("", job_id, update);
    }
    // Only a change in task count starts the search; each task whose ID is not stored gets an
    // alert with an empty type and its group number as task number.
    if (update.Tasks.size() != stored.Tasks.size()) {
      log.Debugf("New Tasks generated");
      for (const auto& t : update.Tasks) {
        bool known = false;
        for (const auto& s : stored.Tasks) known = known || s.ID == t.ID;
        if (known) continue;
        log.Debugf("Task id: %s", t.ID);
        TaskAlertChannel().Send(ctx, model::TaskAlert{t.ID, job_id, "", t.GroupNumber, t.StartTime, t.EndTime});
        log.Debugf("Sending new task alert to stage manager for taskId: %s", t.ID);
      }
    }
    stored = std::move(update);
    jm_->SetJob(stored);
    final = isFinal(stored);
    // The closing alert carries no task ID and tells the polling stage tracker to stop.
    if (final) TaskAlertChannel().Send(ctx, model::TaskAlert{"", job_id, "stopTrackingStages", 0, {}, {}});
  }

  finish(ctx, TrackEnd{stored, &reply, true}, *summaries, cfg);
  return stored;
}

}  // namespace cindral::jobmanager
