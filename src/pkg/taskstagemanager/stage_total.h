// How many stages a job will show, as far as the job record tells: known in
// advance only for jobs whose tests were found before the run ("static").
#pragma once

#include <cstdint>

#include "pkg/taskstagemanager/task_stage.h"

namespace cindral::models {
struct BriselYamlConfig;
}

namespace cindral::taskstagemanager {

// The job record's testDiscovery "mode" holds the text "static".
bool IsStaticDiscovery(const models::BriselYamlConfig& job);

// The stages a static job shows: its tests (the version-3 list, else the
// group sizes of the two-level list) plus, for every task that runs at once,
// its setup and tear-down stages. -1 for every other job.
std::int64_t StageTotal(const models::BriselYamlConfig& job);

// An "in-progress" event of a stage kind the total did not count in advance,
// each one adding a stage to the total.
bool RaisesStageTotal(const TaskStage& stage);

}  // namespace cindral::taskstagemanager
