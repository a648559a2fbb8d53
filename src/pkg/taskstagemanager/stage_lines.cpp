/*
 * Turns settled stage updates into console lines and a progress bar, and keeps the per-task stage
 * lists that the summary reads later. The event-stream tracker feeds one stage at a time through
 * Handle. The polling tracker feeds a task's whole list through HandlePolled. Both paths skip
 * stages already handled or shown and then call ShowLocked, which runs the hook, records the stage
 * and replaces bar_ with the bar UpdateProgressbar returns. mu_ guards the bar, the lists and the
 * sets, while finished_mu_ guards only the finished-scenario set.
 */
#include "pkg/taskstagemanager/stage_lines.h"

#include <limits>

#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/taskstagemanager/stage_total.h"
#include "pkg/utils/service_time.h"
#include "pkg/utils/utils.h"

namespace cindral::taskstagemanager {
namespace {

constexpr utils::Duration kSecond = 1'000'000'000;
constexpr int kFaint = 2;
const std::string kBarCaption = "Running Job";

// d rounded to whole seconds, halves away from zero, without overflow.
utils::Duration RoundToSeconds(utils::Duration d) {
  // Division truncates toward zero and the remainder takes d's sign, so each sign of half gets its
  // own check: 1.5 s gives 1 and half a second, rounded up to 2 s; -1.5 s gives -1 and minus half,
  // rounded to -2 s; 1.4 s stays 1 s.
  utils::Duration whole = d / kSecond;
  utils::Duration rest = d % kSecond;
  if (rest >= kSecond / 2) ++whole;
  if (rest <= -kSecond / 2) --whole;
  // Clamping before the multiply keeps whole * kSecond inside the type's range.
  constexpr utils::Duration kLimit = std::numeric_limits<utils::Duration>::max() / kSecond;
  if (whole > kLimit) whole = kLimit;
  if (whole < -kLimit) whole = -kLimit;
  return whole * kSecond;
}

}  // namespace

std::string StageRunTime(const TaskStage& stage) {
  // Sub gives 0 when either time is unset, so a missing time never shows as
  // hundreds of years.
  return utils::DurationString(RoundToSeconds(stage.UpdatedAt.Sub(stage.StartedAt)));
}

std::string StageMark(const terminal::TerminalHelper& th, std::string_view status) {
  if (status == "completed" || status == "passed") return th.Check();
  if (status == "skipped" || status == "ignored") return th.CheckWithBlack();
  return th.Cross();
}

std::string StageLineBody(const terminal::TerminalHelper& th, const TaskStage& stage) {
  std::string name = th.Colored(gofmt::Sprintf("%s (%s)", stage.Name, StageRunTime(stage)), kFaint);
  std::string retry;
  if (stage.RetryNumber > 0) retry = th.Colored(gofmt::Sprintf(" {retry %d}", stage.RetryNumber), kFaint);
  return gofmt::Sprintf("[%d] %s %s", stage.GroupNumber, retry, name);
}

bool StageHasLine(const TaskStage& stage) {
  return !stage.Link.empty() && utils::IsStageLogsAvailableStatus(stage.Status) && stage.Type != "artefact" &&
         stage.Type != "cache-upload";
}

StageLineWriter::StageLineWriter(terminal::TerminalHelper& th, const models::BriselYamlConfig& job)
    : th_(th), static_mode_(IsStaticDiscovery(job)), total_(StageTotal(job)) {
  // For a job that is not static, StageTotal gives -1, and the bar is made with that total.
  bar_ = th_.CreateProgress(static_cast<int>(total_), kBarCaption);
}

void StageLineWriter::Handle(const TaskStage& stage, std::stop_token stop, const ShownStageHook& on_shown) {
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    th_.StartProgress(bar_.bar, bar_.done, static_cast<int>(total_));
  }
  // In-progress events get no line and never enter the lists or handled_; they can only raise the
  // total, so a later settled event of the same stage is still handled.
  if (stage.Status == "in-progress") {
    if (RaisesStageTotal(stage)) ++total_;
    return;
  }
  // Only the first settled event of a stage counts; later ones are ignored.
  if (!handled_.insert(stage.ID).second) return;
  lists_[stage.Task].push_back(ToTaskStageSummary(stage));

  if (!downloaded_.contains(stage.ID) && StageHasLine(stage)) {
    // This stage counts toward seen, hence handled_count_ + 1. The task is the finished key, so
    // CompletedStageCount counts tasks whose scenario got a line rather than scenario stages.
    ShowLocked(stage, stop, on_shown, handled_count_ + 1, stage.Task);
    downloaded_.insert(stage.ID);
  }
  ++handled_count_;
}

void StageLineWriter::ShowLocked(const TaskStage& stage, std::stop_token stop, const ShownStageHook& on_shown,
                                 std::int64_t seen, const std::string& finished_key) {
  // The hook runs before bar_ is replaced, so it receives the bar that is current as the line is
  // drawn.
  if (on_shown) on_shown(stage, bar_);
  shown_.insert(stage.ID);
  if (stage.Type == "scenario") {
    // finished_mu_ is taken inside mu_ and only for this insert, and CompletedStageCount takes
    // finished_mu_ alone, so it never waits for a console update.
    std::lock_guard finished(finished_mu_);
    finished_scenarios_.insert(finished_key);
  }
  const std::string mark = StageMark(th_, stage.Status);
  const std::string body = StageLineBody(th_, stage);
  const int shown = static_cast<int>(shown_.size());
  // For a static job the caption uses the fixed total: the third line of a 10-stage job reads
  // "3/10 stages completed". Otherwise the bar gets -1 as its total and seen follows the slash.
  if (static_mode_) {
    std::string message = gofmt::Sprintf("%s%s %s", std::string(errs::kSpacer), mark, body);
    std::string caption = gofmt::Sprintf("%d/%d stages completed", shown, total_);
    bar_ = th_.UpdateProgressbar(stop, bar_, static_cast<int>(total_), shown, message, caption);
  } else {
    std::string message = gofmt::Sprintf("%s %s", mark, body);
    std::string caption = gofmt::Sprintf("%d/%d stages completed", shown, seen);
    bar_ = th_.UpdateProgressbar(stop, bar_, -1, shown, message, caption);
  }
}

std::size_t StageLineWriter::HandlePolled(const std::string& task, const std::vector<TaskStage>& stages,
                                          std::stop_token stop, const ShownStageHook& on_shown) {
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    th_.StartProgress(bar_.bar, bar_.done, static_cast<int>(total_));
  }
  // Each poll brings the task's full stage list, so that list replaces the old one instead of
  // being added to it.
  auto& list = lists_[task];
  list.clear();
  for (const auto& stage : stages) list.push_back(ToTaskStageSummary(stage));
  // The stages seen so far, of the kinds that can be shown, over every task.
  std::set<std::string> seen;
  for (const auto& [id, summaries] : lists_) {
    for (const auto& summary : summaries) {
      if (summary.Type != "artefact" && summary.Type != "cache-upload") seen.insert(summary.ID);
    }
  }
  for (const auto& stage : stages) {
    // A stage is looked at again in every pass until it gets its line.
    if (shown_.contains(stage.ID) || !StageHasLine(stage)) continue;
    // Here the stage identifier is the finished key, so polling counts scenario stages.
    // handled_count_ and total_ are left untouched.
    ShowLocked(stage, stop, on_shown, static_cast<std::int64_t>(seen.size()), stage.ID);
  }
  return stages.size();
}

void StageLineWriter::StopProgress() {
  std::lock_guard lock(mu_);
  th_.StopProgress(bar_.bar);
}

terminal::Progress StageLineWriter::CurrentProgress() const {
  std::lock_guard lock(mu_);
  return bar_;
}

StageLists StageLineWriter::Lists() const {
  std::lock_guard lock(mu_);
  return lists_;
}

void StageLineWriter::ReplaceLists(StageLists lists) {
  std::lock_guard lock(mu_);
  lists_ = std::move(lists);
}

std::int64_t StageLineWriter::CompletedStageCount() const {
  std::lock_guard lock(finished_mu_);
  return static_cast<std::int64_t>(finished_scenarios_.size());
}

std::int64_t StageLineWriter::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::int64_t StageLineWriter::HandledCount() const {
  std::lock_guard lock(mu_);
  return handled_count_;
}

std::size_t StageLineWriter::ShownCount() const {
  std::lock_guard lock(mu_);
  return shown_.size();
}

}  // namespace cindral::taskstagemanager
