// Operations the job-file load runs at fixed points to bring the record into
// its final shape: credentials, the browser of a test profile, default artefact
// names, list values joined into single keys, the trigger source,
// differential-upload defaults, tunnel options and the mode of the global
// pre/post steps.
#pragma once

#include <string>

#include "pkg/errs/error.h"

namespace cindral::core {
class Context;
}
namespace cindral::configmanager {
struct OrgPreferences;
}
namespace cindral::models {
struct BriselYamlConfig;
}

namespace cindral::yamlconfigmanager {

class YamlConfigManager;

// The settings' "user" and "key" fill the record's user and key ("$MV_USER" /
// "$MV_KEY" placeholders are replaced, otherwise the whole value). Never fails.
errs::error Interpolate(YamlConfigManager& m, const core::Context& ctx, models::BriselYamlConfig& cfg);

// Resolves sprofilePath (the "sprofilePath" flag first) against the target
// directory and takes env "browser" from the first target of the XML test
// profile that sets it.
errs::error handleSprofilePath(YamlConfigManager& m, models::BriselYamlConfig& cfg);

// Unnamed uploadArtefacts entries become "Cindral-Artefact-<n>", counting from 1.
void ValidateArtefactName(models::BriselYamlConfig& cfg, YamlConfigManager& m);

// runson, workingDirectory, matrix values and a single jobLabel that a list
// variable filled with a comma-joined text are split back.
void checkCustomVarsReplacementForYamlKeys(models::BriselYamlConfig& cfg);

// triggerSource from the CI environment: "github_actions", "azure_pipeline" or "CLI".
void addTriggerSource(models::BriselYamlConfig& cfg);

// Settles differentialUpload from the organisation's preference and checks ttlHours.
errs::error overrideDiffUploadConfig(models::BriselYamlConfig& cfg, const configmanager::OrgPreferences& prefs);

// tunnelOpts "testsPerTunnel" and the "--maxSSHConnections=<n>" tunnel argument.
errs::error SetTunnelOpts(YamlConfigManager& m, models::BriselYamlConfig& cfg,
                          const configmanager::OrgPreferences& prefs);
errs::error setTestsPerTunnel(YamlConfigManager& m, models::BriselYamlConfig& cfg,
                              const configmanager::OrgPreferences& prefs);
errs::error setTunnelMaxSSHConnections(models::BriselYamlConfig& cfg, const configmanager::OrgPreferences& prefs);

// Checks the mode of globalPre or globalPost (mode is one of theirs) and fills
// an empty one: "local" for Espresso and XCUI, "remote" otherwise.
errs::error validateGlobalPrePostMode(const models::BriselYamlConfig& cfg, std::string& mode);

}  // namespace cindral::yamlconfigmanager
