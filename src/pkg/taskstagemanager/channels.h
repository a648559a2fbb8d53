// The queue of stage updates from the event stream and its fallback reads to
// the stage tracker. Made before any command runs, never closed.
#pragma once

#include "pkg/core/channel.h"
#include "pkg/taskstagemanager/task_stage.h"

namespace cindral::taskstagemanager {

core::Channel<TaskStage>& SSEStageChannel();

}  // namespace cindral::taskstagemanager
