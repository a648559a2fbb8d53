// The service's job, task and stage records and the end-of-job summary built
// from them: a job reply, then (after a separator line) a stage reply.
#include <chrono>
#include <map>

#include "fuzz/fuzz_target.h"
#include "pkg/jobmanager/model/records.h"
#include "pkg/jobmanager/summary.h"
#include "pkg/taskstagemanager/task_stage.h"

CINDRAL_FUZZ_TARGET(service_records) {
  using namespace cindral;
  const auto docs = fuzzing::SplitDocuments(fuzzing::Text(data, size), 2);
  (void)jobmanager::model::DecodeJob(docs[0]);
  (void)jobmanager::model::DecodeJobDetailResponse(docs[0]);
  auto job = jobmanager::model::DecodeJobReply(docs[0]);
  auto stages = taskstagemanager::DecodeStagesReply(docs.size() > 1 ? docs[1] : docs[0]);
  if (!job) return 0;

  std::vector<jobmanager::model::TaskSummary> tasks;
  for (const auto& task : job->Tasks) tasks.push_back(jobmanager::model::ToTaskSummary(task));
  auto summary = jobmanager::model::ToJobDetailedSummary(*job, std::move(tasks), {}, {}, "", std::nullopt);
  if (stages) {
    std::map<std::string, std::vector<jobmanager::model::TaskStageSummary>> byTask;
    for (const auto& s : *stages) byTask[s.Task].push_back(taskstagemanager::ToTaskStageSummary(s));
    (void)jobmanager::model::UpdateWithStages(summary, byTask);
  }
  (void)jobmanager::EncodeJobSummary(summary);
  return 0;
}
