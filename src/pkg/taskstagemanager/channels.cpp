/*
 * Owns the single process-wide stage channel, built with 5000, returned by reference.
 */
#include "pkg/taskstagemanager/channels.h"

namespace cindral::taskstagemanager {
namespace {
core::Channel<TaskStage> stage_channel(5000);
}  // namespace

core::Channel<TaskStage>& SSEStageChannel() { return stage_channel; }

}  // namespace cindral::taskstagemanager
