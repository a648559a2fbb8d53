/*
 * Calls the project endpoints through requests::SendRequest with the configured user and key, and
 * decodes replies through Members, which matches JSON member names without regard to case. Error
 * replies go to the error-mapping service and, when application errors are not shown, fall back to
 * fixed messages or the raw error. GetProject looks a project up by id or by name and type and
 * checks that the reply names the requested project. LinkProjectToCentralizedProject fetches a
 * test manager project and creates a "custom" project of the same name; GetDefaultProject resolves
 * the default's id and then fetches that project by id.
 */
#include "pkg/projectmanager/projectmanager.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/core/models/codec.h"
#include "pkg/global/global.h"
#include "pkg/lumber/logger.h"
#include "pkg/requests/requests.h"
#include "pkg/utils/text.h"
#include "pkg/utils/urlescape.h"
#include "shared/errormapping.h"

namespace cindral::projectmanager {
namespace {

using nlohmann::json;

// GetProject's messages for the statuses 400, 401 or 403, and 404; kNotFound is also used when a
// reply names another project.
constexpr const char* kBadRequest = "unable to fetch Project details, bad request";
constexpr const char* kNoAccess =
    "you do not have access to this Project, please connect with your Admin or Onboarding Team";
constexpr const char* kNotFound =
    "the given Project name and ID do not exist, please connect with your Admin or Onboarding Team";

// The members of a reply object by lower-case name: the service's replies are
// matched without regard to letter case. An exact match wins over a folded one.
class Members {
 public:
  // A blank body fails before parsing; a JSON null gives a Members in which every lookup is
  // absent; arrays, numbers and strings fail.
  static errs::Result<Members> Parse(const std::string& body) {
    if (utils::TrimSpace(body).empty()) return errs::Fail(errs::New("unexpected end of JSON input"));
    // Parsing without exceptions marks malformed text as discarded, and the error echoes at most
    // 200 characters of the body plus "...".
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) return errs::Fail(errs::New("invalid JSON in reply: " + Clip(body)));
    Members m;
    if (doc.is_null()) return m;
    if (!doc.is_object()) return errs::Fail(errs::New("cannot decode reply: not a JSON object"));
    m.doc_ = std::move(doc);
    return m;
  }

  // The text member key (absent or null gives ""), or an error for another kind of value.
  errs::Result<std::string> Text(const std::string& key) const {
    // Only JSON strings are accepted, so {"id": 5} fails instead of being converted.
    const json* v = Find(key);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return errs::Fail(errs::New("cannot decode member \"" + key + "\": not a string"));
    return v->get<std::string>();
  }
  // The object member key as its own Members (absent or null gives none).
  errs::Result<Members> Object(const std::string& key) const {
    Members m;
    const json* v = Find(key);
    if (!v || v->is_null()) return m;
    if (!v->is_object()) return errs::Fail(errs::New("cannot decode member \"" + key + "\": not an object"));
    m.doc_ = *v;
    return m;
  }

 private:
  static std::string Clip(const std::string& s) { return s.size() > 200 ? s.substr(0, 200) + "..." : s; }
  // An exact key is tried first; otherwise the first member in the object's iteration order whose
  // lower-cased name matches wins, e.g. "ID" for the key "id".
  const json* Find(const std::string& key) const {
    if (!doc_.is_object()) return nullptr;
    if (auto it = doc_.find(key); it != doc_.end()) return &*it;
    for (auto it = doc_.begin(); it != doc_.end(); ++it) {
      if (utils::ToLower(it.key()) == utils::ToLower(key)) return &it.value();
    }
    return nullptr;
  }
  json doc_;
};

// Absent or null members become empty strings, but a member of another kind fails the whole
// project.
errs::Result<models::Project> ProjectFrom(const Members& m) {
  models::Project p;
  auto id = m.Text("id");
  if (!id) return std::unexpected(id.error());
  auto name = m.Text("name");
  if (!name) return std::unexpected(name.error());
  auto type = m.Text("type");
  if (!type) return std::unexpected(type.error());
  p.ID = *id;
  p.Name = *name;
  p.Type = *type;
  return p;
}

errs::Result<models::Project> DecodeProject(const std::string& body) {
  auto m = Members::Parse(body);
  if (!m) return std::unexpected(m.error());
  return ProjectFrom(*m);
}

// An absent or null "data" yields a project whose fields are all empty.
errs::Result<models::ProjectReponse> DecodeProjectReponse(const std::string& body) {
  auto m = Members::Parse(body);
  if (!m) return std::unexpected(m.error());
  models::ProjectReponse r;
  auto status = m->Text("status");
  if (!status) return std::unexpected(status.error());
  auto error = m->Text("error");
  if (!error) return std::unexpected(error.error());
  auto data = m->Object("data");
  if (!data) return std::unexpected(data.error());
  auto project = ProjectFrom(*data);
  if (!project) return std::unexpected(project.error());
  r.Status = *status;
  r.Error = *error;
  r.Data = *project;
  return r;
}

}  // namespace

errs::Result<errs::error> projectManager::mapReply(const core::Context& ctx, const requests::Response& resp,
                                                   const std::string& member) {
  // The body must decode even for an error reply; a decoding failure is returned in place of any
  // mapping.
  auto m = Members::Parse(resp.Body);
  if (!m) return std::unexpected(m.error());
  auto message = m->Text(member);
  if (!message) return std::unexpected(message.error());
  auto mapped = ErrMappingManager->GetErrorMapping(ctx, Cfg->User, Cfg->Key, "", resp.Status, *message);
  // The mapping service is asked before this check, so it is called even when its result is then
  // dropped and the caller falls back to its own error.
  if (!global::ShowApplicationErrorMessage) return errs::error();
  return errs::error(std::make_shared<errormapping::AppErrorMapping>(mapped.Mapping));
}

std::shared_ptr<projectManager> NewProjectManager(config::Config* cfg, lumber::Logger* logger,
                                                  std::shared_ptr<errormapping::ErrorMappingService> err_mapping) {
  return std::make_shared<projectManager>(cfg, logger, std::move(err_mapping));
}

errs::Result<models::ProjectReponse> projectManager::GetProject(const core::Context& ctx, const std::string& id,
                                                                const std::string& name,
                                                                const models::ProjectType& type, int& status) {
  std::string url = global::Lookup(global::TovaldBaseURL(), Cfg->Env) + "/v1.0/project";
  requests::Query query;
  // An id could otherwise add path segments or a query of its own.
  if (!id.empty()) {
    // Escaped as one path segment, so the id cannot add segments or a query.
    url += "/" + utils::PathEscape(id);
  } else {
    // A lookup by name uses a fixed id segment and sends name and type as query parameters.
    url += "/dummy-project-id";
    query = {{"name", name}, {"type", type}};
  }
  auto resp = requests::SendRequest(ctx, "GET", url, "", query, Cfg->User, Cfg->Key);
  // status is filled in before any return, so callers see it on failure too.
  status = resp.Status;

  errs::error pending;
  if (resp.Err) {
    auto mapped = mapReply(ctx, resp, "error");
    if (!mapped) return std::unexpected(mapped.error());
    if (*mapped) return std::unexpected(*mapped);
    switch (resp.Status) {
      case 400:
        return errs::Fail(errs::New(kBadRequest));
      case 401:
      case 403:
        return errs::Fail(errs::New(kNoAccess));
      case 404:
        return errs::Fail(errs::New(kNotFound));
      default:
        // For other statuses the error is held back so the body is still decoded; a decoding error
        // or a project mismatch is returned in its place.
        pending = resp.Err;
    }
  }

  auto reply = DecodeProjectReponse(resp.Body);
  if (!reply) return std::unexpected(reply.error());
  // The reply must name the requested project, e.g. id "abc" answered with ID "xyz" fails as not
  // found; with id and name both empty nothing is compared.
  if ((!id.empty() && reply->Data.ID != id) || (id.empty() && !name.empty() && reply->Data.Name != name))
    return errs::Fail(errs::New(kNotFound));
  if (pending) return std::unexpected(pending);
  return reply;
}

errs::Result<models::ProjectReponse> projectManager::CreateProject(const core::Context& ctx,
                                                                   const models::ProjectDetails& details) {
  auto body = models::ToJsonText(details);
  if (!body) return std::unexpected(body.error());
  std::string url = global::Lookup(global::LogisticsBaseURL(), Cfg->Env) + "/v1.0/project";
  auto resp = requests::SendRequest(ctx, "POST", url, *body, {}, Cfg->User, Cfg->Key);
  // Errors of the create call are returned as they are, without mapping.
  if (resp.Err) return std::unexpected(resp.Err);
  return DecodeProjectReponse(resp.Body);
}

errs::Result<models::Project> projectManager::getProjectFromTMS(const core::Context& ctx, const std::string& id) {
  std::string url =
      global::Lookup(global::LogisticsBaseURL(), Cfg->Env) + "/v1.0/testmanager/projects/" + utils::PathEscape(id);
  auto resp = requests::SendRequest(ctx, "GET", url, "", {}, Cfg->User, Cfg->Key);
  if (resp.Err) {
    // The test manager puts its text in "message", where the job API uses "error".
    auto mapped = mapReply(ctx, resp, "message");
    if (!mapped) return std::unexpected(mapped.error());
    if (*mapped) return std::unexpected(*mapped);
    return std::unexpected(resp.Err);
  }
  auto reply = DecodeProjectReponse(resp.Body);
  if (!reply) return std::unexpected(reply.error());
  return reply->Data;
}

errs::Result<models::Project> projectManager::getProjectFromTMSByName(const core::Context& ctx,
                                                                      const std::string& name) {
  // Escaped as one segment: a "/" or "?" in a name would address another resource.
  std::string url =
      global::Lookup(global::LogisticsBaseURL(), Cfg->Env) + "/v1.0/testmanager/projects/" + utils::PathEscape(name);
  auto resp = requests::SendRequest(ctx, "GET", url, "", {}, Cfg->User, Cfg->Key);
  if (resp.Err) return std::unexpected(resp.Err);
  // A lookup by name decodes a bare project, not a reply with a "data" member.
  return DecodeProject(resp.Body);
}

errs::Result<models::ProjectReponse> projectManager::LinkProjectToCentralizedProject(const core::Context& ctx,
                                                                                     const std::string& id,
                                                                                     const std::string& name) {
  // With neither id nor name, found keeps empty fields and the project is created with an empty
  // name.
  models::Project found;
  if (!id.empty()) {
    auto p = getProjectFromTMS(ctx, id);
    if (!p) return std::unexpected(p.error());
    found = *p;
  } else if (!name.empty()) {
    auto p = getProjectFromTMSByName(ctx, name);
    if (!p) return std::unexpected(p.error());
    found = *p;
  }
  models::ProjectDetails details;
  details.Name = found.Name;
  details.Type = "custom";
  return CreateProject(ctx, details);
}

errs::Result<models::Project> projectManager::GetDefaultProject(const core::Context& ctx) {
  std::string url = global::Lookup(global::LogisticsBaseURL(), Cfg->Env) + "/v1.0/testmanager/projects/default";
  auto resp = requests::SendRequest(ctx, "GET", url, "", {}, Cfg->User, Cfg->Key);
  if (resp.Err) return std::unexpected(resp.Err);
  // The default's reply is a bare project; only its ID is used, and the full project comes from
  // the lookup by id, with that call's error mapping.
  auto p = DecodeProject(resp.Body);
  if (!p) return std::unexpected(p.error());
  return getProjectFromTMS(ctx, p->ID);
}

}  // namespace cindral::projectmanager
