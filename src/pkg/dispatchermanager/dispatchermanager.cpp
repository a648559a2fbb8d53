/*
 * Sends the dispatch request for a stored job and maps the dispatcher's reply to errors.
 * DispatchJob needs the processed job file to exist in the target directory, because that file's
 * size goes into the JSON body beside the job's file name and the payload blob name. The body is
 * posted with basic auth to the environment's dispatcher base URL. A transport failure, a status
 * of 400 or more, an unreadable reply body and a reply carrying an "error" text each become a
 * different error. ReplyError is the one reader of that text, shared by the failure and success
 * paths.
 */
#include "pkg/dispatchermanager/dispatchermanager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/receptionmanager/receptionmanager.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"

namespace cindral::dispatchermanager {
namespace {

using nlohmann::json;

constexpr std::string_view kDispatcherHostLabel = "DISPATCHER_HOST";

// The reply's "error" text: "" when absent or null; an error when the body is
// not a JSON object or "error" is not a text.
errs::Result<std::string> ReplyError(const std::string& body) {
  // An empty or blank body is an error here, not an empty reason; dispatcherError then falls back
  // to the raw body or a fixed text.
  if (utils::TrimSpace(body).empty()) return errs::Fail(errs::New("unexpected end of JSON input"));
  // With exceptions off (third argument false), bad input yields a discarded value instead of a
  // throw.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return errs::Fail(errs::New("invalid character in the reply: not JSON"));
  // A body of JSON null counts as a reply with no error.
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) {
    return errs::Fail(errs::New(gofmt::Sprintf("json: cannot unmarshal %s into a reply object", doc.type_name())));
  }
  auto it = doc.find("error");
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return errs::Fail(
        errs::New(gofmt::Sprintf("json: cannot unmarshal %s into field error of type string", it->type_name())));
  }
  return it->get<std::string>();
}

}  // namespace

errs::error dispatcherError(const httpclient::Response& reply) {
  std::string reason;
  // An unreadable body leaves the reason empty instead of failing, so the status alone picks the
  // message.
  if (auto r = ReplyError(reply.Body)) reason = *r;
  switch (reply.StatusCode) {
    case 401:
      if (reason.empty()) {
        return errs::New("authentication failed: Invalid username or access key. Please verify your credentials");
      }
      return errs::New(gofmt::Sprintf("authentication failed: %s", reason));
    case 403:
      if (reason.empty()) {
        return errs::New("access denied: You do not have the required permissions to trigger this job.");
      }
      // For 403 the dispatcher's text is the whole message, while for 401 it is prefixed.
      return errs::New(reason);
    default:
      // Other statuses show the raw body when no reason could be read; e.g. status 500 with body
      // "oops" fails to parse and gives "unable to dispatch job (Status=500): oops".
      return errs::New(gofmt::Sprintf("unable to dispatch job (Status=%d): %s", reply.StatusCode,
                                      reason.empty() ? reply.Body : reason));
  }
}

dispatcherManager::dispatcherManager(config::Config* cfg, lumber::Logger* logger)
    : Cfg(cfg), Logger(logger), httpClient_(httpclient::GetClient(std::chrono::seconds(600))) {
  // Without a target directory targetDir_ stays empty, and the job file is then looked up relative
  // to the working directory.
  if (auto dir = Cfg->GetTargetDirectory()) targetDir_ = *dir;
}

std::shared_ptr<core::DispatcherManager> NewDispatcherManager(config::Config* cfg, lumber::Logger* logger) {
  return std::make_shared<dispatcherManager>(cfg, logger);
}

errs::error dispatcherManager::DispatchJob(const core::Context& ctx, models::BriselYamlConfig& cfg,
                                           const std::string& blob_name) {
  const std::string base = global::Lookup(global::DispatcherBaseURL(), Cfg->Env);
  const std::string yaml =
      (std::filesystem::path(targetDir_) / receptionmanager::kUpdatedYamlFile).string();
  struct stat st {};
  // The job file must exist before anything is sent, since its size is part of the body.
  if (::stat(yaml.c_str(), &st) != 0) {
    return errs::ErrOsFileInfo(gofmt::Sprintf("stat %s: %s", yaml, std::strerror(errno)));
  }

  // ordered_json keeps the members in insertion order in the body.
  nlohmann::ordered_json j;
  j["fileName"] = cfg.JobID + ".yaml";
  j["fileSize"] = static_cast<std::int64_t>(st.st_size);
  j["payloadFileName"] = blob_name;
  std::string body;
  try {
    // dump throws on text that is not valid UTF-8, such as a job id or blob name with bad bytes;
    // the log line dumps again with replacement characters so it can still print.
    body = j.dump();
  } catch (const json::exception& e) {
    Logger->Errorf("%s - invalid data %v - ", e.what(), j.dump(-1, ' ', false, json::error_handler_t::replace));
    return errs::ErrJSONMar(e.what());
  }

  const std::string url = base + "/api/dispatcher";
  auto parsed = utils::ParseURL(url);
  // The URL is checked before sending, so a bad base gives this error instead of a transport
  // failure.
  if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https") || parsed->Host.empty()) {
    return errs::New(gofmt::Sprintf("unable to build the dispatch request for %q", url));
  }
  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Body = std::move(body);
  req.Ctx = ctx;
  req.SetBasicAuth(Cfg->User, Cfg->Key);
  req.Headers.Set("Content-Type", "application/json");
  auto res = httpClient_->Do(req);
  if (!res) {
    Logger->Errorf("Dispatcher request failed (URL=%s): %v", base, res.error());
    // NoReplyError is given both the transport error and a host error naming the dispatcher
    // setting, base URL and environment.
    return httpclient::NoReplyError(res.error(), errs::ErrHTTPHost(kDispatcherHostLabel, base, Cfg->Env));
  }
  // Any status below 400, not only 2xx, is treated as success from here on.
  if (res->StatusCode >= 400) return dispatcherError(*res);

  // Even on success the body must be a JSON object or null, so an empty 200 reply fails here; the
  // failure to create tasks keeps the decode error as its cause.
  auto reason = ReplyError(res->Body);
  if (!reason) {
    Logger->Errorf("%s", errs::ErrJSONUnmarshal(reason.error()).Text());
    return errs::ErrJobDis(reason.error());
  }
  // A reply with a non-empty "error" text fails even with a success status.
  if (!reason->empty()) return errs::ErrDispResp(*reason);
  return nullptr;
}

}  // namespace cindral::dispatchermanager
