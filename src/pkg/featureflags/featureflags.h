// The experimental features that are on for this run: the "features" flag's
// names and the job API's list. Filled during start-up, then only read.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::config {
struct Config;
}

namespace cindral::featureflags {

using Feature = std::string;

// The process-wide set (name to true); names are only ever added.
std::map<Feature, bool>& EnabledFeatures();
bool IsEnabled(std::string_view name);
// Adds each name of the "features" flag: split at ",", each trimmed of white space.
void AddFlagFeatures(std::string_view flag);

// Adds the job API's feature names ("<job API>/v1.0/featureflags"). A 404 gives
// errs::ErrNotFound; other failures the request's or the decoder's error.
errs::error GetFeatureFlags(const core::Context& ctx, const config::Config& cfg);

}  // namespace cindral::featureflags
