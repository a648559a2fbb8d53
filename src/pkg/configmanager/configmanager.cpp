/*
 * Finds out the current user and the organisation's preferences over authenticated GET calls, then
 * points the service endpoint tables at the hosts the organisation names. Update runs these steps
 * in order: authenticateUser against the base URL of the configured environment, then storing the
 * org id and role in the shared Config, then updatePreference against the EU or the default base,
 * which decodes into Preference. Only after a successful decode does updateGlobalVars run. Replies
 * are decoded leniently: absent or null keys leave fields alone, and reading goes on past a member
 * of the wrong kind.
 */
#include "pkg/configmanager/configmanager.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "pkg/utils/json_integer.h"
#include "pkg/utils/json_depth.h"
#include "platform/environment.h"

namespace cindral::configmanager {
namespace {

// Reads key into out when present and not null; a wrong kind is remembered as
// the first error and the rest is still read.
template <class T>
void Read(const nlohmann::json& j, const char* key, T& out, std::string& first_error) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    // Integer fields go through utils::JsonInteger, and its refusal is reported with the key, the
    // JSON kind and the value; strings and bools use get<T>, whose type errors land in the catch
    // below.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (!utils::JsonInteger(*it, out) && first_error.empty()) {
        first_error = gofmt::Sprintf("%s: cannot unmarshal %s %s into an integer field", key,
                                     std::string(it->type_name()), utils::JsonForMessage(*it));
      }
    } else {
      out = it->get<T>();
    }
  } catch (const nlohmann::json::exception& e) {
    if (first_error.empty()) first_error = std::string(key) + ": " + e.what();
  }
}

errs::Result<User> DecodeUser(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    User u;
    // A body of JSON null decodes to a default user: zero ids, empty strings, IsEURegion false.
    if (j.is_null()) return u;
    if (!j.is_object()) {
      return errs::Fail(errs::New("cannot decode a JSON " + std::string(j.type_name()) + " into a user"));
    }
    std::string err;
    Read(j, "userID", u.ID, err);
    Read(j, "name", u.Name, err);
    Read(j, "email", u.Email, err);
    Read(j, "orgID", u.Org, err);
    Read(j, "role", u.OrgRole, err);
    Read(j, "is_eu_region_enabled", u.IsEURegion, err);
    // One bad member fails the whole decode, although the other fields were read.
    if (!err.empty()) return errs::Fail(errs::New(err));
    return u;
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

// GET url with basic authentication and a JSON content type, retried.
errs::Result<httpclient::Response> Get(const config::Config& cfg, const std::string& url) {
  httpclient::Request req;
  req.Method = "GET";
  req.URL = url;
  req.Headers.Set("Content-Type", "application/json");
  req.SetBasicAuth(cfg.User, cfg.Key);
  return httpclient::GetRetriableClient(std::chrono::seconds(60))->Do(req);
}

// No reply: the host could not be reached, or the reply body could not be
// read (it grew past the client's limit).
errs::Err ReplyError(const errs::error& cause, const std::string& base, const std::string& env) {
  if (errs::Is(cause, httpclient::ErrReplyTooLarge)) return errs::ErrIoRead(cause.Text());
  return errs::ErrHTTPHost(global::kQarnHostLabel, base, env);
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Host settings move service calls, credentials included, to another host, so
// only https addresses are taken; plain http only while the test seam is on.
bool AcceptableHost(std::string_view url) {
  std::string_view rest;
  if (StartsWithFold(url, "https://")) {
    rest = url.substr(8);
  } else if (StartsWithFold(url, "http://")) {
    // Plain http passes only while the variable named by kServiceOverrideVariable holds a
    // non-empty value.
    if (platform::GetenvOr(global::kServiceOverrideVariable).empty()) return false;
    rest = url.substr(7);
  } else {
    return false;
  }
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.front() == ':' || authority.find_first_of(" \t\r\n") != std::string_view::npos) {
    return false;
  }
  return true;
}

}  // namespace

errs::error DecodeOrgPreferences(std::string_view json, OrgPreferences& p) {
  try {
    auto j = nlohmann::json::parse(json);
    // A null body changes nothing and is no error.
    if (j.is_null()) return nullptr;
    if (!j.is_object()) {
      return errs::New("cannot decode a JSON " + std::string(j.type_name()) + " into the organisation preferences");
    }
    std::string err;
    Read(j, "TOVALD_HOST", p.TovaldHost, err);
    Read(j, "DISPATCHER_HOST", p.DispatcherHost, err);
    Read(j, "RECEPTION_HOST", p.ReceptionHost, err);
    Read(j, "FRONTEND_HOST", p.FrontendHost, err);
    Read(j, "ORCHESTRATOR_HOST", p.OrchestratorHost, err);
    Read(j, "LOGISTICS_HOST", p.LogisticsHost, err);
    Read(j, "KELVO_HOST", p.KELVOHost, err);
    Read(j, "GLOBAL_TIMEOUT", p.GlobalTimeout, err);
    Read(j, "TEST_SUITE_TIMEOUT", p.TestSuiteTimeout, err);
    Read(j, "TEST_SUITE_STEP_TIMEOUT", p.TestSuiteStepTimeout, err);
    Read(j, "cindralOnPremEnabled", p.OnPremEnabled, err);
    Read(j, "TESTS_PER_TUNNEL", p.TestsPerTunnel, err);
    Read(j, "TUNNEL_MAX_SSH_CONNECTIONS", p.TunnelMaxSSHConnections, err);
    if (auto it = j.find("differentialUpload"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) {
        if (err.empty()) err = "differentialUpload: not an object";
      } else {
        // Starting from the earlier value keeps the inner keys the reply leaves out; a stored
        // ttlHours survives {"enabled":true}.
        DifferentialUploadPreference d = p.DifferentialUpload.value_or(DifferentialUploadPreference{});
        Read(*it, "enabled", d.Enabled, err);
        int64_t ttl = d.TTLHours.value_or(0);
        // TTLHours is assigned only when the key is present and not null; a value that fails to
        // read still sets TTLHours, to its earlier value or 0.
        if (auto t = it->find("ttlHours"); t != it->end() && !t->is_null()) {
          Read(*it, "ttlHours", ttl, err);
          d.TTLHours = ttl;
        }
        Read(*it, "forcedDisabled", d.ForcedDisabled, err);
        p.DifferentialUpload = d;
      }
    }
    if (auto it = j.find("mobileDC"); it != j.end() && !it->is_null()) {
      bool v = false;
      // Read goes into a plain bool, and MobileDC is set only when this read leaves err unchanged.
      std::string before = err;
      Read(j, "mobileDC", v, err);
      if (err == before) p.MobileDC = v;
    }
    Read(j, "STORAGE_HOST", p.StorageHost, err);
    Read(j, "access_blocked", p.AccessBlocked, err);
    if (!err.empty()) return errs::New(err);
    return nullptr;
  } catch (const nlohmann::json::exception& e) {
    // Text that is not JSON at all ends up here, before any field of prefs was changed.
    return errs::New(e.what());
  }
}

errs::error ConfigManager::Update() {
  auto user = authenticateUser();
  if (!user) {
    // The authentication failure is logged, when there is a logger, and returned with Config
    // untouched.
    if (Logger) Logger->Errorf("%v - error in authenticating user.", user.error());
    return user.error();
  }
  // The numeric org id is stored as decimal text: 42 becomes "42".
  Cfg->OrgID = std::to_string(user->Org);
  Cfg->OrgRole = user->OrgRole;
  // A preference failure is only a warning: Update still reports success, and the endpoint tables
  // stay as they were.
  if (auto err = updatePreference(user->Org, user->IsEURegion)) {
    if (Logger) Logger->Warnf("%s - Error finding the configuration/preferences for the user.", err.Text());
  }
  return nullptr;
}

errs::Result<User> ConfigManager::authenticateUser() {
  std::string base = global::Lookup(global::QarnBaseURL(), Cfg->Env);
  auto res = Get(*Cfg, base + "/api/user/auth");
  if (!res) return errs::Fail(ReplyError(res.error(), base, Cfg->Env));
  // Any status outside 200–299, such as 401, fails with that code before the body is looked at.
  if (res->StatusCode < 200 || res->StatusCode > 299) return errs::Fail(errs::ErrHTTPResp(res->StatusCode));
  auto user = DecodeUser(res->Body);
  if (!user) return errs::Fail(errs::ErrJSONUnmarshal(user.error()));
  return user;
}

errs::error ConfigManager::updatePreference(int64_t org_id, bool is_eu) {
  // The user's region picks the base, the EU table when is_eu and the default one otherwise; org
  // 42 asks for /api/org_preferences/42.
  std::string base = global::Lookup(is_eu ? global::QarnEUBaseURL() : global::QarnBaseURL(), Cfg->Env);
  auto res = Get(*Cfg, base + gofmt::Sprintf("/api/org_preferences/%d", org_id));
  if (!res) return ReplyError(res.error(), base, Cfg->Env);
  if (res->StatusCode < 200 || res->StatusCode > 299) return errs::ErrHTTPResp(res->StatusCode);
  // Decoding writes into Preference directly, so a failing reply can leave some fields changed;
  // updateGlobalVars is then skipped.
  if (auto err = DecodeOrgPreferences(res->Body, Preference)) return errs::ErrJSONUnmarshal(err);
  updateGlobalVars();
  return nullptr;
}

void ConfigManager::updateGlobalVars() {
  // Holds references into Preference and into the global tables, so apply edits the live tables.
  struct HostSetting {
    const char* label;
    const std::string& value;
    global::EnvTable& table;
  };
  const HostSetting settings[] = {
      {"TOVALD_HOST", Preference.TovaldHost, global::TovaldBaseURL()},
      {"DISPATCHER_HOST", Preference.DispatcherHost, global::DispatcherBaseURL()},
      {"RECEPTION_HOST", Preference.ReceptionHost, global::ReceptionBaseURL()},
      {"FRONTEND_HOST", Preference.FrontendHost, global::FrontendBaseURL()},
      {"ORCHESTRATOR_HOST", Preference.OrchestratorHost, global::OrchestratorBaseURL()},
      {"LOGISTICS_HOST", Preference.LogisticsHost, global::LogisticsBaseURL()},
      {"KELVO_HOST", Preference.KELVOHost, global::KelvoBaseURL()},
      {"STORAGE_HOST", Preference.StorageHost, global::StorageBaseURL()},
  };
  // An empty setting keeps its table; a refused one is logged and skipped; an accepted one
  // replaces the URL of every environment in that table.
  auto apply = [&](const HostSetting& s) {
    if (s.value.empty()) return;
    if (!AcceptableHost(s.value)) {
      if (Logger) {
        Logger->Warnf("Ignoring %s %q of the organisation preferences: not an https address", s.label, s.value);
      }
      return;
    }
    for (auto& [env, url] : s.table) url = s.value;
  };
  // The first seven settings, all but STORAGE_HOST, go first. Then come the on-prem flag, raised
  // but never cleared here, and IsMobileDC, which is true when the reply never gave mobileDC. The
  // storage host comes last.
  for (size_t i = 0; i < 7; ++i) apply(settings[i]);
  if (Preference.OnPremEnabled) global::IsOnPrem = true;
  global::IsMobileDC = Preference.MobileDC.value_or(true);
  apply(settings[7]);
}

std::unique_ptr<ConfigManager> NewConfigManager(config::Config* cfg, lumber::Logger* logger) {
  return std::make_unique<ConfigManager>(cfg, logger);
}

}  // namespace cindral::configmanager
