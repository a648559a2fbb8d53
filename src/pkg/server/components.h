// What the other subsystems give the local API's handlers. The command layer
// fills it in one place, so the server links none of them.
#pragma once

#include <functional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::server {

struct Components {
  // The environment and property variables that the Java engine's scan finds
  // in the project of the target directory: the "envVars"/"propertyVars"
  // record as JSON text.
  using FindEnvFunc = std::function<errs::Result<std::string>(const core::Context& ctx, const std::string& target)>;
  FindEnvFunc FindEnv;
};

}  // namespace cindral::server
