/*
 * Follows a job's stages from the event-stream stage channel and builds the end-of-job summary.
 * NewTaskStageManager bundles the dependencies the summary task shares, and NewSummaryTask wraps
 * summaryTask. That task waits for a summary, stops the stage progress, adds stage statistics and
 * the failed-task count, prints, saves and answers on done. SSEStageManager::TrackTaskStage takes
 * the job record, runs the summary on its own thread (or inline when no thread starts), and hands
 * each stage update to a StageLineWriter until the loop's wait ends. GetStageManager picks between
 * this tracker and the polling one from a global switch.
 */
#include "pkg/taskstagemanager/sse_stage_manager.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/core/thread.h"
#include "pkg/jobmanager/model/records.h"
#include "pkg/jobmanager/summary.h"
#include "pkg/lumber/logger.h"
#include "pkg/taskstagemanager/channels.h"
#include "pkg/global/global.h"

namespace cindral::taskstagemanager {
namespace {

using namespace std::chrono_literals;
namespace model = jobmanager::model;

// A job whose stages stop coming for this long is no longer followed.
constexpr std::chrono::milliseconds kIdleLimit = 9000s;

// All stages of the job, grouped by task in reply order.
errs::Result<StageLists> StagesByTask(const core::Context& ctx, const config::Config& cfg, const std::string& job_id) {
  // Stages are grouped by their Task field, keeping the reply's order within a task; a task with
  // no stages has no entry.
  auto stages = ReadJobStages(ctx, cfg, job_id);
  if (!stages) return std::unexpected(stages.error());
  StageLists lists;
  for (const auto& s : *stages) lists[s.Task].push_back(ToTaskStageSummary(s));
  return lists;
}

// The summary's per-type stage figures and failed-task count.
void completeSummary(taskStageManager& common, StageLineWriter& lines, bool reread,
                     model::JobDetailedSummary& summary) {
  // Only the SSE tracker's summary rereads; a failed read leaves the writer's lists as they are.
  if (reread) {
    // A read of its own: the run's context may already have ended.
    if (auto fresh = StagesByTask(core::Background(), *common.Cfg, summary.ID)) lines.ReplaceLists(std::move(*fresh));
  }
  StageLists lists = lines.Lists();

  std::map<std::string, model::StageStats> stats;
  // Types whose count shows no stages get no entry.
  for (const auto& [type, counts] : model::UpdateWithStages(summary, lists)) {
    if (counts.TotalStages <= 0) continue;
    const double total = static_cast<double>(counts.TotalStages);
    model::StageStats st;
    // e.g. 8 stages with 6 passed give 25 percent failed and 75 percent passed.
    st.StageFailedPercent = static_cast<float>(static_cast<double>(counts.TotalStages - counts.PassStages) * 100 / total);
    st.StagePassPercent = static_cast<float>(static_cast<double>(counts.PassStages) * 100 / total);
    st.TotalStage = counts.TotalStages;
    stats[type] = st;
  }

  // FailedTasks is set only when the job manager returns at least one task; otherwise the
  // summary's own value stays.
  if (auto failed = common.Jm->GetFailedTasks(common.Jm->GetJob()); failed && !failed->Tasks.empty())
    summary.Summary.FailedTasks = static_cast<std::int64_t>(failed->Tasks.size());
  summary.Summary.TotalStageInfo = std::move(stats);
}

void summaryTask(taskStageManager& common, bool reread, const core::Context& ctx, StageLineWriter& lines,
                 core::SummaryChannel& summaries, core::DoneChannel& done) {
  std::shared_ptr<const model::JobDetailedSummary> got;
  for (;;) {
    bool closed = false;
    // Waits on the summary channel or the run's end; a closed channel sets closed.
    const int which = core::Select({core::OnRecv(summaries,
                                                 [&](std::optional<std::shared_ptr<const model::JobDetailedSummary>> v) {
                                                   if (v) got = std::move(*v);
                                                   else closed = true;
                                                 })},
                                   &ctx);
    // Without a summary (the run ended while the job was followed) there is
    // nothing to print or save; Start still gets its answer.
    if (which == core::kSelectDone || closed) {
      lines.StopProgress();
      done.TrySend(true);
      return;
    }
    // The summary's table takes the console from here.
    lines.StopProgress();
    // A summary without an ID is dropped and the wait goes on for another.
    if (got && !got->ID.empty()) break;
  }

  // A copy, since the received summary is shared and const.
  model::JobDetailedSummary summary = *got;
  completeSummary(common, lines, reread, summary);
  common.Jsm->PrettyPrint(summary.Summary);
  if (auto err = common.Jsm->SaveJobSummary(summary))
    common.Logger->Errorf("%s - Unable to save result.json file.", err.Text());
  // In this function only a printed summary closes the channel, while done is answered on every
  // path.
  summaries.Close();
  done.TrySend(true);
}

}  // namespace

// common is held by shared_ptr, so the shared bundle lives as long as the task; reread is true for
// the event-stream tracker and false for the polling one.
SummaryTask NewSummaryTask(std::shared_ptr<taskStageManager> common, bool reread) {
  return [common, reread](const core::Context& ctx, StageLineWriter& lines, core::SummaryChannel& summaries,
                          core::DoneChannel& done) { summaryTask(*common, reread, ctx, lines, summaries, done); };
}

// logs_ uses the bundle's client, while httpClient is a separate client with the same 60-second
// timeout.
SSEStageManager::SSEStageManager(std::shared_ptr<taskStageManager> common, std::string target_dir)
    : common_(std::move(common)),
      targetDir(std::move(target_dir)),
      httpClient(httpclient::GetRetriableClient(60s)),
      logs_(std::make_unique<StageLogDownloader>(*common_->Logger, *common_->Th, common_->httpClient,
                                                 common_->Cfg->Env)) {}

std::int64_t SSEStageManager::CompletedStageCount() {
  std::lock_guard lock(finished_mu_);
  // 0 until a tracking run has made its line writer.
  return finishedScenarios ? finishedScenarios->CompletedStageCount() : 0;
}

errs::Result<StageLists> SSEStageManager::getStagesFromTovald(const core::Context& ctx, const std::string& job_id) {
  return StagesByTask(ctx, *common_->Cfg, job_id);
}

errs::error SSEStageManager::TrackTaskStage(const core::Context& ctx, core::WaitGroup& run_group,
                                            std::shared_ptr<core::JobRecordChannel> records,
                                            std::shared_ptr<core::SummaryChannel> summaries,
                                            std::shared_ptr<core::DoneChannel> done) {
  // A run that ends before tracking starts never sends the record; the
  // tracker then never joins the run's group.
  auto record = records->Recv(ctx);
  // A null record likewise ends before the group is joined.
  if (!record || !*record) return nullptr;
  run_group.Add(1);

  StageRun run;
  run.record = *record;
  run.job_id = run.record->JobID;
  const config::Config& cfg = *common_->Cfg;
  run.user = cfg.User;
  run.key = cfg.Key;
  run.download_logs = cfg.DownloadStageLogs;
  run.logistics_url = global::Lookup(global::LogisticsBaseURL(), cfg.Env);
  run.logs_dir = (std::filesystem::path(targetDir) / "logs").string();
  run.lines = std::make_shared<StageLineWriter>(*common_->Th, *run.record);
  {
    std::lock_guard lock(finished_mu_);
    // Published under finished_mu_ so CompletedStageCount sees this run's writer.
    finishedScenarios = run.lines;
  }

  {
    auto summary = NewSummaryTask(common_, true);
    // The thread captures summary, run and the channels by reference; summary_task lives until the
    // end of this block, where the code marks the task as ended.
    auto summary_task = core::StartThread("the job summary", [&] { summary(ctx, *run.lines, *summaries, *done); });
    // Without a thread of its own the summary is made here: the stage lines
    // end when it comes.
    const bool summaryHere = !summary_task;

    // The loop ends on the run's end, on the idle limit, or, when the summary runs here, on a
    // summary's arrival.
    for (;;) {
      std::optional<TaskStage> stage;
      // Case 0 is always the stage channel, so which == 0 means a stage update came.
      std::vector<core::SelectCase> cases = {
          core::OnRecv(SSEStageChannel(), [&](std::optional<TaskStage> v) { stage = std::move(v); })};
      if (summaryHere) {
        // A summary taken by this case is sent back into the channel for the inline call below,
        // and the loop ends, since its index is 1.
        cases.push_back(core::OnRecv(*summaries, [&](std::optional<std::shared_ptr<const model::JobDetailedSummary>> v) {
          if (v) summaries->TrySend(std::move(*v));  // for the summary below
        }));
      }
      // The idle limit is 9000 seconds before Scaled, and it restarts with each Select, so it
      // counts from the latest update.
      const int which = core::Select(std::move(cases), &ctx, httpclient::Scaled(kIdleLimit));
      if (which != 0) break;  // the run's end, the summary, or no stage update for the idle limit
      // An empty value (a closed channel) updates nothing.
      if (stage) handleStage(ctx, run_group, run, *stage);
    }
    // Progress stops before any inline summary, so the summary's table gets the console.
    run.lines->StopProgress();
    if (summaryHere) summary(ctx, *run.lines, *summaries, *done);
  }  // the summary task has ended here

  // Reached only after the block above, so the group is left once the summary task has ended,
  // whichever way it ran.
  run_group.Done();
  return nullptr;
}

void SSEStageManager::WaitForStageLogs(const core::Context& ctx) { logs_->WaitForAll(ctx); }

void SSEStageManager::handleStage(const core::Context& ctx, core::WaitGroup& run_group, StageRun& run,
                                  const TaskStage& stage) {
  // Gets the stage and bar the writer shows, and does nothing when log download is off.
  auto download = [&](const TaskStage& shown, const terminal::Progress& bar) {
    if (!run.download_logs) return;
    logs_->Start(run_group, ctx, run.user, run.key, bar, shown, run.logs_dir, run.job_id, run.logistics_url);
  };
  run.lines->Handle(stage, ctx.StopToken(), download);
}

std::shared_ptr<taskStageManager> NewTaskStageManager(config::Config* cfg, lumber::Logger* logger,
                                                      terminal::TerminalHelper* th,
                                                      std::shared_ptr<core::JobManager> jm,
                                                      std::shared_ptr<jobmanager::JobSummaryManager> jsm) {
  // The bundle holds cfg, logger and th as raw pointers, so those must outlive every tracker and
  // summary task made from it.
  auto common = std::make_shared<taskStageManager>();
  common->Logger = logger;
  common->Th = th;
  common->Cfg = cfg;
  common->Jm = std::move(jm);
  common->Jsm = std::move(jsm);
  common->httpClient = httpclient::GetRetriableClient(60s);
  return common;
}

std::shared_ptr<core::StageManager> NewSSEStageManager(config::Config* cfg, lumber::Logger* logger,
                                                       terminal::TerminalHelper* th,
                                                       std::shared_ptr<core::JobManager> jm,
                                                       std::shared_ptr<jobmanager::JobSummaryManager> jsm) {
  auto target = cfg->GetTargetDirectory();  // a failure leaves it empty
  return std::make_shared<SSEStageManager>(NewTaskStageManager(cfg, logger, th, std::move(jm), std::move(jsm)),
                                           target ? *target : std::string());
}

std::shared_ptr<core::StageManager> NewAPIStageManager(config::Config* cfg, lumber::Logger* logger,
                                                       terminal::TerminalHelper* th,
                                                       std::shared_ptr<core::JobManager> jm,
                                                       std::shared_ptr<jobmanager::JobSummaryManager> jsm) {
  auto common = NewTaskStageManager(cfg, logger, th, std::move(jm), std::move(jsm));
  // The polling tracker's summary uses the writer's lists as they are, without a reread.
  return std::make_shared<APIStageManager>(*cfg, *logger, *th, NewSummaryTask(common, false));
}

std::shared_ptr<core::StageManager> GetStageManager(config::Config* cfg, lumber::Logger* logger,
                                                    terminal::TerminalHelper* th,
                                                    std::shared_ptr<core::JobManager> jm,
                                                    std::shared_ptr<jobmanager::JobSummaryManager> jsm) {
  // The switch is on from the start of every run and never cleared, so every
  // run follows its stages through the event stream.
  if (global::UseSSETracking) return NewSSEStageManager(cfg, logger, th, std::move(jm), std::move(jsm));
  // Reached only when the switch is off.
  return NewAPIStageManager(cfg, logger, th, std::move(jm), std::move(jsm));
}

}  // namespace cindral::taskstagemanager
