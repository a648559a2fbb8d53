/*
 * Follows a job's stages by polling the job API for each task named on the task-alert channel,
 * while the job summary runs on its own thread beside the loop. TrackTaskStage takes the job
 * record, starts the summary task, and then waits on alerts with an idle timeout. On each alert it
 * re-reads the stages of every task seen so far through ReadTaskStages and hands them to a
 * StageLineWriter, whose hook starts stage log downloads. The writer is published under mu_ so
 * that CompletedStageCount can read it from another thread.
 */
#include "pkg/taskstagemanager/api_stage_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/core/thread.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jobmanager/channels.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::taskstagemanager {
namespace {

// 9000 seconds (2.5 hours) before httpclient::Scaled; no alert for that long ends tracking.
constexpr std::chrono::seconds kIdleEnd{9000};
// The pause before each new read after a failed, undecodable or failed-status reply.
constexpr std::chrono::seconds kRetryWait{10};
constexpr std::chrono::seconds kClientTimeout{60};

// The reply's "status" member, its key matched without regard to case.
std::string ReplyStatus(const std::string& body) {
  // With exceptions off, a malformed body parses to a discarded value, which is not an object, so
  // the status is "".
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  // The first key that lowercases to "status" and holds a string wins; e.g. {"Status":"failed"}
  // gives "failed".
  for (const auto& [k, v] : j.items()) {
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key == "status" && v.is_string()) return v.get<std::string>();
  }
  return "";
}

}  // namespace

// Stage reads and log downloads each get their own retrying client with a 60-second timeout;
// target_dir_ is empty when the config gives no target directory.
APIStageManager::APIStageManager(config::Config& cfg, lumber::Logger& logger, terminal::TerminalHelper& th,
                                 SummaryTask summary)
    : cfg_(cfg),
      logger_(logger),
      th_(th),
      summary_(std::move(summary)),
      stage_client_(httpclient::GetRetriableClient(kClientTimeout)),
      logs_(std::make_unique<StageLogDownloader>(logger, th, httpclient::GetRetriableClient(kClientTimeout), cfg.Env)),
      target_dir_(cfg.GetTargetDirectory().value_or("")) {}

APIStageManager::~APIStageManager() = default;

std::int64_t APIStageManager::CompletedStageCount() {
  std::lock_guard lock(mu_);
  // 0 until a tracking run has made its line writer.
  return lines_ ? lines_->CompletedStageCount() : 0;
}

void APIStageManager::WaitForStageLogs(const core::Context& ctx) { logs_->WaitForAll(ctx); }

errs::Result<std::vector<TaskStage>> APIStageManager::ReadTaskStages(const core::Context& ctx,
                                                                       const std::string& base_url,
                                                                       const std::string& task) {
  const std::string url = base_url + "/v1.0/stage/" + task;
  // A base URL without a scheme fails at once instead of being retried.
  if (url.find("://") == std::string::npos) {
    return errs::Fail(errs::ErrStagePol(gofmt::Sprintf("parse %q: missing protocol scheme", url)));
  }
  int transport_failures = 0;
  for (;;) {
    httpclient::Request req;
    req.URL = url;
    req.Ctx = ctx;
    req.SetBasicAuth(cfg_.User, cfg_.Key);
    auto res = stage_client_->Do(req);
    if (!res) {
      if (ctx.Done()) return errs::Fail(ctx.Err());
      if (errs::Is(res.error(), httpclient::ErrReplyTooLarge)) return errs::Fail(errs::ErrIoRead(res.error()));
      // Any reply resets the count, so only 50 transport failures in a row end the read with the
      // host error.
      if (++transport_failures == kMaxTransportFailures) {
        return errs::Fail(errs::ErrHTTPHost("TOVALD_HOST", base_url, cfg_.Env));
      }
    } else {
      transport_failures = 0;
      auto stages = DecodeStagesReply(res->Body);
      // Decoded stages are returned unless the reply's status is "failed"; a 404 returns them
      // whatever its status says.
      if (stages && (res->StatusCode == 404 || ReplyStatus(res->Body) != "failed")) return stages;
    }
    logger_.Debugf("Retrying to poll stage details");
    // ErrCanceled stands in when the wait ends while ctx reports no error.
    if (!httpclient::Wait(ctx, kRetryWait)) return errs::Fail(ctx.Err() ? ctx.Err() : core::ErrCanceled);
  }
}

errs::error APIStageManager::TrackTaskStage(const core::Context& ctx, core::WaitGroup& run_group,
                                            std::shared_ptr<core::JobRecordChannel> records,
                                            std::shared_ptr<core::SummaryChannel> summaries,
                                            std::shared_ptr<core::DoneChannel> done) {
  // A closed channel or a null record ends tracking before the run group is joined.
  auto record = records->Recv();
  if (!record || !*record) return nullptr;
  const models::BriselYamlConfig& job = **record;
  // From here every return path calls run_group.Done exactly once.
  run_group.Add(1);
  const bool download = cfg_.DownloadStageLogs;
  const std::string tovald = global::Lookup(global::TovaldBaseURL(), cfg_.Env);
  const std::string logistics = global::Lookup(global::LogisticsBaseURL(), cfg_.Env);
  const std::string logs_dir = (std::filesystem::path(target_dir_) / "logs").string();
  // The hook reads job_folder by reference, so downloads follow the job id of the latest task
  // alert.
  std::string job_folder = job.JobID;

  auto lines = std::make_shared<StageLineWriter>(th_, job);
  {
    std::lock_guard lock(mu_);
    lines_ = lines;
  }
  core::WaitGroup inner;
  inner.Add(1);
  // The thread captures locals by reference, so this function waits on inner before returning
  // unless the thread never started.
  auto summary_task = core::StartThread("the job summary", [&] {
    if (summary_) summary_(ctx, *lines, *summaries, *done);
    inner.Done();
  });
  if (!summary_task) {
    // No stage lines and no summary: the end of the run goes on without them.
    done->TrySend(true);
    run_group.Done();
    return summary_task.error();
  }

  auto hook = [&](const TaskStage& stage, const terminal::Progress& bar) {
    if (download) logs_->Start(run_group, ctx, cfg_.User, cfg_.Key, bar, stage, logs_dir, job_folder, logistics);
  };
  auto& alerts = jobmanager::TaskAlertChannel();
  std::vector<std::string> tasks;
  std::map<std::string, std::size_t> stage_counts;
  bool stop_mark = false;
  errs::error failure;
  for (;;) {
    // A fresh idle deadline for each wait, so the timeout restarts after every alert; cancel_idle
    // releases it at once.
    auto [idle, cancel_idle] = core::WithTimeout(ctx, httpclient::Scaled(kIdleEnd));
    auto alert = alerts.Recv(idle);
    cancel_idle();
    if (!alert) break;
    // Alerts whose type contains "Tracking" (the retry and stop marks) add no task.
    if (alert->Type.find("Tracking") == std::string::npos) {
      tasks.push_back(alert->TaskID);
      job_folder = alert->JobID;
    }
    if (alert->Type.find("stopTrackingStages") != std::string::npos) stop_mark = true;

    // Every pass re-reads all tasks seen so far, not only the newest.
    for (const auto& task : tasks) {
      auto stages = ReadTaskStages(ctx, tovald, task);
      if (!stages) {
        failure = stages.error();
        break;
      }
      stage_counts[task] = lines->HandlePolled(task, *stages, ctx.StopToken(), hook);
    }
    if (failure) break;
    std::size_t expected = 0;
    for (const auto& [task, n] : stage_counts) expected += n;
    // Ends only after a stop mark, once the writer has shown as many stages as the counts add up
    // to; e.g. counts 3 and 2 need 5 shown.
    if (stop_mark && expected == lines->ShownCount()) break;
    jobmanager::model::TaskAlert again;
    again.Type = "retryTrackingStage";
    // A retry alert is queued to this same loop, so polling goes on without waiting for a new task
    // alert.
    alerts.TrySend(std::move(again));
  }
  // Progress stops before waiting for the summary thread, and the run group is left last.
  lines->StopProgress();
  inner.Wait();
  run_group.Done();
  return failure;
}

}  // namespace cindral::taskstagemanager
