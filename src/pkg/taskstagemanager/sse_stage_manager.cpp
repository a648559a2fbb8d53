#include "pkg/taskstagemanager/sse_stage_manager.h"

#include <chrono>
#include <optional>
#include <thread>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/model/records.h"
#include "pkg/jobmanager/summary.h"
#include "pkg/lumber/logger.h"
#include "pkg/taskstagemanager/channels.h"

namespace cindral::taskstagemanager {
namespace {

using namespace std::chrono_literals;
namespace model = jobmanager::model;

// A job whose stages stop coming for this long is no longer followed.
constexpr std::chrono::milliseconds kIdleLimit = 9000s;

}  // namespace

SSEStageManager::SSEStageManager(std::shared_ptr<taskStageManager> common, std::string target_dir)
    : common_(std::move(common)),
      targetDir(std::move(target_dir)),
      httpClient(httpclient::GetRetriableClient(60s)) {}

std::int64_t SSEStageManager::CompletedStageCount() {
  std::lock_guard lock(finished_mu_);
  return static_cast<std::int64_t>(finishedScenarios.size());
}

errs::Result<StageLists> SSEStageManager::getStagesFromTovald(const core::Context& ctx, const std::string& job_id) {
  auto stages = ReadJobStages(ctx, *common_->Cfg, job_id);
  if (!stages) return std::unexpected(stages.error());
  StageLists lists;
  for (const auto& s : *stages) lists[s.Task].push_back(ToTaskStageSummary(s));
  return lists;
}

errs::error SSEStageManager::TrackTaskStage(const core::Context& ctx, core::WaitGroup& run_group,
                                            std::shared_ptr<core::JobRecordChannel> records,
                                            std::shared_ptr<core::SummaryChannel> summaries,
                                            std::shared_ptr<core::DoneChannel> done) {
  // A run that ends before tracking starts never sends the record; the
  // tracker then never joins the run's group.
  auto record = records->Recv(ctx);
  if (!record || !*record) return nullptr;
  run_group.Add(1);

  StageRun run;
  run.record = *record;
  run.job_id = run.record->JobID;

  {
    std::jthread summary_task([&] { summaryTask(ctx, run, *summaries, *done); });

    for (;;) {
      std::optional<TaskStage> stage;
      const int which = core::Select(
          {core::OnRecv(SSEStageChannel(), [&](std::optional<TaskStage> v) { stage = std::move(v); })}, &ctx,
          httpclient::Scaled(kIdleLimit));
      if (which != 0) break;  // the run's end, or no stage update for the idle limit
      if (stage) handleStage(run, *stage);
    }
  }  // the summary task has ended here

  run_group.Done();
  return nullptr;
}

void SSEStageManager::handleStage(StageRun& run, const TaskStage& stage) {
  if (stage.Status == "in-progress") return;
  std::lock_guard lock(run.mu);
  // Only the first finished update of a stage counts; later ones are never shown.
  if (!run.handled.insert(stage.ID).second) return;
  run.stages[stage.Task].push_back(ToTaskStageSummary(stage));
  ++run.handled_count;
}

void SSEStageManager::summaryTask(const core::Context& ctx, StageRun& run, core::SummaryChannel& summaries,
                                  core::DoneChannel& done) {
  std::shared_ptr<const model::JobDetailedSummary> got;
  for (;;) {
    bool closed = false;
    const int which = core::Select({core::OnRecv(summaries,
                                                 [&](std::optional<std::shared_ptr<const model::JobDetailedSummary>> v) {
                                                   if (v) got = std::move(*v);
                                                   else closed = true;
                                                 })},
                                   &ctx);
    // Without a summary (the run ended while the job was followed) there is
    // nothing to print or save; Start still gets its answer.
    if (which == core::kSelectDone || closed) {
      done.TrySend(true);
      return;
    }
    if (got && !got->ID.empty()) break;
  }

  model::JobDetailedSummary summary = *got;
  completeSummary(run, summary);
  common_->Jsm->PrettyPrint(summary.Summary);
  if (auto err = common_->Jsm->SaveJobSummary(summary))
    common_->Logger->Errorf("%s - Unable to save result.json file.", err.Text());
  summaries.Close();
  done.TrySend(true);
}

void SSEStageManager::completeSummary(StageRun& run, model::JobDetailedSummary& summary) {
  // A read of its own: the run's context may already have ended.
  StageLists lists;
  auto fresh = getStagesFromTovald(core::Background(), summary.ID);
  {
    std::lock_guard lock(run.mu);
    if (fresh) run.stages = std::move(*fresh);
    lists = run.stages;
  }

  std::map<std::string, model::StageStats> stats;
  for (const auto& [type, counts] : model::UpdateWithStages(summary, lists)) {
    if (counts.TotalStages <= 0) continue;
    const double total = static_cast<double>(counts.TotalStages);
    model::StageStats st;
    st.StageFailedPercent = static_cast<float>(static_cast<double>(counts.TotalStages - counts.PassStages) * 100 / total);
    st.StagePassPercent = static_cast<float>(static_cast<double>(counts.PassStages) * 100 / total);
    st.TotalStage = counts.TotalStages;
    stats[type] = st;
  }

  if (auto failed = common_->Jm->GetFailedTasks(common_->Jm->GetJob()); failed && !failed->Tasks.empty())
    summary.Summary.FailedTasks = static_cast<std::int64_t>(failed->Tasks.size());
  summary.Summary.TotalStageInfo = std::move(stats);
}

std::shared_ptr<taskStageManager> NewTaskStageManager(config::Config* cfg, lumber::Logger* logger,
                                                      terminal::TerminalHelper* th,
                                                      std::shared_ptr<core::JobManager> jm,
                                                      std::shared_ptr<jobmanager::JobSummaryManager> jsm) {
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

std::shared_ptr<core::StageManager> GetStageManager(config::Config* cfg, lumber::Logger* logger,
                                                    terminal::TerminalHelper* th,
                                                    std::shared_ptr<core::JobManager> jm,
                                                    std::shared_ptr<jobmanager::JobSummaryManager> jsm) {
  // Every run follows its stages through the event stream (the switch is on
  // from the start and never cleared).
  return NewSSEStageManager(cfg, logger, th, std::move(jm), std::move(jsm));
}

}  // namespace cindral::taskstagemanager
