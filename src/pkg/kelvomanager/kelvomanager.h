// Tells the service's event sink that something happened in a run (today:
// the job was created). Nothing in the run depends on the outcome.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "pkg/core/context.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::kelvomanager {

// An event: names to text values, sent as one JSON object with sorted keys.
using Event = std::map<std::string, std::string>;

class KelvoManager {
 public:
  // cfg and logger must outlive the manager. lifetime is the context of the
  // whole command: the event request lives as long as it, so the end of the
  // process still stops a request in flight.
  KelvoManager(const config::Config* cfg, lumber::Logger* logger, core::Context lifetime = core::Background())
      : cfg_(cfg), logger_(logger), lifetime_(std::move(lifetime)) {}
  virtual ~KelvoManager() = default;

  // POSTs the event to the orchestrator's event route, retrying server errors.
  // run is the run's context and deliberately not used for the request: a
  // cancelled run must not cut the event short. The reply and any failure are
  // ignored.
  virtual void SendKelvoEvent(const core::Context& run, const Event& event) const;

 private:
  const config::Config* cfg_;
  lumber::Logger* logger_;
  core::Context lifetime_;
};

// The event sent once the job exists.
Event JobCreatedEvent(const std::string& user, const std::string& job_id);

}  // namespace cindral::kelvomanager
