// The environment of a `cindral` child run against the stand-in: CI mode, its
// own home, the stand-in's address, scaled waits, and none of the test
// machine's own settings variables.
#pragma once

#include <map>
#include <string>

namespace cindral::testsupport {

inline std::map<std::string, std::string> StandInEnv(const std::string& home, const std::string& base_url,
                                                     const std::string& wait_scale) {
  return {{"CI", "true"},
          {"HOME", home},
          {"CINDRAL_TEST_SERVICE_URL", base_url},
          {"CINDRAL_WAIT_SCALE", wait_scale},
          {"TRIGGER_BY!", ""},
          {"REPO_NAME!", ""},
          {"BRS_ENV!", ""},
          {"BRS_RUNSON!", ""},
          {"BRS_INSECURE!", ""},
          {"CDR_ACCEPT_INSECURE!", ""},
          {"BRISEL_CONCURRENCY!", ""}};
}

}  // namespace cindral::testsupport
