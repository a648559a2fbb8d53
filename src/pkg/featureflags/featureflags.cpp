/*
 * Keeps the process-wide map of enabled feature names, filled from the comma-separated flag and
 * from the job API's JSON reply, and read by IsEnabled. The map is a function-local static, built
 * on first use.
 */
#include "pkg/featureflags/featureflags.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/requests/requests.h"
#include "pkg/utils/text.h"

namespace cindral::featureflags {

std::map<Feature, bool>& EnabledFeatures() {
  static std::map<Feature, bool> features;
  return features;
}

bool IsEnabled(std::string_view name) {
  const auto& f = EnabledFeatures();
  // The map's default comparator has no string_view lookup, so the name is copied. A name stored
  // as false counts as off.
  auto it = f.find(std::string(name));
  return it != f.end() && it->second;
}

void AddFlagFeatures(std::string_view flag) {
  while (true) {
    auto comma = flag.find(',');
    // Every piece is added, even an empty one: "a, ,b" adds "a", "" and "b", and an empty flag
    // adds "".
    EnabledFeatures()[std::string(utils::TrimSpace(flag.substr(0, comma)))] = true;
    if (comma == std::string_view::npos) break;
    flag.remove_prefix(comma + 1);
  }
}

errs::error GetFeatureFlags(const core::Context& ctx, const config::Config& cfg) {
  std::string url = global::Lookup(global::TovaldBaseURL(), cfg.Env) + "/v1.0/featureflags";
  auto res = requests::SendRequest(ctx, "GET", url, "", {}, cfg.User, cfg.Key);
  if (res.Err) {
    // A 404 is checked before the request's own error is returned.
    if (res.Status == 404) return errs::ErrNotFound;
    return res.Err;
  }
  // {"status": text, "data": [names]}; the status is not looked at.
  try {
    auto j = nlohmann::json::parse(res.Body);
    // A JSON null body adds nothing and is not an error.
    if (j.is_null()) return nullptr;
    if (!j.is_object()) {
      return errs::New("cannot decode a JSON " + std::string(j.type_name()) + " into the feature list");
    }
    std::vector<Feature> names;
    // The value is fetched only so that a status that is not a string throws a type error.
    if (auto it = j.find("status"); it != j.end() && !it->is_null()) (void)it->get<std::string>();
    // The whole list is decoded before anything is added, so a list with any non-string element
    // throws and adds no names.
    if (auto it = j.find("data"); it != j.end() && !it->is_null()) names = it->get<std::vector<Feature>>();
    for (const auto& name : names) EnabledFeatures()[name] = true;
    return nullptr;
  } catch (const nlohmann::json::exception& e) {
    // Parse and type errors become plain errors holding the decoder's message.
    return errs::New(e.what());
  }
}

}  // namespace cindral::featureflags
