/*
 * Works out from the job record alone how many stages a static job will show, and which
 * in-progress events add to that count later.
 */
#include "pkg/taskstagemanager/stage_total.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "pkg/core/models/job_record.h"

namespace cindral::taskstagemanager {

bool IsStaticDiscovery(const models::BriselYamlConfig& job) {
  auto mode = job.TestDiscovery.find("mode");
  return mode != job.TestDiscovery.end() && mode->second.IsString() && *mode->second.AsString() == "static";
}

std::int64_t StageTotal(const models::BriselYamlConfig& job) {
  if (!IsStaticDiscovery(job)) return -1;
  auto tests = static_cast<std::int64_t>(job.TestDiscoveryResultV3.size());
  if (tests == 0) {
    for (const auto& group : job.TestDiscoveryResult2D) tests += static_cast<std::int64_t>(group.size());
  }
  const std::int64_t per_task = job.TotalPreStagesPerTask() + job.TotalPostStagesPerTask();
  const auto groups = static_cast<std::int64_t>(job.TestDiscoveryResult2D.size());
  // For example, with no version-3 list and groups [[a,b],[c]], tests is 3 and groups is 2; with
  // Concurrency 4 and one pre and one post stage per task, the total is 3 + min(4,2)*2 = 7.
  return tests + std::min(job.Concurrency, groups) * per_task;
}

bool RaisesStageTotal(const TaskStage& stage) {
  if (stage.Status != "in-progress") return false;
  static constexpr std::array<std::string_view, 8> kCounted = {
      "prerun", "postrun", "scenario", "test_discovery", "setup-runtime", "context_json", "artefact", "cache-upload"};
  // A listed kind never raises the total.
  return std::find(kCounted.begin(), kCounted.end(), stage.Type) == kCounted.end();
}

}  // namespace cindral::taskstagemanager
