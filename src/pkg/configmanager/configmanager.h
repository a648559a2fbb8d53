// Host configuration: who the user is, the organisation's id and role, and the
// organisation's preferences, whose host settings replace endpoint tables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}
namespace cindral::lumber {
class Logger;
}

namespace cindral::configmanager {

// The reply of the authentication call.
struct User {
  int64_t ID = 0;          // "userID"
  std::string Name;        // "name"
  std::string Email;       // "email"
  int64_t Org = 0;         // "orgID"
  std::string OrgRole;     // "role"
  bool IsEURegion = false; // "is_eu_region_enabled"
};

// The organisation's default for differential uploads ("differentialUpload").
struct DifferentialUploadPreference {
  bool Enabled = false;                // "enabled"
  std::optional<int64_t> TTLHours;     // "ttlHours"
  bool ForcedDisabled = false;         // "forcedDisabled"
};

struct OrgPreferences {
  std::string TovaldHost;        // "TOVALD_HOST"
  std::string DispatcherHost;    // "DISPATCHER_HOST"
  std::string ReceptionHost;     // "RECEPTION_HOST"
  std::string FrontendHost;      // "FRONTEND_HOST"
  std::string OrchestratorHost;  // "ORCHESTRATOR_HOST"
  std::string LogisticsHost;     // "LOGISTICS_HOST"
  std::string KELVOHost;         // "KELVO_HOST"
  int64_t GlobalTimeout = 0;         // "GLOBAL_TIMEOUT", minutes
  int64_t TestSuiteTimeout = 0;      // "TEST_SUITE_TIMEOUT", minutes
  int64_t TestSuiteStepTimeout = 0;  // "TEST_SUITE_STEP_TIMEOUT", minutes
  bool OnPremEnabled = false;        // "cindralOnPremEnabled"
  int64_t TestsPerTunnel = 0;           // "TESTS_PER_TUNNEL"
  int64_t TunnelMaxSSHConnections = 0;  // "TUNNEL_MAX_SSH_CONNECTIONS"
  std::optional<DifferentialUploadPreference> DifferentialUpload;  // "differentialUpload"
  std::optional<bool> MobileDC;  // "mobileDC"
  std::string StorageHost;       // "STORAGE_HOST"
  bool AccessBlocked = false;    // "access_blocked"
};

// Decodes a preferences reply into prefs; absent (or null) keys leave their
// fields as they were. A member of the wrong kind is an error, after the other
// members were decoded.
errs::error DecodeOrgPreferences(std::string_view json, OrgPreferences& prefs);

class ConfigManager {
 public:
  // cfg and logger are shared, not owned.
  ConfigManager(config::Config* cfg, lumber::Logger* logger) : Cfg(cfg), Logger(logger) {}

  // Authenticates the user (its failure is returned), stores OrgID and OrgRole,
  // reads the preferences (a failure is only a warning) and applies their hosts.
  errs::error Update();
  errs::Result<User> authenticateUser();
  errs::error updatePreference(int64_t org_id, bool is_eu);
  void updateGlobalVars();

  config::Config* Cfg;
  lumber::Logger* Logger;
  OrgPreferences Preference;
};

std::unique_ptr<ConfigManager> NewConfigManager(config::Config* cfg, lumber::Logger* logger);

}  // namespace cindral::configmanager
