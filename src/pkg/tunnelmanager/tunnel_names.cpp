// The check of tunnels that the user runs outside the run: each requested
// name must be among the organisation's running tunnels.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/global/global.h"
#include "pkg/lumber/logger.h"
#include "pkg/tunnelmanager/tunnelmanager.h"
#include "pkg/utils/url.h"

namespace cindral::tunnelmanager {
namespace {

using namespace std::chrono_literals;

constexpr auto kNamesTimeout = 60s;

// The text under key of an object, or nothing.
const std::string* TextField(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

errs::error TunnelManager::ValidateTunnelNames(const std::vector<std::string>& names,
                                               models::BriselYamlConfig& cfg) {
  const std::string base = global::Lookup(global::TunnelServerBaseURL(), Cfg->Env);
  const std::string url = base + "/v1.0/org/tunnels";
  if (auto bad = utils::CheckRequestURL(url)) return errs::ErrHTTPReq(bad.Text());
  httpclient::Request req;
  req.URL = url;
  req.Ctx = core::Background();
  req.SetBasicAuth(cfg.User, cfg.Key);
  auto res = httpclient::GetRetriableClient(kNamesTimeout)->Do(req);
  if (!res) {
    Logger->Errorf("error in fetching tunnel details: %v", res.error());
    return errs::ErrHTTPHost(global::kTunnelServerHostLabel, httpclient::RedactURL(base), Cfg->Env,
                             {"error fetching data from tunnel server"});
  }

  nlohmann::json doc = nlohmann::json::parse(res->Body, nullptr, /*allow_exceptions=*/false);
  const bool success = res->StatusCode >= 200 && res->StatusCode < 300;
  // A refusal keeps the server's own words; any other failed reply says its
  // status, so a server error never passes for an answer with nothing to check.
  if (!success) {
    if (const std::string* message = doc.is_discarded() ? nullptr : TextField(doc, "message")) {
      return errs::ErrTunnelResp(*message);
    }
    return errs::ErrHTTPResp(res->StatusCode);
  }
  if (doc.is_discarded()) {
    return errs::ErrJSONUnmarshal("the tunnel server's reply is not valid JSON",
                                  {"error unmarshalling tunnel server response"});
  }

  if (doc.is_array()) {
    std::vector<std::string> running;
    for (const auto& tunnel : doc) {
      // Elements that name no tunnel cannot match a requested name.
      if (const std::string* name = TextField(tunnel, "tunnel_name")) running.push_back(*name);
    }
    for (const auto& name : names) {
      if (std::find(running.begin(), running.end(), name) == running.end()) {
        return errs::ErrTunRun(gofmt::Sprintf("tunnel with name: %s not found running", name));
      }
    }
    return nullptr;
  }
  if (doc.is_object()) {
    const std::string* message = TextField(doc, "message");
    return errs::ErrTunnelResp(message ? *message : std::string());
  }
  // Null, a number, a text or a boolean: nothing to check.
  return nullptr;
}

}  // namespace cindral::tunnelmanager
