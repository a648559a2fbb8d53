#include "pkg/jobmanager/channels.h"

namespace cindral::jobmanager {
namespace {
// Namespace-scope objects, so they exist before main runs any command.
core::Channel<model::Job> job_channel(kChannelSlots);
core::Channel<std::vector<model::Task>> task_channel(kChannelSlots);
core::Channel<model::TaskAlert> alert_channel(kChannelSlots);
}  // namespace

core::Channel<model::Job>& SSEJobChannel() { return job_channel; }
core::Channel<std::vector<model::Task>>& SSETaskChannel() { return task_channel; }
core::Channel<model::TaskAlert>& TaskAlertChannel() { return alert_channel; }

}  // namespace cindral::jobmanager
