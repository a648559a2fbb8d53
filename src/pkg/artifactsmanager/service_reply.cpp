/*
 * Holds the requests and reply decoders shared by the artefact downloads. GetFromService checks
 * the address, sends an authenticated GET and sorts any failure into a kind; each caller switches
 * on that kind to choose the error it reports, and reads the status code itself. The decoders
 * parse the body and read its "status" and "data" members through JsonFields, where a member of
 * the wrong type fails the whole reply. ReadTaskNumber joins the request and DecodeTaskNumber, and
 * TaskFailures collects the tasks that failed in one download for its closing error.
 */
#include "pkg/artifactsmanager/service_reply.h"
#include "pkg/utils/urlescape.h"
#include "pkg/global/global.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/core/models/job_record.h"
#include "pkg/jobmanager/model/job.h"
#include "pkg/jobmanager/model/json_fields.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/url.h"

namespace cindral::artifactsmanager {
namespace {

using jobmanager::model::JsonFields;

// The throwing parser is used, and its exception's text becomes the error.
errs::Result<nlohmann::json> ParseJSON(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

}  // namespace

ServiceReply GetFromService(httpclient::HTTPClient& client, const core::Context& ctx, const std::string& url,
                            const config::Config& cfg) {
  ServiceReply got;
  // An address that fails the check is reported before any request is built or sent.
  if (auto bad = utils::CheckRequestURL(url)) {
    got.failure = ServiceReply::Failure::kBuild;
    got.error = bad;
    return got;
  }
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  req.SetBasicAuth(cfg.User, cfg.Key);
  auto reply = client.Do(req);
  if (!reply) {
    got.failure = errs::Is(reply.error(), httpclient::ErrReplyTooLarge) ? ServiceReply::Failure::kRead
                                                                         : ServiceReply::Failure::kConnect;
    got.error = reply.error();
    return got;
  }
  // The status code is not checked here: a reply other than 200 still counts as a reply, and
  // callers decide what it means.
  got.resp = std::move(*reply);
  return got;
}

errs::error FetchFailure(const fileutils::FetchOutcome& got, const std::string& link) {
  if (got.stage == fileutils::FetchOutcome::Stage::kStatus) {
    // The stage at which a reply came with a status other than 200: its text names the link, with
    // its credentials redacted, and the status.
    return errs::New(gofmt::Sprintf("GET %s: status code %d, nothing saved", httpclient::RedactURL(link), got.status));
  }
  return got.error;
}

errs::error TaskFailures::Failed(const core::Context& ctx, const std::string& task_id, const errs::error& why) {
  // A cancelled request, or a run that has ended, is not recorded as a task failure: the context's
  // error is returned, or else why.
  if (httpclient::Cancelled(why) || ctx.Done()) return ctx.Err() ? ctx.Err() : why;
  // No task's request could be built either.
  if (errs::CodeOf(why) == errs::ErrHTTPReq("").Code) return why;
  // Recorded and logged; the null result lets the caller move on to the next task.
  failed_.push_back(task_id);
  logger_.Errorf("%s - Error in downloading the artifacts of task %s.", why, task_id);
  return nullptr;
}

std::string TaskFailures::Extra() const {
  std::string ids;
  for (const auto& id : failed_) ids += (ids.empty() ? "" : ", ") + id;
  // With tasks a and b failed out of 5 seen, the text reads "Artifacts of 2 of 5 task(s) not
  // downloaded: a, b".
  return gofmt::Sprintf("Artifacts of %d of %d task(s) not downloaded: %s", failed_.size(), seen_, ids);
}

errs::error TasksUnknownFailure(const jobmanager::model::Job& job, const models::BriselYamlConfig& yaml) {
  std::string names;
  // The declared names joined with ", "; they appear in parentheses only when there is at least
  // one.
  for (const auto& a : yaml.UploadArtefacts) names += (names.empty() ? "" : ", ") + a.Name;
  return errs::ErrDownloadArtifacts(
      "Artifacts not downloaded",
      {gofmt::Sprintf("Artifacts of every task not downloaded%s: the tasks of job %s are unknown, as its final "
                      "record could not be read",
                      names.empty() ? "" : " (" + names + ")", job.ID)});
}

// Only the text of the failure is kept, under the request error's code.
errs::error RequestNotBuilt(const ServiceReply& got) { return errs::ErrHTTPReq(got.error.Text()); }

errs::Result<std::vector<std::string>> DecodeLinks(const std::string& body) {
  auto j = ParseJSON(body);
  if (!j) return errs::Fail(j.error());
  std::string status;
  std::vector<std::string> links;
  JsonFields f(*j);
  // The status must be a string but is not returned.
  f.Str("status", status).Strings("data", links);
  if (!f.ok()) return errs::Fail(errs::New(f.error()));
  return links;
}

errs::Result<std::int64_t> DecodeTaskNumber(const std::string& body) {
  auto j = ParseJSON(body);
  if (!j) return errs::Fail(j.error());
  std::string status;
  std::int64_t number = -1;
  JsonFields f(*j);
  f.Str("status", status).Int("data", number);
  if (!f.ok()) return errs::Fail(errs::New(f.error()));
  return number;
}

errs::Result<std::vector<std::string>> DecodeArtefactStatuses(const std::string& body) {
  auto j = ParseJSON(body);
  if (!j) return errs::Fail(j.error());
  std::string status;
  JsonFields f(*j);
  f.Str("status", status);
  std::vector<std::string> statuses;
  // A missing "data" member gives an empty list without error; one that is not an array is
  // recorded in f and reported below.
  if (const nlohmann::json* data = f.Find("data")) {
    if (!data->is_array()) f.Fail("data", "[]jobArtefact");
    else {
      for (const auto& item : *data) {
        // Every member is checked for its type, though only the status counts.
        std::string id, name, job, link, size, remark, state;
        bool removed = false;
        utils::ServiceTime expiry, created, updated, removedAt;
        JsonFields a(item);
        // A null item adds an empty status and is not checked.
        if (!item.is_null()) {
          a.Str("id", id).Str("name", name).Str("job", job).Bool("removed", removed).Str("link", link);
          a.Str("size", size).Str("remark", remark).Str("status", state).Time("expiry", expiry);
          a.Time("created_at", created).Time("updated_at", updated).Time("removed_at", removedAt);
          // The first item with a member of the wrong type ends decoding for the whole reply.
          if (!a.ok()) return errs::Fail(errs::New(a.error()));
        }
        // One status per item, in reply order, so statuses lines up with the items of the reply.
        statuses.push_back(state);
      }
    }
  }
  if (!f.ok()) return errs::Fail(errs::New(f.error()));
  return statuses;
}

errs::Result<std::int64_t> ReadTaskNumber(const core::Context& ctx, httpclient::HTTPClient& client,
                                          const config::Config& cfg, const std::string& task_id) {
  const std::string base = global::Lookup(global::TovaldBaseURL(), cfg.Env);
  // The task id is escaped as a single path segment, so a "/" in it cannot change the route.
  auto got = GetFromService(client, ctx, base + "/v1.0/task/" + utils::PathEscape(task_id) + "/number", cfg);
  switch (got.failure) {
    case ServiceReply::Failure::kNone: break;
    case ServiceReply::Failure::kBuild: return errs::Fail(RequestNotBuilt(got));
    // A reply too large to read becomes an artefact download error with ":ARTIFACTS" appended to
    // its text.
    case ServiceReply::Failure::kRead: return errs::Fail(errs::ErrDownloadArtifacts(got.error.Text() + ":ARTIFACTS"));
    case ServiceReply::Failure::kConnect:
      return errs::Fail(httpclient::NoReplyError(got.error, errs::ErrHTTPHost(global::kTovaldHostLabel, base, cfg.Env)));
  }
  if (got.resp.StatusCode != 200) return 0;
  auto decoded = DecodeTaskNumber(got.resp.Body);
  // A reply that does not decode is reported as a polling error and not as a download error.
  if (!decoded) return errs::Fail(errs::ErrArtifactsPol(decoded.error().Text()));
  return *decoded;
}

}  // namespace cindral::artifactsmanager
