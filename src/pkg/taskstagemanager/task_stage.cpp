/*
 * Reads a job's stages from the Tovald service, decodes the reply into TaskStage values, and
 * converts a stage into the summary form kept in the per-task stage lists. ReadJobStages sends the
 * request and passes the body to DecodeStagesReply.
 */
#include "pkg/taskstagemanager/task_stage.h"

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/jobmanager/model/json_fields.h"
#include "pkg/requests/requests.h"

namespace cindral::taskstagemanager {

using jobmanager::model::JsonFields;
using nlohmann::json;

jobmanager::model::TaskStageSummary ToTaskStageSummary(const TaskStage& s) {
  jobmanager::model::TaskStageSummary out;
  // The task identifier is not copied, since the lists hold it as their key; GroupNumber goes into
  // TaskNumber.
  out.ID = s.ID;
  out.Type = s.Type;
  out.Status = s.Status;
  out.Name = s.Name;
  out.RetryNumber = s.RetryNumber;
  out.Link = s.Link;
  out.CreatedAt = s.CreatedAt;
  out.StartedAt = s.StartedAt;
  out.UpdatedAt = s.UpdatedAt;
  out.Order = s.Order;
  out.TaskNumber = s.GroupNumber;
  return out;
}

errs::Result<std::vector<TaskStage>> DecodeStagesReply(std::string_view text) {
  // Parsing without exceptions: malformed text yields a discarded value, which is returned as an
  // error instead of being thrown.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(errs::New("invalid character in JSON reply"));
  JsonFields reply(j);
  std::string status;
  reply.Str("status", status);
  std::vector<TaskStage> stages;
  // A missing "data" gives an empty list. A non-array "data" records an error, which the ok()
  // check after the loop returns.
  if (const json* data = reply.Find("data"); data && reply.ok()) {
    if (!data->is_array()) reply.Fail("data", "[]TaskStage");
    else
      for (const auto& e : *data) {
        TaskStage s;
        // A null element is kept as an empty TaskStage, so positions stay as in the reply. A bad
        // field in any element fails the whole reply.
        if (!e.is_null()) {
          JsonFields f(e);
          f.Str("id", s.ID).Str("task", s.Task).Str("type", s.Type).Str("status", s.Status).Str("name", s.Name);
          f.Int("iteration", s.RetryNumber).Int("order", s.Order).Str("link", s.Link);
          f.Time("created_at", s.CreatedAt).Time("started_at", s.StartedAt).Time("updated_at", s.UpdatedAt);
          f.Int("group_number", s.GroupNumber);
          if (!f.ok()) return std::unexpected(errs::New(f.error()));
        }
        stages.push_back(std::move(s));
      }
  }
  if (!reply.ok()) return std::unexpected(errs::New(reply.error()));
  return stages;
}

errs::Result<std::vector<TaskStage>> ReadJobStages(const core::Context& ctx, const config::Config& cfg,
                                                   const std::string& job_id) {
  auto res = requests::SendRequest(ctx, "GET",
                                   global::Lookup(global::TovaldBaseURL(), cfg.Env) + "/v1.0/stage/" + job_id + "/job",
                                   "", {}, cfg.User, cfg.Key);
  // Only a failed request with status 404 becomes ErrNotFound; any other failure is passed on as
  // is.
  if (res.Err) return std::unexpected(res.Status == 404 ? errs::ErrNotFound : res.Err);
  return DecodeStagesReply(res.Body);
}

}  // namespace cindral::taskstagemanager
