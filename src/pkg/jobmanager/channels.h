// The queues through which the event stream and the job trackers hand over
// job updates, new tasks and task alerts. Made before any command runs, alive
// for the whole process and never closed.
#pragma once

#include <vector>

#include "pkg/core/channel.h"
#include "pkg/jobmanager/model/job.h"

namespace cindral::jobmanager {

inline constexpr std::size_t kChannelSlots = 5000;

core::Channel<model::Job>& SSEJobChannel();
core::Channel<std::vector<model::Task>>& SSETaskChannel();
core::Channel<model::TaskAlert>& TaskAlertChannel();

}  // namespace cindral::jobmanager
