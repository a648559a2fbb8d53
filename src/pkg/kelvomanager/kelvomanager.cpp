/*
 * Builds job events and posts them as JSON to the orchestrator's event route. Each request carries
 * the manager's lifetime context and the configured basic-auth credentials.
 */
#include "pkg/kelvomanager/kelvomanager.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/global/global.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::kelvomanager {

void KelvoManager::SendKelvoEvent(const core::Context& /*run*/, const Event& event) const {
  std::string body;
  try {
    // The replace handler swaps invalid UTF-8 for U+FFFD instead of throwing. If any other JSON
    // exception occurs, nothing is sent.
    body = nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  httpclient::Request req;
  req.Method = "POST";
  // The base URL comes from looking up cfg_->Env.
  req.URL = global::Lookup(global::OrchestratorBaseURL(), cfg_->Env) + "/v1.0/kelvo/event";
  req.Body = std::move(body);
  req.Ctx = lifetime_;
  req.SetBasicAuth(cfg_->User, cfg_->Key);
  req.Headers.Set("Content-Type", "application/json");
  (void)httpclient::GetRetriableClient(std::chrono::seconds(60))->Do(req);
}

Event JobCreatedEvent(const std::string& user, const std::string& job_id) {
  // Event is a std::map, so the keys serialise in sorted order: event_type, jobId, username.
  return {{"event_type", "JOB_CREATED"}, {"username", user}, {"jobId", job_id}};
}

}  // namespace cindral::kelvomanager
