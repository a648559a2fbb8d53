// The framework block of version "0.2" auto-split jobs: name and discovery mode,
// and the app and device options of the XCUI, Espresso, appium and raw
// frameworks with their defaults. Refusals are ErrYmlVal ("Invalid yaml
// content: ...").
#pragma once

#include <string>

#include "pkg/errs/error.h"

namespace cindral::models {
struct BriselYamlConfig;
}

namespace cindral::yamlconfigmanager {

// Where paths of framework.args are looked up, and the organisation's mobile
// data-centre switch (the default of mobileDC).
struct FrameworkCheckEnv {
  std::string targetDir;
  bool isMobileDC = false;
};

errs::error validateFramework(models::BriselYamlConfig& cfg, const FrameworkCheckEnv& env);
errs::error validateXcuiArgs(models::BriselYamlConfig& cfg, const FrameworkCheckEnv& env);
errs::error validateEspressoArgs(models::BriselYamlConfig& cfg, const FrameworkCheckEnv& env);
errs::error validateAppiumArgs(models::BriselYamlConfig& cfg, const FrameworkCheckEnv& env);
errs::error validateRawFrameworkArgs(models::BriselYamlConfig& cfg, const FrameworkCheckEnv& env);

// True when targetDir joined with path (lexically, a leading "/" kept below
// targetDir) names an existing entry; the path may lead out of targetDir.
bool FrameworkPathExists(const std::string& targetDir, const std::string& path);

}  // namespace cindral::yamlconfigmanager
