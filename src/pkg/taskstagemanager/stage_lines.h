// The console side of stage tracking: one line per finished stage, a progress
// bar counting the shown stages, and the bookkeeping both rest on (which
// stages were handled and shown, the stages of each task, the tasks whose
// scenario finished).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/jobmanager/model/job.h"
#include "pkg/taskstagemanager/task_stage.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::models {
struct BriselYamlConfig;
}

namespace cindral::taskstagemanager {

// The stages of each task, in arrival order, keyed by task identifier.
using StageLists = std::map<std::string, std::vector<jobmanager::model::TaskStageSummary>>;

// The time from start to last update, rounded to whole seconds (halves away
// from zero): "0s", "45s", "1m5s", "2h0m3s". A stage without a start or update
// time ran 0s.
std::string StageRunTime(const TaskStage& stage);
// A green check for completed and passed, a black one for skipped and ignored,
// a red "x" for every other status.
std::string StageMark(const terminal::TerminalHelper& th, std::string_view status);
// "[<task number>] <retry note> <name (run time)>", the note and name faint.
std::string StageLineBody(const terminal::TerminalHelper& th, const TaskStage& stage);
// A finished stage with a log of a kind that is shown (not the artefact and
// cache uploads).
bool StageHasLine(const TaskStage& stage);

// Called for each stage that gets a line, just before the line, with the bar
// current at that moment (the one a failed log download clears).
using ShownStageHook = std::function<void(const TaskStage& stage, const terminal::Progress& bar)>;

// One tracking run's lines and bar. The loop calls Handle for each stage
// update; the summary task stops the bar and reads or replaces the stage
// lists. Every member is safe to call from those two threads and from readers
// of CompletedStageCount.
class StageLineWriter {
 public:
  // Takes the stage total from the job record and makes the "Running Job" bar.
  StageLineWriter(terminal::TerminalHelper& th, const models::BriselYamlConfig& job);

  // The stage tracker's per-update step. stop ends a wait for the console
  // (the run's end).
  void Handle(const TaskStage& stage, std::stop_token stop, const ShownStageHook& on_shown = nullptr);

  // The polling tracker's step for one task read: the task's stages replace
  // its list and each stage that can be shown and was not yet gets its line.
  // Returns the task's stage count.
  std::size_t HandlePolled(const std::string& task, const std::vector<TaskStage>& stages, std::stop_token stop,
                           const ShownStageHook& on_shown = nullptr);

  // Stops the current bar (after the loop, and when the summary arrives).
  void StopProgress();
  terminal::Progress CurrentProgress() const;

  StageLists Lists() const;
  void ReplaceLists(StageLists lists);

  // Tasks whose scenario stage got a line (stages, for the polling tracker).
  std::int64_t CompletedStageCount() const;
  std::int64_t Total() const;
  std::int64_t HandledCount() const;
  std::size_t ShownCount() const;

 private:
  // Shows the line of a stage; seen is the caption's second number for a job
  // without a total, finished_key what marks the stage's scenario finished.
  void ShowLocked(const TaskStage& stage, std::stop_token stop, const ShownStageHook& on_shown, std::int64_t seen,
                  const std::string& finished_key);

  terminal::TerminalHelper& th_;
  const bool static_mode_;

  mutable std::mutex mu_;  // the bar and the stage lists, shared with the summary task
  terminal::Progress bar_;
  StageLists lists_;

  // Touched by the loop only, but read by the accessors: kept under mu_ too.
  std::int64_t total_;
  bool started_ = false;
  std::int64_t handled_count_ = 0;
  std::set<std::string> handled_;
  std::set<std::string> shown_;
  std::set<std::string> downloaded_;

  mutable std::mutex finished_mu_;
  std::set<std::string> finished_scenarios_;
};

}  // namespace cindral::taskstagemanager
